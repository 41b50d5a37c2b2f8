// The session, deletion-flag and sign-in methods of the bridge object, called
// the way the page calls them. Runs with an unreachable session bus: no vault.
#include <gtest/gtest.h>

#include "bridge/api.h"
#include "shell/logsafe.h"
#include "signin/oauth_bridge.h"
#include "support/test_util.h"

using namespace tyndle;
using tyndle::test::ScopedEnv;
using tyndle::test::TempDir;

namespace {

// Members are built in declaration order, so the unreachable bus address and the new HOME are both
// in place before `api` is constructed and before any test body runs.
class SignInApi : public ::testing::Test {
 protected:
  // No vault, also where the tests run under a session bus with a keyring.
  ScopedEnv bus{"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent"};
  TempDir home;
  // Needs `home` declared above it, because it reads the temporary directory's path while the
  // fixture is being built.
  ScopedEnv env{"HOME", home.path().c_str()};
  Api api;
  std::vector<std::string> opened;

  void SetUp() override {
    // Each URL the bridge asks to open is recorded in `opened`, so a test can check what would
    // have been shown; the second dependency is left empty.
    sign_in_bridge().set_deps({[this](const std::string& url) { opened.push_back(url); }, {}});
  }
  // `sign_in_bridge()` outlives the fixture, so the default dependencies are put back for whatever
  // test runs next.
  void TearDown() override { sign_in_bridge().set_deps(default_sign_in_deps()); }
  // Gives the page's envelope: `{"ok": true, "value": ...}` on success, or an `error` object with
  // a `kind` such as `TypeError` for bad arguments.
  Json call(const std::string& name, std::vector<Json> args = {}) { return call_to_result(api.methods(), name, args); }
  std::string log() const { return tyndle::test::read_text(home / ".tyndle/startup.log"); }
};

TEST_F(SignInApi, DefaultTimeOutsAreTheIntegers180And600) {
  for (const auto& [name, seconds] : {std::pair<const char*, int>{"open_google_signin", 180},
                                      {"open_apple_signin", 180},
                                      {"wait_for_reset_password_callback", 600}}) {
    const Method* method = api.methods().find(name);
    ASSERT_NE(method, nullptr);
    const Json& timeout = *method->params.back().default_value;
    // Equality alone would also accept 180.0, so the integer type of the last parameter's default
    // is checked on its own.
    EXPECT_TRUE(timeout.is_number_integer()) << name;
    EXPECT_EQ(timeout, seconds) << name;
  }
}

TEST_F(SignInApi, ResetWaitWithZeroLooksOnceAndConsumes) {
  // Nothing has been delivered yet, so a wait of 0 looks once and answers timed out. A delivered
  // callback's query then comes back as `params`. The last call, given 0.0, times out again, which
  // shows the delivery was consumed and that a float zero is also accepted.
  EXPECT_EQ(call("wait_for_reset_password_callback", {0}),
            Json::parse(R"({"ok": true, "value": {"ok": false, "error": "timed out"}})"));
  deliver_reset_password_callback("halvek://app-open?oid=1&resetPassCode=2&username=a@b");
  EXPECT_EQ(call("wait_for_reset_password_callback", {0})["value"],
            Json::parse(R"({"ok": true, "params": {"oid": "1", "resetPassCode": "2", "username": "a@b"}})"));
  EXPECT_EQ(call("wait_for_reset_password_callback", {0.0})["value"]["error"], "timed out");
}

TEST_F(SignInApi, SignInOpensTheBrowserAndAnswersTimedOut) {
  // Even a zero wait opens the URL first and logs the time-out. The two calls after it show that a
  // string time-out or a numeric URL is refused as a `TypeError`.
  EXPECT_EQ(call("open_apple_signin", {"https://appleid.example/auth?x=1", 0})["value"],
            Json::parse(R"({"ok": false, "error": "timed out"})"));
  EXPECT_EQ(opened, std::vector<std::string>{"https://appleid.example/auth?x=1"});
  EXPECT_NE(log().find("[oauth_bridge] timed out after 0s waiting for the signinwithapple:// callback\n"),
            std::string::npos);
  EXPECT_EQ(call("open_google_signin", {"u", "10"})["error"]["kind"], "TypeError");
  EXPECT_EQ(call("open_google_signin", {5, 0})["error"]["kind"], "TypeError");
}

// With no vault, a save answers ok but the next read is still null. A sign-out leaves the deletion
// flag alone. A flag whose username is not a string is written as given but reads back as null.
TEST_F(SignInApi, SessionWithoutVaultAndTheFlagSurvivesASignOut) {
  EXPECT_EQ(call("get_session"), Json::parse(R"({"ok": true, "value": null})"));
  EXPECT_EQ(call("save_session", {Json::parse(R"({"t": 1})")}), Json::parse(R"({"ok": true, "value": null})"));
  EXPECT_EQ(call("get_session")["value"], nullptr);
  EXPECT_EQ(call("get_deletion_pending")["value"], nullptr);
  EXPECT_EQ(call("set_deletion_pending", {"alice"})["value"], nullptr);
  EXPECT_EQ(call("clear_session")["value"], nullptr);
  EXPECT_EQ(call("get_deletion_pending")["value"], Json::parse(R"({"username": "alice"})"));
  EXPECT_EQ(call("set_deletion_pending", {42})["value"], nullptr);
  EXPECT_EQ(tyndle::test::read_text(home / ".tyndle/deletion_pending.json"), R"({"username": 42})");
  EXPECT_EQ(call("get_deletion_pending")["value"], nullptr);
  EXPECT_EQ(call("clear_deletion_pending")["value"], nullptr);
  EXPECT_FALSE(tyndle::test::exists(home / ".tyndle/deletion_pending.json"));
}

TEST_F(SignInApi, LogDiagWritesAnyValueInItsPlainTextForm) {
  for (const Json& msg : {Json("page ready"), Json(5), Json(2.5), Json(true), Json(nullptr),
                          Json::parse(R"({"screen": ["login", null]})")})
    EXPECT_EQ(call("log_diag", {msg}), Json::parse(R"({"ok": true, "value": null})")) << msg;
  const std::string text = log();
  // Values are logged in Python's text form: `True`, `None` and single-quoted dicts.
  for (const std::string line : {"page ready", "5", "2.5", "True", "None", "{'screen': ['login', None]}"})
    EXPECT_NE(text.find("  [oauth_bridge] [frontend] " + line + "\n"), std::string::npos) << line;
}

TEST_F(SignInApi, LogDiagKeepsPageTextOnItsOwnLine) {
  call("log_diag", {Json("ready\n2026-01-01T00:00:00  forged\rtail")});
  const std::string text = log();
  EXPECT_EQ(text.find("\n2026-01-01T00:00:00  forged"), std::string::npos) << text;
  // Raw CR and LF would let page text start a line that looks like a dated log entry, so both are
  // written as `\x0d` and `\x0a`.
  EXPECT_NE(text.find("[frontend] ready\\x0a2026-01-01T00:00:00  forged\\x0dtail\n"), std::string::npos) << text;
}

// Page text is redacted as written, then escaped: a tab around a separator
// is read as the blank it is, not as the \x09 it becomes. What is written
// is what the next start's scrub leaves alone.
TEST_F(SignInApi, LogDiagRedactsPageTextBeforeItEscapesIt) {
  call("log_diag",
       {Json("password\t=\thunter2 | password=\t\"correct horse\" | {\"password\":\t\"correct horse battery\"}")});
  call("log_diag", {Json::parse(R"({"accessToken": "A1", "note": "sms otp:\u00a0123456"})")});
  const std::string text = log();
  EXPECT_NE(text.find(R"([frontend] password\x09=*** | password=\x09"***" | {"password":\x09"***"})"
                      "\n"),
            std::string::npos)
      << text;
  // Quoted texts show the no-break space as \xa0, which the next reading
  // masks with the unquoted value after it.
  EXPECT_NE(text.find(R"([frontend] {'accessToken': '***', 'note': 'sms otp:***'})"
                      "\n"),
            std::string::npos)
      << text;
  for (const char* secret : {"hunter2", "horse", "A1", "123456"})
    EXPECT_EQ(text.find(secret), std::string::npos) << secret;
  // Every logged line must already be a fixed point of `redact`, so scrubbing the log again on the
  // next start changes nothing.
  size_t begin = 0;
  for (size_t end = text.find('\n'); end != std::string::npos; begin = end + 1, end = text.find('\n', begin)) {
    const std::string entry = text.substr(begin, end - begin);
    EXPECT_EQ(redact(entry), entry);
  }
}

}  // namespace
