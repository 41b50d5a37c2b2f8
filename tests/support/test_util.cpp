/*
 * Implements the shared test helpers: scoped temporary folders and environment variables,
 * whole-file reads and writes, a socket that holds the lock port, a wrapper that runs a binary
 * with a time limit, and readers of /proc. The /proc readers treat a process that vanishes during
 * the walk or the read as a missing entry rather than an error.
 */
#include "support/test_util.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "shell/single_instance.h"

namespace tyndle::test {

TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  // An unset or empty TMPDIR falls back to /tmp; mkdtemp replaces the six X in place, so tmpl
  // holds the made path afterwards.
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/tyndle-test-XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  // Every error goes to ec so the destructor never throws; a folder that still cannot be removed
  // is left behind without notice.
  std::error_code ec;
  // Folders a test made unreadable would stop the removal.
  for (auto it = std::filesystem::recursive_directory_iterator(
           path_, std::filesystem::directory_options::skip_permission_denied, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    // Symlinks to folders are skipped so that chmod, which follows links, never changes a folder
    // outside the temporary one.
    if (it->is_directory(ec) && !it->is_symlink(ec)) ::chmod(it->path().c_str(), 0700);
  }
  std::filesystem::remove_all(path_, ec);
}

ScopedEnv::ScopedEnv(const std::string& name, const char* value) : name_(name) {
  // The old value is copied into old_ before setenv can replace the string that getenv pointed to.
  const char* old = std::getenv(name.c_str());
  had_ = old != nullptr;
  if (had_) old_ = old;
  if (value)
    ::setenv(name.c_str(), value, 1);
  else
    ::unsetenv(name.c_str());
}

ScopedEnv::~ScopedEnv() {
  if (had_)
    ::setenv(name_.c_str(), old_.c_str(), 1);
  else
    ::unsetenv(name_.c_str());
}

void write_text(const std::string& path, const std::string& text) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  if (!f) throw std::runtime_error("cannot write " + path);
  f << text;
}

std::string read_text(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) throw std::runtime_error("cannot read " + path);
  std::ostringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

void make_dirs(const std::string& path) { std::filesystem::create_directories(path); }

bool exists(const std::string& path) {
  struct stat st;
  // lstat rather than stat, so a dangling symlink still counts as existing.
  return ::lstat(path.c_str(), &st) == 0;
}

LockPortHolder::LockPortHolder() {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(LOCK_PORT);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // held_ is false when the port is already taken; a socket that was opened is closed in the
  // destructor either way.
  held_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(fd_, 1) == 0;
}

LockPortHolder::~LockPortHolder() {
  if (fd_ >= 0) ::close(fd_);
}

RunResult run(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env_overrides,
              int timeout_ms) {
  RunOptions opts;
  opts.env_overrides = env_overrides;
  opts.timeout = std::chrono::milliseconds(timeout_ms);
  // Only the environment and the time limit are set; every other run option keeps its default.
  return run_process(argv, opts);
}

bool have_display() {
  const char* d = std::getenv("DISPLAY");
  return d != nullptr && *d != '\0';
}

size_t count_of(const std::string& text, const std::string& part) {
  size_t n = 0;
  // Searching again from at + 1 lets occurrences overlap: "aa" is counted twice in "aaa".
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

std::vector<RunningProcess> running_processes() {
  namespace fs = std::filesystem;
  std::vector<RunningProcess> found;
  std::error_code ec;
  // Stepped with an error code: a process that ends while the listing is read
  // must not throw out of the walk.
  for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // Only all-digit names are pids; at most nine digits keeps std::stoi below int overflow.
    if (name.empty() || name.size() > 9 || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code link_ec;
    std::string target = fs::read_symlink(it->path() / "exe", link_ec).string();
    if (!link_ec) found.push_back({std::stoi(name), std::move(target)});  // else gone, a zombie, or a kernel thread
  }
  return found;
}

std::optional<std::string> read_proc_text(const std::string& path) {
  // Read with plain read calls until end of file, because /proc files report a size of zero.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string text;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n == 0) break;
    if (n < 0) {
      // An interrupted read is retried rather than taken as the process having ended.
      if (errno == EINTR) continue;
      ::close(fd);
      return std::nullopt;  // ESRCH and the like: the process ended meanwhile
    }
    text.append(buffer, static_cast<size_t>(n));
  }
  ::close(fd);
  return text;
}

std::vector<int> processes_of(const std::string& exe) {
  std::vector<int> pids;
  for (const auto& p : running_processes())
    if (p.exe == exe || p.exe == exe + " (deleted)") pids.push_back(p.pid);
  return pids;
}

}  // namespace tyndle::test
