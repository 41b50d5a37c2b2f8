// Start-up to "page loaded": the program from the build tree (no update
// check there) against a bare WebKitGTK window loading the same entry page
// from a file (startup_bare), started alternately in the same run, each in a
// fresh home folder. Prints the median of each and their ratio.
//
// Needs a display (run under xvfb-run -a). Run as root it moves itself into a
// network namespace of its own first, so that another instance or test that
// holds the single-instance port elsewhere on the machine does not count;
// otherwise that port must be free. The program's time is read from its log,
// which it writes line by line as the page loads.
//
// Every window asks the session bus for the accessibility bus. The bench
// runs its own session bus, in a process group of its own, and ends that
// group at the end, so that neither a bus started for a window nor the
// accessibility bus outlives the run; without one, each start would
// autolaunch a bus of its own that stays behind.
//   bench_startup [runs=9]
#include <fcntl.h>
#include <net/if.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "support/test_util.h"

namespace tyndle::test {

std::string read_text_or_empty(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  std::string text;
  char buf[8192];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
  ::close(fd);
  return text;
}

}  // namespace tyndle::test

namespace {

using Clock = std::chrono::steady_clock;

// Starts argv in a process group of its own with HOME set, and answers the
// milliseconds until `marker` shows in its standard output or, when `log` is
// given, in that file; none when it took 30 s. The process group is killed
// either way.
std::optional<double> time_until(const std::vector<std::string>& argv, const std::string& home,
                                 const std::string& marker, const std::string& log = {}) {
  int out[2];
  if (::pipe2(out, O_CLOEXEC | O_NONBLOCK) != 0) return std::nullopt;
  const auto t0 = Clock::now();
  const pid_t pid = ::fork();
  if (pid < 0) return std::nullopt;
  if (pid == 0) {
    ::setpgid(0, 0);
    ::dup2(out[1], 1);
    ::setenv("HOME", home.c_str(), 1);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  ::setpgid(pid, pid);
  ::close(out[1]);
  std::string seen;
  std::optional<double> elapsed;
  char buf[4096];
  while (!elapsed && Clock::now() - t0 < std::chrono::seconds(30)) {
    // A short sleep between looks: the figures are hundreds of milliseconds.
    ::usleep(2000);
    ssize_t n;
    while ((n = ::read(out[0], buf, sizeof buf)) > 0) seen.append(buf, static_cast<size_t>(n));
    const std::string text = log.empty() ? seen : tyndle::test::read_text_or_empty(log);
    if (text.find(marker) != std::string::npos)
      elapsed = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    else if (text.find("already running") != std::string::npos)
      break;
  }
  ::kill(-pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  ::close(out[0]);
  return elapsed;
}

// A network namespace with only its own loopback interface, up.
bool private_loopback() {
  if (::geteuid() != 0 || ::unshare(CLONE_NEWNET) != 0) return false;
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  ifreq ifr{};
  std::snprintf(ifr.ifr_name, sizeof ifr.ifr_name, "lo");
  bool up = ::ioctl(fd, SIOCGIFFLAGS, &ifr) == 0;
  ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP);
  up = up && ::ioctl(fd, SIOCSIFFLAGS, &ifr) == 0;
  ::close(fd);
  return up;
}

// A private session bus (dbus-daemon --session) for the programs started
// here. The destructor ends its process group: the daemon and whatever it
// started, the accessibility bus among them.
class SessionBus {
 public:
  SessionBus() {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::setpgid(0, 0);
      ::dup2(out[1], 1);
      ::execlp("dbus-daemon", "dbus-daemon", "--session", "--nofork", "--print-address", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(out[1]);
    if (pid_ < 0) {
      ::close(out[0]);
      return;
    }
    ::setpgid(pid_, pid_);
    // The address line comes once the bus listens.
    char c;
    while (::read(out[0], &c, 1) == 1 && c != '\n') address_.push_back(c);
    ::close(out[0]);
  }
  ~SessionBus() {
    if (pid_ <= 0) return;
    ::kill(-pid_, SIGTERM);
    // The daemon stays unreaped until the rest of its group has been killed
    // too, so that the group's id cannot meanwhile pass to another process.
    for (int i = 0; i < 200; ++i) {
      siginfo_t info{};
      if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid_)
        break;
      ::usleep(10000);
    }
    ::kill(-pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  SessionBus(const SessionBus&) = delete;
  SessionBus& operator=(const SessionBus&) = delete;

  // "unix:abstract=...,guid=..." once the bus runs, else empty.
  const std::string& address() const { return address_; }

 private:
  pid_t pid_ = -1;
  std::string address_;
};

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 9;
  const std::string page = std::string(TYNDLE_SOURCE_ROOT) + "/ui/dist/index.html";
  std::printf("%s\n", private_loopback() ? "in a network namespace of its own"
                                         : "in the machine's network namespace (the port 47311 must be free)");
  const SessionBus bus;
  if (bus.address().empty()) {
    std::fprintf(stderr, "bench_startup: cannot start a session bus (dbus-daemon)\n");
    return 1;
  }
  ::setenv("DBUS_SESSION_BUS_ADDRESS", bus.address().c_str(), 1);
  std::vector<double> bare, ours;
  // One unmeasured start of each first, so that both find the files in the
  // page cache and the accessibility bus runs.
  for (int i = -1; i < runs; ++i) {
    tyndle::test::TempDir home_bare, home_ours;
    const auto b = time_until({STARTUP_BARE_BIN, page}, home_bare.path(), "page loaded: ");
    const auto o = time_until({TYNDLE_BIN}, home_ours.path(), "page loaded: ", home_ours / ".tyndle/startup.log");
    if (!b || !o) {
      std::fprintf(stderr, "run %d: %s did not reach \"page loaded\" (is another instance running?)\n", i,
                   !b ? "startup_bare" : "Tyndle");
      return 1;
    }
    if (i < 0) continue;
    bare.push_back(*b);
    ours.push_back(*o);
    std::printf("run %d: bare %.0f ms, Tyndle %.0f ms\n", i, *b, *o);
  }
  const double mb = median(bare), mo = median(ours);
  std::printf("start-up to \"page loaded\", median of %d: bare window %.0f ms, Tyndle %.0f ms, ratio %.2fx\n", runs, mb,
              mo, mo / mb);
  return 0;
}
