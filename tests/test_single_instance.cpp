#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "shell/single_instance.h"
#include "support/skip_or_fail.h"
#include "support/test_util.h"

namespace {

int connect_to_lock() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(tyndle::LOCK_PORT);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// A child process that takes the lock and reports the answer through a pipe,
// then waits to be killed.
pid_t holder(int* answer) {
  int fds[2];
  EXPECT_EQ(::pipe(fds), 0);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    const char got = tyndle::acquire() ? '1' : '0';
    (void)!::write(fds[1], &got, 1);
    for (;;) ::pause();
  }
  ::close(fds[1]);
  char got = '?';
  EXPECT_EQ(::read(fds[0], &got, 1), 1);
  ::close(fds[0]);
  *answer = got == '1';
  return pid;
}

void kill_and_reap(pid_t pid) {
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

TEST(SingleInstance, AcrossProcesses) {
  int first = 0, second = 0, third = 0;
  const pid_t a = holder(&first);
  EXPECT_TRUE(first);
  const pid_t b = holder(&second);
  EXPECT_FALSE(second);  // the first holder is undisturbed
  kill_and_reap(b);

  // A client is never served: its connection sits in the backlog.
  const int client = connect_to_lock();
  EXPECT_GE(client, 0);
  if (client >= 0) {
    char c;
    ::fcntl(client, F_SETFL, O_NONBLOCK);
    EXPECT_EQ(::recv(client, &c, 1, 0), -1);
    ::close(client);
  }

  kill_and_reap(a);
  const pid_t c = holder(&third);
  EXPECT_TRUE(third);  // free again at once, no file to clean up
  kill_and_reap(c);
}

TEST(SingleInstance, SecondAcquireInTheHolderAnswersFalse) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    const bool first = tyndle::acquire();
    const bool second = tyndle::acquire();
    ::_exit(first && !second ? 0 : 1);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST(SingleInstance, AnyProgramOnThePortMakesItHeld) {
  tyndle::test::LockPortHolder other;
  ASSERT_TRUE(other.held());
  int answer = 1;
  const pid_t pid = holder(&answer);
  EXPECT_FALSE(answer);
  kill_and_reap(pid);
}

// ------------------------------------------------- leftover sockets on the port
//
// These run in a network namespace of their own (the real port 47311 is never
// touched), with loopback up and the ephemeral range narrowed to the lock
// port, so that an ordinary client connection gets 47311 as its local port.
// Each scenario runs in a forked child and answers "" or what went wrong.

sockaddr_in loopback_addr(int port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return addr;
}

std::string enter_private_network() {
  if (::unshare(CLONE_NEWNET) != 0) return "unshare(CLONE_NEWNET) failed";
  const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ifreq ifr{};
  std::snprintf(ifr.ifr_name, sizeof ifr.ifr_name, "lo");
  const bool up = s >= 0 && ::ioctl(s, SIOCGIFFLAGS, &ifr) == 0 && (ifr.ifr_flags |= IFF_UP, true) &&
                  ::ioctl(s, SIOCSIFFLAGS, &ifr) == 0;
  if (s >= 0) ::close(s);
  if (!up) return "cannot bring lo up";
  std::ofstream range("/proc/sys/net/ipv4/ip_local_port_range");
  range << tyndle::LOCK_PORT << ' ' << tyndle::LOCK_PORT << '\n';
  range.close();
  if (!range) return "cannot narrow the ephemeral port range";
  return "";
}

// Whether a plain bind of the lock port fails with EADDRINUSE right now.
bool port_bind_blocked() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const sockaddr_in addr = loopback_addr(tyndle::LOCK_PORT);
  const bool blocked = ::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 && errno == EADDRINUSE;
  ::close(fd);
  return blocked;
}

// A client connection to a server on another port gets 47311 as its local
// port and is closed first, so its side stays in TIME-WAIT for a minute.
std::string leave_time_wait() {
  const int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int one = 1;
  ::setsockopt(server, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  const sockaddr_in saddr = loopback_addr(5000);  // outside the narrowed range
  if (::bind(server, reinterpret_cast<const sockaddr*>(&saddr), sizeof saddr) != 0 || ::listen(server, 4) != 0)
    return "cannot start the helper server";
  const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (::connect(client, reinterpret_cast<const sockaddr*>(&saddr), sizeof saddr) != 0) return "client connect failed";
  sockaddr_in local{};
  socklen_t len = sizeof local;
  ::getsockname(client, reinterpret_cast<sockaddr*>(&local), &len);
  if (ntohs(local.sin_port) != tyndle::LOCK_PORT) return "the client did not get 47311 as its local port";
  const int accepted = ::accept(server, nullptr, nullptr);
  ::close(client);  // the side that closes first keeps the TIME-WAIT
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ::close(accepted);
  ::close(server);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  if (!port_bind_blocked()) return "the leftover socket does not block the bind";
  return "";
}

// Forks `n` launches that take the lock at the same moment; answers how many
// got it. The launches are killed before this returns.
int simultaneous_launches(int n) {
  int go[2], answers[2];
  if (::pipe(go) != 0 || ::pipe(answers) != 0) return -1;
  std::vector<pid_t> pids;
  for (int i = 0; i < n; ++i) {
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::close(go[1]);
      char c;
      (void)!::read(go[0], &c, 1);  // every launch waits for the same start
      const char got = tyndle::acquire() ? '1' : '0';
      (void)!::write(answers[1], &got, 1);
      for (;;) ::pause();
    }
    pids.push_back(pid);
  }
  ::close(go[0]);
  ::close(go[1]);  // end of file releases every launch at once
  ::close(answers[1]);
  int held = 0;
  for (int i = 0; i < n; ++i) {
    char got = '?';
    if (::read(answers[0], &got, 1) != 1) held = -100;
    held += got == '1';
  }
  ::close(answers[0]);
  for (const pid_t pid : pids) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
  return held;
}

// Runs `scenario` in a child inside a fresh network namespace.
std::string in_private_network(const std::function<std::string()>& scenario) {
  int out[2];
  if (::pipe(out) != 0) return "pipe failed";
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(out[0]);
    std::string result = enter_private_network();
    if (result.empty()) result = scenario();
    (void)!::write(out[1], result.data(), result.size());
    ::_exit(0);
  }
  ::close(out[1]);
  std::string result;
  char buf[256];
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) result.append(buf, static_cast<size_t>(n));
  ::close(out[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status)) return "the scenario crashed";
  return result;
}

class LeftoverSocket : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) TYNDLE_SKIP_OR_FAIL("needs root for a network namespace of its own");
  }
};

TEST_F(LeftoverSocket, TimeWaitOnThePortDoesNotFakeARunningInstance) {
  EXPECT_EQ(in_private_network([] {
              if (auto e = leave_time_wait(); !e.empty()) return e;
              if (tyndle::probe_port(tyndle::LOCK_PORT) != tyndle::PortProbe::Leftover)
                return std::string("the probe took the leftover socket for a listener");
              if (simultaneous_launches(1) != 1) return std::string("the only launch did not get the lock");
              return std::string();
            }),
            "");
}

TEST_F(LeftoverSocket, LaunchesDuringTheTimeWaitStillExcludeEachOther) {
  EXPECT_EQ(in_private_network([] {
              if (auto e = leave_time_wait(); !e.empty()) return e;
              const int held = simultaneous_launches(4);
              if (held != 1) return "launches holding the lock: " + std::to_string(held);
              return std::string();
            }),
            "");
}

TEST_F(LeftoverSocket, LiveListenerStillMakesALaunchADuplicate) {
  // A listener that took the port before (an earlier version of the program,
  // or any other program), first with room in its backlog, then with a full
  // backlog whose listener drops further connection attempts.
  EXPECT_EQ(in_private_network([] {
              tyndle::test::LockPortHolder other;
              if (!other.held()) return std::string("cannot listen on the lock port");
              if (simultaneous_launches(1) != 0) return std::string("a launch beside a live listener got the lock");
              std::vector<int> clients;
              for (int i = 0; i < 3; ++i) {
                const int c = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
                // Each from an address of its own: the narrowed range has one port.
                sockaddr_in source = loopback_addr(0);
                source.sin_addr.s_addr = htonl(INADDR_LOOPBACK + 10 + static_cast<unsigned>(i));
                if (::bind(c, reinterpret_cast<const sockaddr*>(&source), sizeof source) != 0)
                  return std::string("cannot bind a client");
                const sockaddr_in addr = loopback_addr(tyndle::LOCK_PORT);
                (void)::connect(c, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
                clients.push_back(c);
              }
              std::this_thread::sleep_for(std::chrono::milliseconds(50));
              const int held = simultaneous_launches(1);
              for (const int c : clients) ::close(c);
              if (held != 0) return std::string("a launch beside a listener with a full backlog got the lock");
              return std::string();
            }),
            "");
}

// The program itself, launched during the TIME-WAIT: it goes on past the
// lock (here to the failure of a window without a display) instead of
// exiting as a duplicate; beside a live listener it still exits as one.
std::string launch_program(bool live_listener) {
  std::optional<tyndle::test::LockPortHolder> other;
  if (live_listener) {
    other.emplace();
    if (!other->held()) return "cannot listen on the lock port";
  } else if (auto e = leave_time_wait(); !e.empty()) {
    return e;
  }
  tyndle::test::TempDir home;
  const auto r = tyndle::test::run(
      {TYNDLE_BIN}, {{"HOME", home.path()}, {"TYNDLE_ENV", ""}, {"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""}}, 60000);
  const std::string log = home.path() + "/.tyndle/startup.log";
  const std::string text = tyndle::test::exists(log) ? tyndle::test::read_text(log) : "";
  const bool duplicate = text.find("another instance is already running") != std::string::npos;
  if (live_listener && (!duplicate || r.exit_code != 0)) return "beside a listener the launch was no duplicate";
  if (!live_listener && duplicate) return "a leftover socket made the launch a duplicate";
  if (!live_listener && text.find("STARTUP FAILED") == std::string::npos) return "the launch did not go on: " + text;
  return "";
}

TEST_F(LeftoverSocket, TheProgramStartsDuringTheTimeWaitAndStaysADuplicateBesideAListener) {
  EXPECT_EQ(in_private_network([] { return launch_program(false); }), "");
  EXPECT_EQ(in_private_network([] { return launch_program(true); }), "");
}

}  // namespace
