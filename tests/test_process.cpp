#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <sstream>
#include <thread>

#include "platform/process.h"
#include "support/fs_fixtures.h"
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
    const std::string stat = tyndle::test::read_proc_text(stat_path).value_or("");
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

// The relaunch of an update: started by a thread of a process that then
// ends, it runs only after the whole process has gone and the kernel has
// released what the process held (here a lock the program tries to take).
TEST(Process, DetachedChildCanWaitForThisProcessToEnd) {
  tyndle::test::TempDir dir;
  const std::string out = dir / "out", lock = dir / "lock";
  const pid_t process = ::fork();
  ASSERT_GE(process, 0);
  if (process == 0) {
    const int held = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (held < 0 || ::flock(held, LOCK_EX) != 0) ::_exit(2);
    std::thread([&] {
      DetachOptions options;
      options.after_this_process_ends = true;
      const int pid =
          start_detached({"/bin/sh", "-c", "if flock -n \"$1\" true; then echo program; else echo locked; fi >> \"$2\"",
                          "sh", lock, out},
                         options);
      ::usleep(300000);
      tyndle::test::write_text(out, pid > 0 ? "ending\n" : "no start\n");
      ::_exit(0);
    }).detach();
    ::pause();
  }
  int status = 0;
  ASSERT_EQ(::waitpid(process, &status, 0), process);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  for (int i = 0; i < 100 && tyndle::test::read_text(out).find("\n", 7) == std::string::npos; ++i) ::usleep(50000);
  EXPECT_EQ(tyndle::test::read_text(out), "ending\nprogram\n");
}

TEST(Process, ChildWithOurDescriptorsAsItsStreams) {
  tyndle::test::TempDir dir;
  const std::string out = dir / "out";
  const int file = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(file, 0);
  // Output and error into the file; input from /dev/null reads as empty.
  int pid = start_child({"/bin/sh", "-c", "cat; echo out; echo err >&2; exit 3"}, {-1, file, file});
  ASSERT_GT(pid, 0);
  RunResult r = finish_child(pid);
  EXPECT_EQ(r.exit_code, 3);
  EXPECT_EQ(tyndle::test::read_text(out), "out\nerr\n");
  // Killed with what it started.
  pid = start_child({"/bin/sh", "-c", "sleep 30 & wait"}, {});
  ASSERT_GT(pid, 0);
  const auto start = std::chrono::steady_clock::now();
  r = finish_child(pid, true);
  EXPECT_EQ(r.term_signal, SIGKILL);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  ::close(file);
  errno = 0;
  EXPECT_EQ(start_child({"/nonexistent/tyndle-no-such-program"}, {}), -1);
  EXPECT_EQ(errno, ENOENT);
}

// A launch that hands over to another program keeps its process and its
// standard streams, and nothing else of its own.
TEST(Process, ReplacingThisProcessKeepsOnlyTheStandardStreams) {
  tyndle::test::TempDir dir;
  const std::string out = dir / "out";
  const int status = tyndle::test::in_child([&] {
    const int file = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ::dup2(file, 1);
    // Opened without close-on-exec, as a careless library would.
    const int stray = ::open("/dev/null", O_RDONLY);
    ::dup2(stray, 7);
    replace_process({"/nonexistent/tyndle-no-such-program"});
    if (errno != ENOENT) ::_exit(4);
    replace_process({"/bin/sh", "-c", "test -e /proc/$$/fd/7 && echo leaked || echo clean"});
    ::_exit(5);
  });
  EXPECT_EQ(status, 0);
  const std::string text = tyndle::test::read_text(out);
  EXPECT_EQ(text.substr(0, 6), "clean\n") << text;
}

TEST(Process, DetachedStartOfAMissingProgramFails) {
  errno = 0;
  EXPECT_EQ(start_detached({"/nonexistent/tyndle-no-such-program"}), -1);
  EXPECT_EQ(errno, ENOENT);
}

}  // namespace
