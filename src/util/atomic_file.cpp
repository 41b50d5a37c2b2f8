#include "util/atomic_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <random>
#include <string_view>
#include <utility>

#include "util/basics.h"
#include "util/errors.h"

namespace tyndle {

namespace {

// "<folder>/" (empty for a bare name) and the name.
std::pair<std::string, std::string> split_path(const std::string& path) {
  const auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return {std::string(), path};
  return {path.substr(0, slash + 1), path.substr(slash + 1)};
}

// The temporary files of `base` are ".<base>.tmp<pid>.<counter>.<random>".
std::string temp_prefix(const std::string& base) { return "." + base + ".tmp"; }

// The random part of a temporary name lies below this; with the pid and the
// counter it keeps a name planted in advance from being the one we take.
constexpr unsigned kRandomNames = 1000000;
// How much one read of read_file takes.
constexpr std::size_t kReadBlock = 65536;

// The writer's pid in a temporary file's name after its prefix: three runs of
// digits joined by dots, the first a pid; none for any other name.
std::optional<pid_t> temp_owner(std::string_view rest) {
  std::string_view runs[3];
  for (int k = 0; k < 3; ++k) {
    const size_t dot = k < 2 ? rest.find('.') : rest.size();
    if (dot == std::string_view::npos || dot == 0) return std::nullopt;
    runs[k] = rest.substr(0, dot);
    rest.remove_prefix(std::min(dot + 1, rest.size()));
    for (const char c : runs[k])
      if (c < '0' || c > '9') return std::nullopt;
  }
  if (runs[0].size() > 9) return std::nullopt;
  pid_t pid = 0;
  for (const char c : runs[0]) pid = pid * 10 + (c - '0');
  if (pid <= 0) return std::nullopt;
  return pid;
}

}  // namespace

std::string temporary_name_for(const std::string& path) {
  static std::atomic<unsigned> counter{0};
  thread_local std::mt19937_64 rng{std::random_device{}()};
  const auto [dir, base] = split_path(path);
  return dir + temp_prefix(base) + std::to_string(getpid()) + "." + std::to_string(counter++) + "." +
         std::to_string(rng() % kRandomNames);
}

void write_file_atomic(const std::string& path, std::string_view bytes, AtomicWriteOptions options) {
  std::string tmp;
  int fd = -1;
  for (int attempt = 0; attempt < kTemporaryNameAttempts && fd < 0; ++attempt) {
    tmp = temporary_name_for(path);
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, options.mode);
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) throw OsError(errno, "", path);
  // The umask may have narrowed the mode; unless the caller wants that, it
  // asked for exactly this one.
  if (!options.umask_narrows) (void)::fchmod(fd, options.mode);
  bool ok = write_all(fd, bytes);
  int err = ok ? 0 : errno;
  if (ok && options.sync && ::fsync(fd) != 0) {
    ok = false;
    err = errno;
  }
  if (::close(fd) != 0 && ok) {
    ok = false;
    err = errno;
  }
  if (ok && ::rename(tmp.c_str(), path.c_str()) != 0) {
    ok = false;
    err = errno;
  }
  if (!ok) {
    ::unlink(tmp.c_str());
    throw OsError(err, "", path);
  }
}

void remove_stale_temporary_files(const std::string& path) noexcept {
  try {
    const auto [dir, base] = split_path(path);
    const std::string prefix = temp_prefix(base);
    const int dir_fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir_fd < 0) return;
    DIR* listing = ::fdopendir(dir_fd);
    if (listing == nullptr) {
      ::close(dir_fd);
      return;
    }
    const pid_t self = ::getpid();
    while (const dirent* entry = ::readdir(listing)) {
      const std::string_view name = entry->d_name;
      if (name.substr(0, prefix.size()) != prefix) continue;
      const std::optional<pid_t> owner = temp_owner(name.substr(prefix.size()));
      // Signal 0 only asks whether the process exists; EPERM means it does.
      if (!owner || *owner == self || ::kill(*owner, 0) == 0 || errno != ESRCH) continue;
      (void)::unlinkat(dir_fd, entry->d_name, 0);
    }
    ::closedir(listing);
  } catch (...) {
    // Only building the prefix can throw (out of memory), before anything is
    // opened. Nothing here can log (util sits below the log's writers), and
    // the caller has nothing to do about it: the files stay for the next
    // write to remove.
  }
}

std::string read_file(const std::string& path) {
  // Non-blocking, so that a FIFO or a device at the path cannot hold the
  // caller at the open; only a regular file is then read.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) throw OsError(errno, "", path);
  struct stat st;
  const int err = ::fstat(fd, &st) != 0 ? errno : S_ISREG(st.st_mode) ? 0 : S_ISDIR(st.st_mode) ? EISDIR : ENXIO;
  if (err != 0) {
    ::close(fd);
    throw OsError(err, "", path);
  }
  std::string out;
  char buf[kReadBlock];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      throw OsError(err, "", path);
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

std::optional<std::string> read_file_if_readable(const std::string& path) {
  try {
    return read_file(path);
  } catch (const OsError&) {
    return std::nullopt;
  }
}

void make_dirs(const std::string& path, mode_t mode) {
  if (path.find('\0') != std::string::npos) throw ValueError("embedded null byte");
  std::string cur;
  size_t i = 0;
  if (!path.empty() && path[0] == '/') {
    cur = "/";
    i = 1;
  }
  while (i <= path.size()) {
    const size_t slash = path.find('/', i);
    const size_t end = slash == std::string::npos ? path.size() : slash;
    if (end > i) {
      if (!cur.empty() && cur.back() != '/') cur.push_back('/');
      cur += path.substr(i, end - i);
      if (::mkdir(cur.c_str(), mode) != 0 && errno != EEXIST) throw OsError(errno, "", cur);
    }
    if (slash == std::string::npos) break;
    i = slash + 1;
  }
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) throw OsError(errno, "", path);
  if (!S_ISDIR(st.st_mode)) throw OsError(EEXIST, "", path);
}

}  // namespace tyndle
