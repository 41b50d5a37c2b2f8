#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "core/single_instance.h"
#include "support/test_util.h"

namespace {

int connect_to_lock() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(tyndle::core::LOCK_PORT);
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
    const char got = tyndle::core::acquire() ? '1' : '0';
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
    const bool first = tyndle::core::acquire();
    const bool second = tyndle::core::acquire();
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

}  // namespace
