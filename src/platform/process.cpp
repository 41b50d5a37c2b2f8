#include "platform/process.h"

#include <fcntl.h>
#include <linux/close_range.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace tyndle {

namespace {

using Clock = std::chrono::steady_clock;

// The longest one poll for the child's output waits before the deadline is
// looked at again: a wait in milliseconds must fit an int, and a deadline
// far off would not.
constexpr long long kLongestPollMs = 60 * 1000;

// How often the end of a child that closed its output is looked for until
// the deadline: short against any command's time limit, long enough not to
// spin.
constexpr auto kExitCheckInterval = std::chrono::milliseconds(5);

std::vector<std::string> build_env(const RunOptions& options) {
  std::map<std::string, std::string> env;
  if (options.env) {
    env = *options.env;
  } else {
    for (char** e = environ; *e != nullptr; ++e) {
      const char* eq = std::strchr(*e, '=');
      if (eq != nullptr) env[std::string(*e, static_cast<size_t>(eq - *e))] = eq + 1;
    }
  }
  for (const auto& [k, v] : options.env_overrides) {
    if (v.empty())
      env.erase(k);
    else
      env[k] = v;
  }
  std::vector<std::string> out;
  out.reserve(env.size());
  for (const auto& [k, v] : env) out.push_back(k + "=" + v);
  return out;
}

std::vector<char*> c_strings(std::vector<std::string>& v) {
  std::vector<char*> out;
  out.reserve(v.size() + 1);
  for (auto& s : v) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

struct Pipe {
  int r = -1, w = -1;
  Pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error(std::string("pipe2: ") + std::strerror(errno));
    r = fds[0];
    w = fds[1];
  }
  ~Pipe() {
    if (r >= 0) ::close(r);
    if (w >= 0) ::close(w);
  }
  void close_r() {
    if (r >= 0) ::close(r);
    r = -1;
  }
  void close_w() {
    if (w >= 0) ::close(w);
    w = -1;
  }
};

// Spawns c_args[0] (looked up on PATH) with `actions`, which it destroys;
// answers posix_spawnp's result.
int spawn_in_own_group(pid_t& pid, std::vector<char*>& c_args, std::vector<char*>& c_env,
                       posix_spawn_file_actions_t& actions) {
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // The child gets default signal dispositions (we ignore SIGPIPE ourselves).
  sigset_t all;
  sigfillset(&all);
  posix_spawnattr_setsigdefault(&attr, &all);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  // A group of its own, so that a late command is killed with everything it
  // started (tar's decompressor, a shell's children), not only itself.
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETPGROUP);
  const int rc = ::posix_spawnp(&pid, c_args[0], &actions, &attr, c_args.data(), c_env.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  return rc;
}

}  // namespace

RunResult run_process(const std::vector<std::string>& argv, const RunOptions& options) {
  if (argv.empty()) throw std::invalid_argument("run_process: empty argv");
  RunResult result;
  std::vector<std::string> args = argv;
  std::vector<std::string> env = build_env(options);
  auto c_args = c_strings(args);
  auto c_env = c_strings(env);

  Pipe in, out, err;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in.r, 0);
  if (!options.inherit_output) {
    posix_spawn_file_actions_adddup2(&actions, out.w, 1);
    posix_spawn_file_actions_adddup2(&actions, err.w, 2);
  }
  if (!options.cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, options.cwd.c_str());
  pid_t pid = -1;
  const int rc = spawn_in_own_group(pid, c_args, c_env, actions);
  in.close_r();
  out.close_w();
  err.close_w();
  if (rc != 0) {
    result.start_errno = rc;
    return result;
  }
  result.started = true;
  if (options.inherit_output) {
    out.close_r();
    err.close_r();
  }

  if (options.stdin_data.empty()) in.close_w();
  size_t stdin_off = 0;
  if (in.w >= 0) ::fcntl(in.w, F_SETFL, O_NONBLOCK);

  const auto deadline = options.timeout ? Clock::now() + *options.timeout : Clock::time_point::max();
  char buf[65536];
  while (out.r >= 0 || err.r >= 0) {
    pollfd fds[3];
    int n = 0;
    int idx_out = -1, idx_err = -1, idx_in = -1;
    if (out.r >= 0) {
      fds[n] = {out.r, POLLIN, 0};
      idx_out = n++;
    }
    if (err.r >= 0) {
      fds[n] = {err.r, POLLIN, 0};
      idx_err = n++;
    }
    if (in.w >= 0) {
      fds[n] = {in.w, POLLOUT, 0};
      idx_in = n++;
    }
    int wait_ms = -1;
    if (options.timeout) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) {
        result.timed_out = true;
        break;
      }
      wait_ms = static_cast<int>(std::min(static_cast<long long>(left), kLongestPollMs));
    }
    const int pr = ::poll(fds, static_cast<nfds_t>(n), wait_ms);
    if (pr < 0) {
      if (errno == EINTR) continue;
      break;
    }
    auto drain = [&](int idx, Pipe& p, std::string& sink) {
      if (idx < 0 || !(fds[idx].revents & (POLLIN | POLLHUP | POLLERR))) return;
      const ssize_t got = ::read(p.r, buf, sizeof buf);
      if (got > 0)
        sink.append(buf, static_cast<size_t>(got));
      else if (got == 0 || (errno != EINTR && errno != EAGAIN))
        p.close_r();
    };
    drain(idx_out, out, result.out);
    drain(idx_err, err, result.err);
    if (idx_in >= 0 && (fds[idx_in].revents & (POLLOUT | POLLERR | POLLHUP))) {
      const ssize_t put = ::write(in.w, options.stdin_data.data() + stdin_off, options.stdin_data.size() - stdin_off);
      if (put > 0) stdin_off += static_cast<size_t>(put);
      if ((put < 0 && errno != EAGAIN && errno != EINTR) || stdin_off >= options.stdin_data.size()) in.close_w();
    }
  }
  in.close_w();

  int status = 0;
  if (result.timed_out) {
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  } else {
    // Output closed; the child may still be running (it closed its streams).
    for (;;) {
      const pid_t w = ::waitpid(pid, &status, options.timeout ? WNOHANG : 0);
      if (w == pid) break;
      if (w < 0 && errno != EINTR) break;
      if (w == 0) {
        if (Clock::now() >= deadline) {
          result.timed_out = true;
          ::kill(-pid, SIGKILL);
          ::kill(pid, SIGKILL);
          while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
          }
          break;
        }
        std::this_thread::sleep_for(kExitCheckInterval);
      }
    }
  }
  if (WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) result.term_signal = WTERMSIG(status);
  return result;
}

namespace {

// Marks every descriptor from 3 up close-on-exec. Async-signal-safe: runs
// between fork and exec.
void cloexec_above_standard_streams() {
#if defined(SYS_close_range) && defined(CLOSE_RANGE_CLOEXEC)
  if (::syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC) == 0) return;
#endif
  rlimit lim{};
  const long top =
      ::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur != RLIM_INFINITY ? static_cast<long>(lim.rlim_cur) : 65536;
  for (long fd = 3; fd < top; ++fd) {
    const int flags = ::fcntl(static_cast<int>(fd), F_GETFD);
    if (flags >= 0) ::fcntl(static_cast<int>(fd), F_SETFD, flags | FD_CLOEXEC);
  }
}

// Reads one int from a pipe; false at end of file.
bool read_int(int fd, int& value) {
  ssize_t got;
  do {
    got = ::read(fd, &value, sizeof value);
  } while (got < 0 && errno == EINTR);
  return got == sizeof value;
}

// How a detached child learns that we have ended: a pidfd of ours turns
// readable once every thread has exited and the kernel has released our
// descriptors; where the kernel has none, the end of a pipe whose writing
// end only we keep.
struct EndWatch {
  int pidfd = -1;
  int pipe_r = -1;
  int pipe_w = -1;
};

// In the grandchild, before anything else: returns once the process that
// made `watch` has ended. Async-signal-safe.
void wait_for_end(const EndWatch& watch) {
  if (watch.pipe_w >= 0) ::close(watch.pipe_w);
  if (watch.pidfd >= 0) {
    pollfd p{watch.pidfd, POLLIN, 0};
    while (::poll(&p, 1, -1) < 0 && errno == EINTR) {
    }
    return;
  }
  char byte;
  while (::read(watch.pipe_r, &byte, 1) < 0 && errno == EINTR) {
  }
}

// In the grandchild: the standard streams as asked, every other descriptor
// closed by the exec, default signals; then the program. On failure the
// errno goes to exec_report (when there is one), which the exec would have
// closed.
[[noreturn]] void exec_detached(char** args, char** env, bool inherit, int exec_report) {
  if (!inherit) {
    const int devnull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (devnull >= 0) {
      ::dup2(devnull, 0);
      ::dup2(devnull, 1);
      ::dup2(devnull, 2);
    }
  }
  cloexec_above_standard_streams();
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::signal(SIGPIPE, SIG_DFL);
  ::execvpe(args[0], args, env);
  const int e = errno;
  if (exec_report >= 0) (void)!::write(exec_report, &e, sizeof e);
  ::_exit(127);
}

}  // namespace

int start_detached(const std::vector<std::string>& argv, const DetachOptions& options) {
  if (argv.empty()) throw std::invalid_argument("start_detached: empty argv");
  RunOptions opts;
  opts.env_overrides = options.env_overrides;
  std::vector<std::string> args = argv;
  std::vector<std::string> env = build_env(opts);
  auto c_args = c_strings(args);
  auto c_env = c_strings(env);
  Pipe pid_report, exec_report;
  EndWatch watch;
  if (options.after_this_process_ends) {
    watch.pidfd = static_cast<int>(::syscall(SYS_pidfd_open, ::getpid(), 0));
    int fds[2];
    if (watch.pidfd < 0 && ::pipe2(fds, O_CLOEXEC) == 0) {
      watch.pipe_r = fds[0];
      watch.pipe_w = fds[1];
    }
    if (watch.pidfd < 0 && watch.pipe_r < 0) return -1;
    // The program starts after our end; nobody would read its report.
    exec_report.close_r();
    exec_report.close_w();
  }

  // Double fork so that the grandchild is adopted by init and never left as
  // our zombie. Only async-signal-safe calls happen between fork and exec.
  const pid_t child = ::fork();
  if (child < 0) {
    const int e = errno;
    if (watch.pidfd >= 0) ::close(watch.pidfd);
    if (watch.pipe_r >= 0) ::close(watch.pipe_r);
    if (watch.pipe_w >= 0) ::close(watch.pipe_w);
    errno = e;
    return -1;
  }
  if (child == 0) {
    ::setsid();
    const pid_t grandchild = ::fork();
    if (grandchild == 0) {
      if (options.after_this_process_ends) wait_for_end(watch);
      exec_detached(c_args.data(), c_env.data(), options.inherit_standard_streams, exec_report.w);
    }
    const int value = grandchild < 0 ? -errno : grandchild;
    (void)!::write(pid_report.w, &value, sizeof value);
    ::_exit(0);
  }
  if (watch.pidfd >= 0) ::close(watch.pidfd);
  if (watch.pipe_r >= 0) ::close(watch.pipe_r);
  // watch.pipe_w stays open for as long as we live: its end is the signal.
  pid_report.close_w();
  exec_report.close_w();
  int value = -1;
  const bool got_pid = read_int(pid_report.r, value);
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  if (!got_pid || value < 0) {
    errno = got_pid ? -value : ECHILD;
    return -1;
  }
  if (options.after_this_process_ends) return value;
  // End of file here means the exec succeeded and closed the pipe.
  int exec_errno = 0;
  if (read_int(exec_report.r, exec_errno)) {
    errno = exec_errno;
    return -1;
  }
  return value;
}

int start_child(const std::vector<std::string>& argv, const ChildStreams& streams) {
  if (argv.empty()) throw std::invalid_argument("start_child: empty argv");
  std::vector<std::string> args = argv;
  std::vector<std::string> env = build_env(RunOptions{});
  auto c_args = c_strings(args);
  auto c_env = c_strings(env);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  const int wanted[3] = {streams.in, streams.out, streams.err};
  for (int target = 0; target < 3; ++target) {
    if (wanted[target] >= 0)
      posix_spawn_file_actions_adddup2(&actions, wanted[target], target);
    else
      posix_spawn_file_actions_addopen(&actions, target, "/dev/null", O_RDWR, 0);
  }
  pid_t pid = -1;
  const int rc = spawn_in_own_group(pid, c_args, c_env, actions);
  if (rc != 0) {
    errno = rc;
    return -1;
  }
  return pid;
}

RunResult finish_child(int pid, bool kill_first) {
  RunResult result;
  result.started = true;
  if (kill_first) {
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return result;
  }
  if (WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) result.term_signal = WTERMSIG(status);
  return result;
}

void replace_process(const std::vector<std::string>& argv) {
  if (argv.empty()) throw std::invalid_argument("replace_process: empty argv");
  std::vector<std::string> args = argv;
  auto c_args = c_strings(args);
  // Our own descriptors are close-on-exec already; one that a library opened
  // without the flag must not reach the program either.
  cloexec_above_standard_streams();
  sigset_t none, before;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, &before);
  const auto pipe_action = ::signal(SIGPIPE, SIG_DFL);
  ::execv(c_args[0], c_args.data());
  const int e = errno;
  ::signal(SIGPIPE, pipe_action);
  ::sigprocmask(SIG_SETMASK, &before, nullptr);
  errno = e;
}

}  // namespace tyndle
