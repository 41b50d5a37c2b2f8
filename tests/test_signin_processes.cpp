// Sign-in across two real processes: this process is the running instance
// (relay and waiting call); GIO's default https handler, set up in a
// temporary XDG configuration, plays the browser and the desktop by running
// the real Tyndle binary with the provider's callback URL.
//
// GLib reads the XDG folders once per process, so each case sets them before
// its first GIO call; CTest runs every case in a process of its own.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <thread>

#include "signin/oauth_bridge.h"
#include "support/test_util.h"

using namespace tyndle;
using tyndle::test::read_text;
using tyndle::test::ScopedEnv;
using tyndle::test::TempDir;
using tyndle::test::write_text;

namespace {

constexpr const char* SECRET = "ya29.SECRETtoken42";
constexpr const char* CALLBACK = "halvek://app-open#access_token=ya29.SECRETtoken42&state=st%2540te";

class TwoProcesses : public ::testing::Test {
 protected:
  TempDir home;
  ScopedEnv env_home{"HOME", home.path().c_str()};
  ScopedEnv env_data{"XDG_DATA_HOME", (home / ".local/share").c_str()};
  ScopedEnv env_config{"XDG_CONFIG_HOME", (home / ".config").c_str()};
  ScopedEnv env_dirs{"XDG_DATA_DIRS", (home / "system-share").c_str()};

  std::string exit_file() const { return home / "handler-exit"; }
  std::string seen_file() const { return home / "handler-saw"; }

  // The fake browser: records the URL it was asked to open, then runs the
  // program the way the desktop does for the custom scheme, without a display.
  void install_fake_browser(const std::string& callback) {
    tyndle::test::make_dirs(home / ".local/share/applications");
    tyndle::test::make_dirs(home / ".config");
    tyndle::test::make_dirs(home / "system-share");
    const std::string script = home / "fake-browser";
    write_text(script, "#!/bin/sh\nprintf '%s' \"$1\" > '" + seen_file() + "'\nenv -u DISPLAY -u WAYLAND_DISPLAY '" +
                           std::string(TYNDLE_BIN) + "' '" + callback + "' >/dev/null 2>&1\necho $? > '" + exit_file() +
                           ".tmp'\nmv '" + exit_file() + ".tmp' '" + exit_file() + "'\n");
    ::chmod(script.c_str(), 0755);
    write_text(home / ".local/share/applications/fake-browser.desktop",
               "[Desktop Entry]\nType=Application\nName=Fake browser\nExec=" + script +
                   " %u\nMimeType=x-scheme-handler/https;\nNoDisplay=true\n");
    write_text(home / ".config/mimeapps.list", "[Default Applications]\nx-scheme-handler/https=fake-browser.desktop\n");
  }

  std::string wait_for_exit_code() const {
    for (int i = 0; i < 600 && !tyndle::test::exists(exit_file()); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    return tyndle::test::exists(exit_file()) ? read_text(exit_file()) : "<handler never finished>";
  }
};

TEST_F(TwoProcesses, GoogleSignInThroughTheSystemBrowserAndASecondProcess) {
  install_fake_browser(CALLBACK);
  start_callback_relay();
  const std::string port_file = read_text(home / ".tyndle/apple_callback.port");
  const std::string token = port_file.substr(port_file.find('\n') + 1);

  const std::string authorize = "https://accounts.example/o/oauth2/auth?client_id=c&state=st%40te";
  const SignInResult result = sign_in_bridge().open_google_signin(authorize, WaitLimit::of_seconds(std::int64_t{60}));

  EXPECT_EQ(result.to_json().dump(), R"({"ok":true,"params":{"access_token":"ya29.SECRETtoken42","state":"st@te"}})");
  EXPECT_EQ(wait_for_exit_code(), "0\n");
  EXPECT_EQ(read_text(seen_file()), authorize);

  const std::string log = read_text(home / ".tyndle/startup.log");
  EXPECT_NE(log.find("  forwarding halvek://app-open (Google sign-in) callback to running instance: "
                     "halvek://app-open#access_token=***&state=st@te\n"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("  [oauth_bridge] delivered Google callback: 'halvek://app-open#access_token=***&state=st@te'\n"),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find(SECRET), std::string::npos) << log;
  EXPECT_EQ(log.find(token), std::string::npos);
}

TEST_F(TwoProcesses, ResetLinkWhileAnInstanceHoldsTheLockIsForwarded) {
  tyndle::test::LockPortHolder lock;
  ASSERT_TRUE(lock.held());
  start_callback_relay();
  const std::string link = "halvek://app-open?oid%3D17&resetPassCode=c0de&username=a%2540b.example";
  const auto r = tyndle::test::run({TYNDLE_BIN, link}, {{"HOME", home.path()}, {"DISPLAY", ""}});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  const auto result = sign_in_bridge().wait_for_reset_password_callback(WaitLimit::of_seconds(30.0));
  EXPECT_EQ(result.to_json().dump(),
            R"({"ok":true,"params":{"oid":"17","resetPassCode":"c0de","username":"a@b.example"}})");
  const std::string log = read_text(home / ".tyndle/startup.log");
  EXPECT_NE(log.find("  another instance is already running \xE2\x80\x94 duplicate launch, exiting\n"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("  forwarding halvek://app-open (reset-password) callback to running instance: "),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find("c0de"), std::string::npos) << log;
}

// The running instance is gone and its port file is stale: the second process
// still exits 0, and says in the log that the callback did not reach anyone,
// without the URL's secrets.
TEST_F(TwoProcesses, AForwardThatFailsIsLoggedWithoutItsSecrets) {
  tyndle::test::make_dirs(home / ".tyndle");
  // Port 1: nobody of ours listens there.
  write_text(home / ".tyndle/apple_callback.port", "1\n" + std::string(64, 'a'));
  const auto r = tyndle::test::run({TYNDLE_BIN, CALLBACK}, {{"HOME", home.path()}, {"DISPLAY", ""}});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  const std::string log = read_text(home / ".tyndle/startup.log");
  EXPECT_NE(log.find("  [oauth_bridge] forward failed: connection refused\n"), std::string::npos) << log;
  EXPECT_EQ(log.find(SECRET), std::string::npos) << log;
}

}  // namespace
