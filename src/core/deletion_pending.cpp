#include "core/deletion_pending.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

#include "core/paths.h"
#include "util/atomic_file.h"
#include "util/errors.h"
#include "util/json_text.h"

namespace tyndle::core {

namespace {

std::mutex flag_lock;

// Larger than any flag this program writes; such a file is not read.
constexpr size_t MAX_FLAG_BYTES = 1 << 20;

}  // namespace

std::string deletion_pending_path() {
  const std::string dir = data_dir();
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) throw OsError(errno, "", dir);
  return dir + "/" + DELETION_PENDING_FILE;
}

std::optional<std::string> get_deletion_pending() {
  std::lock_guard<std::mutex> lock(flag_lock);
  try {
    const std::string path = deletion_pending_path();
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || static_cast<size_t>(st.st_size) > MAX_FLAG_BYTES)
      return std::nullopt;
    const nlohmann::ordered_json value = nlohmann::ordered_json::parse(read_file(path), nullptr, false);
    if (!value.is_object()) return std::nullopt;
    const auto it = value.find("username");
    if (it == value.end() || !it->is_string() || it->get_ref<const std::string&>().empty()) return std::nullopt;
    return it->get<std::string>();
  } catch (...) {
    return std::nullopt;
  }
}

void set_deletion_pending(const nlohmann::ordered_json& username) {
  std::lock_guard<std::mutex> lock(flag_lock);
  try {
    // The text is complete before the file is touched: a value that cannot be
    // written leaves the flag as it was.
    const std::string text = "{\"username\": " + util::json_text(username) + "}";
    const std::string path = deletion_pending_path();
    // Never blocks on a FIFO put in the file's place (no reader: the open
    // fails), and writes only into a regular file.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NONBLOCK, 0666);
    if (fd < 0) return;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      ::close(fd);
      return;
    }
    size_t done = 0;
    while (done < text.size()) {
      const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    ::close(fd);
  } catch (...) {
  }
}

void clear_deletion_pending() {
  std::lock_guard<std::mutex> lock(flag_lock);
  try {
    (void)::unlink(deletion_pending_path().c_str());
  } catch (...) {
  }
}

}  // namespace tyndle::core
