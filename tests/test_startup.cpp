// The start-up sequence, driven through the real binary with a fresh HOME.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <optional>

#include "shell/single_instance.h"
#include "startup.h"
#include "support/fs_fixtures.h"
#include "support/test_util.h"

using namespace tyndle;
using tyndle::test::TempDir;

namespace {

struct Launch {
  int status;
  std::vector<std::string> lines;  // log entries without their time stamps
  std::string out, err;
};

std::vector<std::string> log_entries(const std::string& path) {
  std::vector<std::string> entries;
  if (!tyndle::test::exists(path)) return entries;
  const std::string text = tyndle::test::read_text(path);
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(pos, end - pos);
    // An entry starts with a time stamp; other lines continue the previous entry.
    if (line.size() > 21 && line[4] == '-' && line[10] == 'T' && line.substr(19, 2) == "  ")
      entries.push_back(line.substr(21));
    else if (!entries.empty())
      entries.back() += "\n" + line;
    pos = end + 1;
  }
  return entries;
}

Launch launch(const TempDir& home, std::vector<std::string> args, std::map<std::string, std::string> env = {}) {
  args.insert(args.begin(), TYNDLE_BIN);
  env["HOME"] = home.path();
  env.emplace("TYNDLE_ENV", "");
  const auto r = tyndle::test::run(args, env, 30000);
  return {r.exit_code, log_entries(home / ".tyndle/startup.log"), r.out, r.err};
}

std::string working_folder() {
  char cwd[4096];
  return ::getcwd(cwd, sizeof cwd) != nullptr ? tyndle::test::real_path(cwd) : std::string();
}

struct Case {
  const char* name;
  std::vector<std::string> args;
  bool hold_lock;
  int status;
  std::vector<std::string> lines;  // expected entries after the start line
  std::string err = {};            // expected standard error, when checked
};

const char* const kDuplicate = "another instance is already running \xE2\x80\x94 duplicate launch, exiting";
const char* const kAlreadyRunning = "Halvek Desktop is already running. Quit it, then run the update again.";
// No relay runs in these launches: a forward says it reached nobody.
const char* const kNoRelay = "[oauth_bridge] forward failed: no relay to forward to";

TEST(Startup, LaunchKinds) {
  const Case cases[] = {
      {"apple result is forwarded even with nobody listening",
       {"signinwithapple://callback?code=abc&state=s1"},
       false,
       0,
       {"forwarding signinwithapple:// callback to running instance: signinwithapple://callback?code=***&state=s1",
        kNoRelay}},
      {"apple result with blanks around a separator",
       {"signinwithapple://callback?code\t=\tS3CRET99&state=s1"},
       false,
       0,
       {"forwarding signinwithapple:// callback to running instance: "
        "signinwithapple://callback?code\\x09=***&state=s1",
        kNoRelay}},
      {"apple scheme in capitals is not a callback", {"SIGNINWITHAPPLE://callback?state=1"}, true, 0, {kDuplicate}},
      {"google result forwarded normalized and masked",
       {"halvek://app-open#access_token%3Dtok&state=s2"},
       true,
       0,
       {"forwarding halvek://app-open (Google sign-in) callback to running instance: "
        "halvek://app-open#access_token=***&state=s2",
        kNoRelay}},
      {"google result wins over a reset link",
       {"halvek://app-open?oid=5&resetPassCode=9", "halvek://app-open#id_token=t"},
       true,
       0,
       {"forwarding halvek://app-open (Google sign-in) callback to running instance: halvek://app-open#id_token=***",
        kNoRelay}},
      {"reset link while another instance runs",
       {"halvek://app-open?oid%3D5%26resetPassCode%3D9"},
       true,
       0,
       {kDuplicate,
        "forwarding halvek://app-open (reset-password) callback to running instance: "
        "halvek://app-open?oid=***&resetPassCode=***",
        kNoRelay}},
      {"google result with an encoded separator inside its token",
       {"halvek://app-open#access_token=abc%26def%20ghi&state=s3"},
       true,
       0,
       {"forwarding halvek://app-open (Google sign-in) callback to running instance: "
        "halvek://app-open#access_token=***&state=s3",
        kNoRelay}},
      {"reset link with an encoded line feed stays on its line",
       {"halvek://app-open?oid=1&resetPassCode=x%0A2026-01-01T00:00:00  forged&next=%0Aa"},
       true,
       0,
       {kDuplicate,
        "forwarding halvek://app-open (reset-password) callback to running instance: "
        "halvek://app-open?oid=***&resetPassCode=***&next=\\x0aa",
        kNoRelay}},
      {"plain duplicate launch", {}, true, 0, {kDuplicate}},
      {"apply-update while another instance runs",
       {"--apply-update", "/tmp/x.tar.gz", "signinwithapple://callback?state=3"},
       true,
       1,
       {std::string("--apply-update refused: ") + kAlreadyRunning},
       std::string(kAlreadyRunning) + "\n"},
      {"apply-update of a missing file",
       {"--apply-update", "/nonexistent/tyndle-update.tar.gz"},
       false,
       1,
       {"--apply-update FAILED: UpdateError('Update file not found: /nonexistent/tyndle-update.tar.gz')"},
       "Update failed: Update file not found: /nonexistent/tyndle-update.tar.gz\n"},
      {"apply-update of a missing relative path names it absolute",
       {"--apply-update", "no-such-update.tar.gz"},
       false,
       1,
       {"--apply-update FAILED: UpdateError('Update file not found: " + working_folder() + "/no-such-update.tar.gz')"},
       "Update failed: Update file not found: " + working_folder() + "/no-such-update.tar.gz\n"},
      {"apply-update of a file with another suffix",
       {"--apply-update", TYNDLE_FIXTURES "/../test_startup.cpp"},
       false,
       1,
       {"--apply-update FAILED: UpdateError('test_startup.cpp is not a Linux update (expected a .tar.gz file)')"},
       "Update failed: test_startup.cpp is not a Linux update (expected a .tar.gz file)\n"},
      {"apply-update as the last argument is a normal launch", {"--apply-update"}, true, 0, {kDuplicate}},
      {"apply-update joined with = is not recognised", {"--apply-update=/tmp/x.tar.gz"}, true, 0, {kDuplicate}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir home;
    std::optional<tyndle::test::LockPortHolder> lock;
    if (c.hold_lock) {
      lock.emplace();
      ASSERT_TRUE(lock->held());
    }
    const Launch l = launch(home, c.args);
    EXPECT_EQ(l.status, c.status) << l.err;
    ASSERT_FALSE(l.lines.empty());
    EXPECT_EQ(l.lines[0].rfind("start argv=['" TYNDLE_BIN "'", 0), 0u) << l.lines[0];
    EXPECT_EQ(std::vector<std::string>(l.lines.begin() + 1, l.lines.end()), c.lines);
    if (!c.err.empty()) {
      EXPECT_EQ(l.err, c.err);
    }
    // None of these launches starts the relay.
    EXPECT_FALSE(tyndle::test::exists(home / ".tyndle/apple_callback.port"));
  }
}

TEST(Startup, StartLineMasksEveryCallbackValueAsWritten) {
  const struct {
    std::string arg, shown;
  } cases[] = {
      // Encoded one level deeper: no raw "=", so the whole query is a value.
      {"halvek://app-open?oid%253D1%2526resetPassCode%253D2", "'halvek://app-open?***'"},
      // Encoded separators inside a secret must not split it.
      {"signinwithapple://cb?code=abc%26def%20ghi&id_token=tok%23frag%27q",
       "'signinwithapple://cb?code=***&id_token=***'"},
      {"SignInWithApple://cb?state=s#code=c&bare&&x=", "'SignInWithApple://cb?state=***#code=***&***&&x=***'"},
      {"HALVEK://app-open?password=x%0A2026-01-01T00:00:00  injected line", "'HALVEK://app-open?password=***'"},
      {"halvek:open#frag?not=query", "'halvek:open#frag?not=***'"},
      {"halvek://app-open", "'halvek://app-open'"},
      // Other arguments are shown as given, redacted.
      {"--flag", "'--flag'"},
      {"{'password': \"hunter2\"}", "'{\\'password\\': \"***\"}'"},
      {"https://example.com/?code=1", "'https://example.com/?code=***'"},
      // Quoting doubles the backslash of an escaped quote inside a value; the
      // value must still be masked whole.
      {R"({"password": "ab\"SECRETTAIL12345"})", R"('{"password": "***"}')"},
      {R"({'otp': 'a\'SECRETTAIL67890'})", R"("{'otp': '***'}")"},
      {R"(x {\"code\": \"pw\\\"SECRETTAIL\"})", R"('x {\\"code\\": \\"***\\"}')"},
      // The path of a callback URL too is redacted before it is quoted.
      {R"(halvek://x/{"password":"a\"QSECRET4"}?q=1)", R"('halvek://x/{"password":"***"}?q=***')"},
      {R"(halvek://x/{\"otp\":\"a\\\"QSECRET5\"}#s=1)", R"('halvek://x/{\\"otp\\":\\"***\\"}#s=***')"},
  };
  for (const auto& c : cases) {
    const std::string line = start_line({"prog", c.arg});
    EXPECT_EQ(line.substr(0, line.find(" runtime=")), "start argv=['prog', " + c.shown + "]") << c.arg;
  }
}

// The leaks of the start line, end to end: nothing of a secret and no
// forged line reaches the log.
TEST(Startup, StartLineLeaksNothing) {
  TempDir home;
  tyndle::test::LockPortHolder lock;
  ASSERT_TRUE(lock.held());
  const Launch l = launch(home, {"SIGNINWITHAPPLE://cb?code=abc%26def%20ghi&id_token=tok%23frag%27q",
                                 "halvek://APP-OPEN?password=x%0A2026-01-01T00:00:00  injected line",
                                 "{'password': \"hunter2\"}", "--flag", R"({"otp": "a\"SECRETTAIL"})"});
  ASSERT_FALSE(l.lines.empty());
  EXPECT_NE(l.lines[0].find("['" TYNDLE_BIN "', 'SIGNINWITHAPPLE://cb?code=***&id_token=***', "
                            "'halvek://APP-OPEN?password=***', '{\\'password\\': \"***\"}', '--flag', "
                            "'{\"otp\": \"***\"}']"),
            std::string::npos)
      << l.lines[0];
  EXPECT_NE(l.lines[0].find(" platform=Linux-"), std::string::npos);
  EXPECT_NE(l.lines[0].find(" packaged=False"), std::string::npos);
  const std::string text = tyndle::test::read_text(home / ".tyndle/startup.log");
  for (const char* secret : {"def", "ghi", "frag", "hunter2", "injected", "SECRETTAIL"})
    EXPECT_EQ(text.find(secret), std::string::npos) << secret << "\n" << text;
  EXPECT_EQ(text.find("\n2026-01-01T00:00:00"), std::string::npos) << text;
}

// A FIFO where the log should be never holds up a start, such as the
// short-lived forwarder that the browser starts for a callback.
TEST(Startup, AFifoInTheLogsPlaceHoldsUpNoStart) {
  TempDir home;
  tyndle::test::make_dirs(home / ".tyndle");
  tyndle::test::make_fifo(home / ".tyndle/startup.log");
  const auto r = tyndle::test::run({TYNDLE_BIN, "signinwithapple://cb?code=x"},
                                   {{"HOME", home.path()}, {"TYNDLE_ENV", ""}}, 20000);
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  struct stat st {};
  ASSERT_EQ(::lstat((home / ".tyndle/startup.log").c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
}

// Without a display, every step up to the first window runs and logs in
// order before start-up fails.
TEST(Startup, WithoutADisplayEveryStepBeforeTheWindowIsLogged) {
  TempDir home;
  const Launch l = launch(home, {}, {{"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""}});
  EXPECT_EQ(l.status, 1) << l.err;
  const std::vector<std::string> in_order = {
      "start argv=",
      "mime types before pin: ",
      "[oauth_bridge] callback relay listening on 127.0.0.1:",
      "ui bundle: ",
      "[updater] ",
      "STARTUP FAILED:\nStartup trace (most recent step last):\n  in startup step 13 (main window and event loop)\n",
  };
  ASSERT_EQ(l.lines.size(), in_order.size()) << ::testing::PrintToString(l.lines);
  for (size_t i = 0; i < in_order.size(); ++i) EXPECT_EQ(l.lines[i].rfind(in_order[i], 0), 0u) << l.lines[i];
  EXPECT_NE(l.lines.back().find("cannot open the display"), std::string::npos) << l.lines.back();
  EXPECT_TRUE(tyndle::test::exists(home / ".tyndle/apple_callback.port"));
  EXPECT_NE(l.err.find("cannot open the display"), std::string::npos) << l.err;
}

// A reset link that starts the program is pre-delivered; the delivered line,
// in the log and on standard output, shows its secrets masked as written,
// whatever separator is encoded inside them.
TEST(Startup, PreDeliveredResetLinkShowsNoPieceOfASecret) {
  for (const char* separator : {"%26", "%2526", "%27", "%22", "%20", "%23", "%252526"}) {
    SCOPED_TRACE(separator);
    TempDir home;
    const Launch l =
        launch(home, {std::string("halvek://app-open?oid=OID9&resetPassCode=ab") + separator + "QSECRET123"},
               {{"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""}});
    EXPECT_EQ(l.status, 1) << l.err;  // no display: start-up ends at the window
    const std::string line =
        "[oauth_bridge] delivered reset-password callback: 'halvek://app-open?oid=***&resetPassCode=***'";
    EXPECT_NE(std::find(l.lines.begin(), l.lines.end(), line), l.lines.end()) << ::testing::PrintToString(l.lines);
    EXPECT_NE(l.out.find(line + "\n"), std::string::npos) << l.out;
    const std::string text = tyndle::test::read_text(home / ".tyndle/startup.log");
    EXPECT_EQ(text.find("QSECRET"), std::string::npos) << text;
    EXPECT_EQ(l.out.find("QSECRET"), std::string::npos) << l.out;
  }
}

// An installed program trusts only the bundle in its own folder. Without it,
// the copy that the build staged (which exists here) must not stand in.
// A FIFO, a device or a folder in its place ends the start at once too: the
// bundle is never waited on or read without end.
TEST(Startup, MissingOrUnusableCaBundleEndsBeforeAnythingIsLogged) {
  const struct {
    const char* name;
    std::function<void(const std::string& path)> make;  // none: missing
  } cases[] = {
      {"not a certificate", [](const std::string& path) { tyndle::test::write_text(path, "not a certificate\n"); }},
      {"missing", nullptr},
      {"a FIFO that nobody writes", [](const std::string& path) { tyndle::test::make_fifo(path); }},
      {"a link to a device", [](const std::string& path) { tyndle::test::make_link("/dev/zero", path); }},
      {"a folder", [](const std::string& path) { tyndle::test::make_dirs(path); }},
  };
  ASSERT_TRUE(tyndle::test::exists(tyndle::test::staged_ca_bundle()));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir install, home;
    std::filesystem::copy_file(TYNDLE_BIN, install / "Tyndle");
    if (c.make) {
      tyndle::test::make_dirs(install / "certs");
      c.make(install / "certs/cacert.pem");
    }
    // Without a display a start that went on would end at its window.
    const auto r = tyndle::test::run({install / "Tyndle"},
                                     {{"HOME", home.path()}, {"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""}}, 10000);
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.err.find("cannot load the CA bundle"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(tyndle::test::real_path(install / "certs") + "/cacert.pem"), std::string::npos) << r.err;
    EXPECT_FALSE(tyndle::test::exists(home / ".tyndle/startup.log"));
  }
}

TEST(Startup, ArgumentParsing) {
  const std::vector<std::string> args = {"prog", "x", "--apply-update", "a.tar.gz", "--apply-update", "b"};
  EXPECT_EQ(pending_apply_update_path(args), "a.tar.gz");
  EXPECT_EQ(pending_apply_update_path({"prog", "--apply-update"}), std::nullopt);
  EXPECT_EQ(pending_apple_callback_url({"prog", "signinwithapple://a%20b", "signinwithapple://c"}),
            "signinwithapple://a%20b");
  EXPECT_EQ(pending_reset_password_url({"prog", "halvek://app-open?oid%3D1"}),
            (AppOpenArgument{"halvek://app-open?oid%3D1", "halvek://app-open?oid=1"}));
  EXPECT_EQ(pending_google_callback_url({"prog", "halvek://app-open?oid%3D1"}), std::nullopt);
  EXPECT_EQ(pending_google_callback_url({"prog", "x-halvek://app-open#a=1"}), std::nullopt);
  EXPECT_EQ(mime_pin_line("text/plain", std::nullopt),
            "mime types before pin: {'.js': 'text/plain', '.css': None} (pinned .js=text/javascript .css=text/css)");
  EXPECT_EQ(list_repr({"a", "it's", "b\\c"}), R"(['a', "it's", 'b\\c'])");
}

}  // namespace
