#include "signin/deletion_pending.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

#include "shell/diag_log.h"
#include "shell/logsafe.h"
#include "shell/paths.h"
#include "util/basics.h"
#include "util/data_file.h"
#include "util/errors.h"
#include "util/json_text.h"

namespace tyndle {

namespace {

std::mutex flag_lock;

// Larger than any flag this program writes; such a file is not read.
constexpr size_t MAX_FLAG_BYTES = 1 << 20;

// One line in the diagnostic log for a flag that could not be read, set or
// cleared: the page is told nothing, so this line is how a supporter learns
// why the flag did not change.
void log_failure(const char* what, const std::exception& e) {
  diag(std::string(DELETION_PENDING_FILE) + " " + what + ": " + log_piece(error_repr(e)));
}

}  // namespace

std::string deletion_pending_path() {
  const std::string dir = data_dir();
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) throw OsError(errno, "", dir);
  return dir + "/" + DELETION_PENDING_FILE;
}

std::optional<std::string> get_deletion_pending() {
  std::lock_guard<std::mutex> lock(flag_lock);
  try {
    // A link, a FIFO or another special file reads as nothing pending; none
    // is followed or waited on.
    const DataFileText file = read_data_file(deletion_pending_path(), MAX_FLAG_BYTES);
    if (file.status != DataFileStatus::Ok) return std::nullopt;
    const nlohmann::ordered_json value = nlohmann::ordered_json::parse(file.text, nullptr, false);
    if (!value.is_object()) return std::nullopt;
    const auto it = value.find("username");
    if (it == value.end() || !it->is_string() || it->get_ref<const std::string&>().empty()) return std::nullopt;
    return it->get<std::string>();
  } catch (const std::exception& e) {
    log_failure("not read", e);
    return std::nullopt;
  }
}

void set_deletion_pending(const nlohmann::ordered_json& username) {
  std::lock_guard<std::mutex> lock(flag_lock);
  try {
    // The text is complete before the file is touched: a value that cannot be
    // written leaves the flag as it was.
    const std::string text = "{\"username\": " + json_text(username) + "}";
    // Rewritten in place, and only a regular file with one name: never
    // through a link, symbolic or hard (nor creating what a dangling one
    // names), never waiting on a FIFO.
    const std::string path = deletion_pending_path();
    const DataFileHandle file = open_data_file(path, DataFileAccess::Replace, 0666);
    if (file.status != DataFileStatus::Ok) throw OsError(file.error, "", path);
    if (!write_all(file.fd.get(), text)) throw OsError(errno, "", path);
  } catch (const std::exception& e) {
    log_failure("not written", e);
  }
}

void clear_deletion_pending() {
  std::lock_guard<std::mutex> lock(flag_lock);
  try {
    const std::string path = deletion_pending_path();
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) throw OsError(errno, "", path);
  } catch (const std::exception& e) {
    log_failure("not removed", e);
  }
}

}  // namespace tyndle
