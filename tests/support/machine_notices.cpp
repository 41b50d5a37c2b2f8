#include "support/machine_notices.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "util/unique_fd.h"

namespace tyndle::test {

namespace {

// Reads errno here, so it must be called right after the failing call, before anything else can
// change errno; the result reads like "bind: <error text>".
std::string failed(const char* call) { return std::string(call) + ": " + std::strerror(errno); }

class Notices : public ::testing::EmptyTestEventListener {
 public:
  explicit Notices(std::string why) : why_(std::move(why)) {}

  void OnTestProgramStart(const ::testing::UnitTest&) override { say(); }
  void OnTestEnd(const ::testing::TestInfo& info) override {
    // Passing or skipped tests print nothing; only failures repeat the notice.
    if (info.result() != nullptr && info.result()->Failed()) say();
  }

 private:
  void say() const {
    std::printf(
        "[ NOTICE   ] this machine has no loopback interface (%s): the tests that use 127.0.0.1 fail "
        "without it; bring it up with `ip link set lo up`\n",
        why_.c_str());
    // Flushed at once so the notice is not held in the buffer behind later output.
    std::fflush(stdout);
  }

  std::string why_;
};

}  // namespace

std::optional<std::string> loopback_missing() {
  UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!listener) return failed("socket");
  // The zeroed address leaves the port at zero, so the system picks a free one; getsockname below
  // reads it back so that connect reaches this very listener.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (::bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return failed("bind");
  // A backlog of one is enough, since the connection completes without any accept.
  if (::listen(listener.get(), 1) != 0) return failed("listen");
  if (::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) return failed("getsockname");
  UniqueFd client(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!client) return failed("socket");
  if (::connect(client.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return failed("connect");
  return std::nullopt;
}

void add_machine_notices() {
  const std::optional<std::string> why = loopback_missing();
  // On a machine with a working loopback nothing is installed, so a normal run prints no notice.
  if (!why) return;
  ::testing::UnitTest::GetInstance()->listeners().Append(new Notices(*why));
}

}  // namespace tyndle::test
