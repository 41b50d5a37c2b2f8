#include "util/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <random>

#include "util/errors.h"

namespace tyndle {

namespace {

std::string temp_name_for(const std::string& path) {
  static std::atomic<unsigned> counter{0};
  thread_local std::mt19937_64 rng{std::random_device{}()};
  const auto slash = path.find_last_of('/');
  const std::string dir = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
  const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  return dir + "." + base + ".tmp" + std::to_string(getpid()) + "." + std::to_string(counter++) + "." +
         std::to_string(rng() % 1000000);
}

bool write_all(int fd, std::string_view bytes) {
  const char* p = bytes.data();
  size_t left = bytes.size();
  while (left > 0) {
    const ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

void write_file_atomic(const std::string& path, std::string_view bytes, AtomicWriteOptions options) {
  std::string tmp;
  int fd = -1;
  for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
    tmp = temp_name_for(path);
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, options.mode);
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) throw OsError(errno, "", path);
  // The umask may have narrowed the mode; the caller asked for exactly this one.
  (void)::fchmod(fd, options.mode);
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

std::string read_file(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw OsError(errno, "", path);
  std::string out;
  char buf[65536];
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
