// Real launches of the program under Xvfb: the window opens on the installed
// page, and the failures of the guarded steps end in "STARTUP FAILED:".
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "support/skip_or_fail.h"
#include "support/test_util.h"

using tyndle::test::TempDir;
namespace fs = std::filesystem;

using tyndle::test::have_display;
using tyndle::test::wait_for;

namespace {

// Returns the whole startup log under the test's home, or an empty string while the program has
// not made it yet, so a test can call this at any moment and print it on failure.
std::string read_log(const TempDir& home) {
  const std::string path = home / ".tyndle/startup.log";
  return tyndle::test::exists(path) ? tyndle::test::read_text(path) : std::string();
}

// Starts the program in the background; the test ends it.
class Running {
 public:
  // Forks; the child sets each given variable (HOME is always replaced by the test's folder),
  // sends its standard output to /dev/null while standard error still reaches the test's output,
  // and runs `bin` with no arguments. The parent only keeps the pid. The child calls _exit(127) if
  // the program cannot be started, so it never goes on to run the test binary's own code.
  Running(const std::string& bin, const TempDir& home, std::map<std::string, std::string> env = {}) {
    env["HOME"] = home.path();
    pid_ = ::fork();
    if (pid_ == 0) {
      // The third argument 1 overwrites a value the child inherited from the test process.
      for (const auto& [k, v] : env) ::setenv(k.c_str(), v.c_str(), 1);
      const int devnull = ::open("/dev/null", O_WRONLY);
      ::dup2(devnull, 1);
      ::execl(bin.c_str(), bin.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
  }
  // Kills and reaps the program so that no window or process outlives its test; skipped once
  // wait_for has already reaped it (pid_ is then -1) or when the fork failed.
  ~Running() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  // Waits until the log holds `text` or the process ends.
  bool wait_for(const TempDir& home, const std::string& text, int seconds = 30) {
    // Polls every 100 ms, so the default 30 seconds is 300 reads of the log.
    for (int i = 0; i < seconds * 10; ++i) {
      if (read_log(home).find(text) != std::string::npos) return true;
      // WNOHANG reaps the program only if it has ended. The log is read once more because the line
      // may have been written just before the exit, and pid_ becomes -1 so the destructor does not
      // signal a pid the system may reuse.
      if (::waitpid(pid_, &status_, WNOHANG) == pid_) {
        pid_ = -1;
        return read_log(home).find(text) != std::string::npos;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }

 private:
  // The child's pid while it may still run; -1 once reaped or if the fork failed.
  pid_t pid_ = -1;
  int status_ = 0;
};

TEST(StartupWindow, RealLaunchOpensTheWindowOnTheEntryPage) {
  if (!have_display()) TYNDLE_SKIP_OR_FAIL("needs an X display (run under xvfb-run)");
  TempDir home;
  // TYNDLE_ENV=stage is what puts the STAGE suffix into the window title checked below.
  Running app(TYNDLE_BIN, home, {{"TYNDLE_ENV", "stage"}});
  ASSERT_TRUE(app.wait_for(home, "page loaded: http://127.0.0.1:")) << read_log(home);
  const std::string log = read_log(home);
  const std::vector<std::string> in_order = {
      "  start argv=",
      "  mime types before pin: {'.js': ",
      "  [oauth_bridge] callback relay listening on 127.0.0.1:",
      "  ui bundle: " TYNDLE_SOURCE_ROOT "/ui/dist/index.html exists=True\n",
      "  [updater] ",
      "  window created; starting event loop\n",
      "  page loaded: http://127.0.0.1:",
  };
  // Each search starts where the previous piece was found, so the pieces must appear in the listed
  // order.
  size_t pos = 0;
  for (const auto& piece : in_order) {
    const size_t found = log.find(piece, pos);
    ASSERT_NE(found, std::string::npos) << piece << "\n" << log;
    pos = found;
  }
  // The title carries the version from the project file and the environment.
  const auto tree = tyndle::test::run({"xwininfo", "-root", "-tree"});
  EXPECT_NE(tree.out.find("\"Halvek Desktop "), std::string::npos) << tree.out;
  EXPECT_NE(tree.out.find(" \xE2\x80\x94 STAGE\""), std::string::npos) << tree.out;
  // A screenshot of just this window (other tests may have windows open).
  const size_t title = tree.out.find("\"Halvek Desktop ");
  if (title != std::string::npos) {
    // Window lines from xwininfo start with the window id, so the id is taken from the start of
    // the title's line; if there is no earlier newline, rfind gives npos and adding 1 wraps to 0,
    // the start of the output.
    const size_t line = tree.out.rfind('\n', title) + 1;
    const std::string id = tree.out.substr(line, title - line);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    // The id is cut from its "0x" to the next blank; import then saves that window alone to the
    // test output folder.
    const auto shot =
        tyndle::test::run({"import", "-window", id.substr(id.find("0x"), id.find(' ', id.find("0x")) - id.find("0x")),
                           std::string(TYNDLE_TEST_OUTPUT) + "/startup_window.png"});
    EXPECT_EQ(shot.exit_code, 0) << shot.err;
  }
}

TEST(StartupWindow, MissingEntryPageStillOpensTheWindow) {
  if (!have_display()) TYNDLE_SKIP_OR_FAIL("needs an X display (run under xvfb-run)");
  TempDir install, home;
  // An installed program without its web bundle.
  fs::copy_file(TYNDLE_BIN, install / "Tyndle");
  tyndle::test::make_dirs(install / "certs");
  fs::copy_file(tyndle::test::staged_ca_bundle(), install / "certs/cacert.pem");
  // A VERSION holding only blanks and a newline is read as no version at all.
  tyndle::test::write_text(install / "VERSION", "  \n");
  Running app(install / "Tyndle", home);
  // Only "page loaded: " is awaited, because the loaded address is not the local server's here.
  ASSERT_TRUE(app.wait_for(home, "page loaded: ")) << read_log(home);
  const std::string log = read_log(home);
  EXPECT_NE(log.find("  ui bundle: " + install.path() + "/ui/dist/index.html exists=False\n"), std::string::npos)
      << log;
  // An empty VERSION file skips the update check.
  EXPECT_NE(log.find("  no bundled VERSION file \xE2\x80\x94 skipping update check\n"), std::string::npos) << log;
  EXPECT_NE(log.find(" packaged=True\n"), std::string::npos) << log;
}

// Each case breaks one guarded startup step and expects exit status 1, a "STARTUP FAILED:" block
// in the log followed by the error, the same error on standard error, and no window.
TEST(StartupWindow, GuardedFailuresEndWithStatusOne) {
  struct {
    const char* name;
    bool block_relay;
    bool display;
    const char* error;
  } cases[] = {
      {"relay port file cannot be written", true, true, "OSError: "},
      {"no display", false, false, "cannot open the display"},
  };
  bool left_out = false;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Only the case that needs a display is passed over without one; the rest still run, and the
    // skip or failure is reported once at the end.
    if (c.display && !have_display()) {
      left_out = true;  // the other cases still run
      continue;
    }
    TempDir home;
    // A folder sitting where the relay's port file goes makes writing that file fail with an
    // OSError.
    if (c.block_relay) tyndle::test::make_dirs(home / ".tyndle/apple_callback.port");
    std::map<std::string, std::string> env = {{"HOME", home.path()}};
    if (!c.display) {
      // Empty DISPLAY and WAYLAND_DISPLAY leave the program no display to open.
      env["DISPLAY"] = "";
      env["WAYLAND_DISPLAY"] = "";
    }
    const auto r = tyndle::test::run({TYNDLE_BIN}, env);
    EXPECT_EQ(r.exit_code, 1) << r.err;
    const std::string log = read_log(home);
    const size_t failed = log.find("  STARTUP FAILED:\n");
    ASSERT_NE(failed, std::string::npos) << log;
    // The error is searched for after the failure marker, so an earlier mention of it does not
    // count.
    EXPECT_NE(log.find(c.error, failed), std::string::npos) << log;
    EXPECT_NE(r.err.find(c.error), std::string::npos) << r.err;
    EXPECT_EQ(log.find("window created"), std::string::npos);
  }
  if (left_out) TYNDLE_SKIP_OR_FAIL("a case needs an X display (run under xvfb-run)");
}

}  // namespace
