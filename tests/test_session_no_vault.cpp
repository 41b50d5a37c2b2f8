// The session store when the Secret Service cannot be reached or never
// answers. Each case runs in a process of its own whose session bus is set
// before the first D-Bus call.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>

#include "platform/vault_libsecret.h"
#include "signin/session_store.h"
#include "support/test_util.h"

using namespace tyndle;
using tyndle::test::ScopedEnv;
using tyndle::test::TempDir;
using tyndle::test::write_text;

namespace {

class NoVault : public ::testing::Test {
 protected:
  TempDir home;
  ScopedEnv env{"HOME", home.path().c_str()};
  SessionStore store{[] { return libsecret_backend(std::chrono::seconds(2)); }};
  std::string legacy() const { return home / ".tyndle/session.json"; }

  // Loads answer null, a save and a clear do nothing and never fail; each
  // leaves one line that names the kind of failure and nothing of the
  // session.
  void expect_no_vault(const std::string& kind) {
    tyndle::test::make_dirs(home / ".tyndle");
    write_text(legacy(), R"({"token": "t0ken"})");
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(store.load_session(), std::nullopt);
    EXPECT_FALSE(tyndle::test::exists(legacy()));  // the session in it is lost
    EXPECT_NO_THROW(store.save_session(Json::parse(R"({"token": "t0ken"})")));
    EXPECT_EQ(store.load_session(), std::nullopt);
    EXPECT_NO_THROW(store.clear_session());
    // Generous: each call is bounded by the 2-second time-out.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
    EXPECT_FALSE(tyndle::test::exists(home / ".tyndle/session.json"));
    const std::string log = tyndle::test::read_text(home / ".tyndle/startup.log");
    for (const std::string what : {"reading the session", "saving the session", "removing the session"})
      EXPECT_NE(log.find("  [oauth_bridge] session vault: " + what + " failed: " + kind + "\n"), std::string::npos)
          << log;
    EXPECT_EQ(tyndle::test::count_of(log, "session vault: "), 4u) << log;
    EXPECT_EQ(log.find("t0ken"), std::string::npos) << log;
  }
};

TEST_F(NoVault, NoSessionBus) {
  ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent");
  expect_no_vault("no service");
}

// A bus that accepts the connection and never says a word: every call ends
// at its time-out and counts as no vault.
TEST_F(NoVault, SilentSessionBus) {
  const std::string path = home / "bus";
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 16), 0);
  ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + path).c_str());
  expect_no_vault("time-out");
  ::close(fd);
}

}  // namespace
