/*
 * Implements the temporary-tree builders and the failure helpers with POSIX calls. A builder the
 * system refuses goes through refused, which appends strerror(errno) to the message, so the
 * failing call's errno must still be set when it runs. The limit helpers change the calling
 * process, which is why in_child forks before running a body. returns_without_blocking_on instead
 * watches a call on an async thread and frees it through the FIFO.
 */
#include "support/fs_fixtures.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <future>
#include <stdexcept>

namespace tyndle::test {

namespace {
[[noreturn]] void refused(const char* what, const std::string& path) {
  throw std::runtime_error(std::string(what) + " " + path + ": " + std::strerror(errno));
}
}  // namespace

std::string real_path(const std::string& path) {
  // With a null buffer, realpath allocates the result. free releases it, and on failure it is
  // handed the null result, which it ignores.
  char* r = ::realpath(path.c_str(), nullptr);
  std::string out = r ? r : "";
  std::free(r);
  return out;
}

void make_link(const std::string& target, const std::string& at) {
  if (::symlink(target.c_str(), at.c_str()) != 0) refused("cannot make the link", at);
}

void make_fifo(const std::string& path) {
  if (::mkfifo(path.c_str(), 0600) != 0) refused("cannot make the FIFO", path);
}

void make_socket_file(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // sun_path must hold the path and its terminating zero, hence the >=; the copy includes that
  // zero.
  if (path.size() >= sizeof addr.sun_path) throw std::runtime_error("socket path too long: " + path);
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) refused("cannot make a socket for", path);
  const int bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  ::close(fd);
  if (bound != 0) refused("cannot bind the socket", path);
}

std::string link_target(const std::string& path) {
  char buf[4096];
  const ssize_t n = ::readlink(path.c_str(), buf, sizeof buf);
  // readlink adds no terminator, so n gives the length; a target of 4096 bytes or more comes back
  // cut to 4096.
  return n < 0 ? std::string() : std::string(buf, static_cast<size_t>(n));
}

bool returns_without_blocking_on(const std::string& fifo, const std::function<void()>& call, bool silent_writer,
                                 std::chrono::milliseconds limit) {
  // O_RDWR with O_NONBLOCK opens the FIFO without waiting for a reader and holds a writer, so the
  // call's reads wait for data instead of seeing the end.
  const int silent = silent_writer ? ::open(fifo.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC) : -1;
  if (silent_writer && silent < 0) refused("cannot hold the FIFO open", fifo);
  auto done = std::async(std::launch::async, call);
  const bool in_time = done.wait_for(limit) == std::future_status::ready;
  int reader = -1;
  if (!in_time) {
    // Opening a reader lets a call blocked opening for write go on. The nonblocking writer open
    // then succeeds and lets a call blocked opening for read go on, and closing it, together with
    // silent below, gives a blocked read its end.
    reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    const int writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (writer >= 0) ::close(writer);
  }
  if (silent >= 0) ::close(silent);
  // get waits for the call however long it takes and rethrows anything it threw; the reader is
  // closed only afterwards.
  done.get();
  if (reader >= 0) ::close(reader);
  return in_time;
}

int in_child(const std::function<void()>& body) {
  const pid_t pid = ::fork();
  if (pid < 0) refused("cannot fork for", "a child");
  if (pid == 0) {
    int status = 0;
    // Any exception from body becomes exit status 1. _exit skips atexit handlers and the flushing
    // of stdio buffers copied from the parent.
    try {
      body();
    } catch (...) {
      status = 1;
    }
    ::_exit(status);
  }
  int status = 0;
  // waitpid is retried when a signal interrupts it.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A child ended by SIGXFSZ, for example, gives 128 + SIGXFSZ.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

void use_up_descriptors() {
  // The lowest free number is where the next descriptor would go.
  const int lowest = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (lowest < 0) refused("cannot open", "/dev/null");
  ::close(lowest);
  rlimit limit{};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  // The soft limit becomes that lowest free number. Every number below it is in use, so the next
  // open fails with EMFILE, and the hard limit stays as it was.
  limit.rlim_cur = static_cast<rlim_t>(lowest);
  if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) refused("cannot lower", "RLIMIT_NOFILE");
}

void limit_file_size(off_t bytes, bool killed) {
  ::signal(SIGXFSZ, killed ? SIG_DFL : SIG_IGN);
  const rlimit no_core{0, 0};
  ::setrlimit(RLIMIT_CORE, &no_core);
  const rlimit limit{static_cast<rlim_t>(bytes), static_cast<rlim_t>(bytes)};
  if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) refused("cannot lower", "RLIMIT_FSIZE");
}

void set_mtime(const std::string& path, std::int64_t sec, long nsec) {
  // Both entries, the access and the modification time, get the same value.
  const struct timespec t[2] = {{static_cast<time_t>(sec), nsec}, {static_cast<time_t>(sec), nsec}};
  if (::utimensat(AT_FDCWD, path.c_str(), t, AT_SYMLINK_NOFOLLOW) != 0) refused("cannot set the times of", path);
}

std::vector<std::string> entry_names(const std::string& dir) {
  std::vector<std::string> out;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (const dirent* e = ::readdir(d)) {
      const std::string n = e->d_name;
      if (n != "." && n != "..") out.push_back(n);
    }
    ::closedir(d);
  }
  return out;
}

std::vector<std::string> item_names(const Json& items) {
  std::vector<std::string> out;
  for (const auto& i : items) out.push_back(i["name"]);
  return out;
}

ScopedTz::ScopedTz(const char* tz) {
  env_.emplace("TZ", tz);
  ::tzset();
}

ScopedTz::~ScopedTz() {
  // reset restores TZ first, and tzset must come after it, or localtime_r would keep the test's
  // zone.
  env_.reset();
  ::tzset();
}

}  // namespace tyndle::test
