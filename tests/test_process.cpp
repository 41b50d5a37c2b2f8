#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <sstream>

#include "platform/process.h"
#include "support/test_util.h"

using namespace tyndle;

namespace {

TEST(Process, OutputStatusAndInput) {
  RunOptions opts;
  opts.stdin_data = "hello";
  opts.env_overrides = {{"TYNDLE_X", "42"}};
  auto r = run_process({"/bin/sh", "-c", "cat; echo \" $TYNDLE_X\"; echo err >&2; exit 3"}, opts);
  EXPECT_TRUE(r.started);
  EXPECT_EQ(r.out, "hello 42\n");
  EXPECT_EQ(r.err, "err\n");
  EXPECT_EQ(r.exit_code, 3);
}

TEST(Process, OutputCanGoToOurOwnStreams) {
  tyndle::test::TempDir dir;
  const std::string out = dir / "stdout";
  const int saved = ::dup(1);
  const int file = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(file, 0);
  ::fflush(stdout);
  ::dup2(file, 1);
  RunOptions opts;
  opts.inherit_output = true;
  opts.timeout = std::chrono::milliseconds(10000);
  auto r = run_process({"/bin/sh", "-c", "echo shown; exit 4"}, opts);
  ::dup2(saved, 1);
  ::close(saved);
  ::close(file);
  EXPECT_EQ(r.exit_code, 4);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(tyndle::test::read_text(out), "shown\n");

  // A late command goes with what it started: the shell's sleep would
  // otherwise hold our output open for half a minute.
  const std::string pid_file = dir / "grandchild";
  opts.timeout = std::chrono::milliseconds(500);
  r = run_process({"/bin/sh", "-c", "sleep 30 & echo $! > " + pid_file + "; wait"}, opts);
  EXPECT_TRUE(r.timed_out);
  std::string pid = tyndle::test::read_text(pid_file);
  pid.erase(pid.find_last_not_of('\n') + 1);
  const std::string stat_path = "/proc/" + pid + "/stat";
  bool gone = false;
  for (int i = 0; i < 500 && !gone; ++i) {
    std::string stat = "Z";
    try {
      stat = tyndle::test::read_text(stat_path);
    } catch (const std::exception&) {
      stat.clear();
    }
    // Killed: gone, or a zombie waiting for its new parent.
    gone = stat.empty() || stat.find(") Z ") != std::string::npos;
    if (!gone) ::usleep(10000);
  }
  EXPECT_TRUE(gone);
}

TEST(Process, LateChildIsKilledAndReaped) {
  RunOptions opts;
  opts.timeout = std::chrono::milliseconds(300);
  const auto start = std::chrono::steady_clock::now();
  // The grandchild keeps the output open; the limit must still hold.
  auto r = run_process({"/bin/sh", "-c", "sleep 30"}, opts);
  EXPECT_TRUE(r.timed_out);
  EXPECT_EQ(r.term_signal, 9);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

TEST(Process, MissingProgram) {
  auto r = run_process({"/nonexistent/tyndle-no-such-program"});
  EXPECT_FALSE(r.started);
  EXPECT_NE(r.start_errno, 0);
}

TEST(Process, DetachedChildOutlivesTheCall) {
  tyndle::test::TempDir dir;
  const std::string marker = dir / "done";
  const int pid = start_detached({"/bin/sh", "-c", "sleep 0.2; echo ok > \"$1\"", "sh", marker});
  ASSERT_GT(pid, 0);
  for (int i = 0; i < 100 && !tyndle::test::exists(marker); ++i) ::usleep(50000);
  EXPECT_TRUE(tyndle::test::exists(marker));
}

TEST(Process, DetachedChildSharesOnlyTheStandardStreamsInItsOwnSession) {
  tyndle::test::TempDir dir;
  const std::string out = dir / "stdout", fds = dir / "fds", stat = dir / "stat";
  // A descriptor opened without close-on-exec, as a careless library would,
  // and our standard output pointed at a file for the call.
  const int stray = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(stray, 0);
  const int saved = ::dup(1);
  const int file = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(file, 0);
  ::fflush(stdout);
  ::dup2(file, 1);
  DetachOptions options;
  options.inherit_standard_streams = true;
  const int pid = start_detached(
      {"/bin/sh", "-c",
       "p=$$; (ls -l /proc/$p/fd > \"$1\"); cat /proc/$$/stat > \"$2.tmp\"; mv \"$2.tmp\" \"$2\"; echo hello", "sh",
       fds, stat},
      options);
  ::dup2(saved, 1);
  ::close(saved);
  ::close(file);
  ::close(stray);
  ASSERT_GT(pid, 0);
  for (int i = 0; i < 100 && tyndle::test::read_text(out).empty(); ++i) ::usleep(50000);
  EXPECT_EQ(tyndle::test::read_text(out), "hello\n");
  const std::string listing = tyndle::test::read_text(fds);
  EXPECT_NE(listing.find(" 1 -> " + out + "\n"), std::string::npos) << listing;
  EXPECT_EQ(listing.find("-> " + dir.path() + "\n"), std::string::npos) << listing;
  // Fields 5 to 7 of /proc/<pid>/stat: process group, session, terminal.
  // The shell is in a session (and group) that is not ours, without a
  // controlling terminal.
  const std::string s = tyndle::test::read_text(stat);
  std::istringstream fields(s.substr(s.rfind(')') + 2));
  long long ppid = 0, pgrp = 0, session = 0, tty = -1;
  std::string state;
  fields >> state >> ppid >> pgrp >> session >> tty;
  EXPECT_NE(session, static_cast<long long>(::getsid(0)));
  EXPECT_NE(pgrp, static_cast<long long>(::getpgrp()));
  EXPECT_EQ(session, pgrp);
  EXPECT_EQ(tty, 0);
}

TEST(Process, DetachedStartOfAMissingProgramFails) {
  errno = 0;
  EXPECT_EQ(start_detached({"/nonexistent/tyndle-no-such-program"}), -1);
  EXPECT_EQ(errno, ENOENT);
}

}  // namespace
