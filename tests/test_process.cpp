#include <gtest/gtest.h>

#include <chrono>

#include "platform/process.h"
#include "support/test_util.h"

namespace p = tyndle::platform;

namespace {

TEST(Process, OutputStatusAndInput) {
  p::RunOptions opts;
  opts.stdin_data = "hello";
  opts.env_overrides = {{"TYNDLE_X", "42"}};
  auto r = p::run_process({"/bin/sh", "-c", "cat; echo \" $TYNDLE_X\"; echo err >&2; exit 3"}, opts);
  EXPECT_TRUE(r.started);
  EXPECT_EQ(r.out, "hello 42\n");
  EXPECT_EQ(r.err, "err\n");
  EXPECT_EQ(r.exit_code, 3);
}

TEST(Process, LateChildIsKilledAndReaped) {
  p::RunOptions opts;
  opts.timeout = std::chrono::milliseconds(300);
  const auto start = std::chrono::steady_clock::now();
  // The grandchild keeps the output open; the limit must still hold.
  auto r = p::run_process({"/bin/sh", "-c", "sleep 30"}, opts);
  EXPECT_TRUE(r.timed_out);
  EXPECT_EQ(r.term_signal, 9);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

TEST(Process, MissingProgram) {
  auto r = p::run_process({"/nonexistent/tyndle-no-such-program"});
  EXPECT_FALSE(r.started);
  EXPECT_NE(r.start_errno, 0);
}

TEST(Process, DetachedChildOutlivesTheCall) {
  tyndle::test::TempDir dir;
  const std::string marker = dir / "done";
  const int pid = p::start_detached({"/bin/sh", "-c", "sleep 0.2; echo ok > \"$1\"", "sh", marker});
  ASSERT_GT(pid, 0);
  for (int i = 0; i < 100 && !tyndle::test::exists(marker); ++i) ::usleep(50000);
  EXPECT_TRUE(tyndle::test::exists(marker));
}

}  // namespace
