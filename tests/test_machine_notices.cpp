// A test program says what the machine lacks where a reader of its failures
// looks: run in a network namespace whose loopback interface is down, it
// names the cause at its start and beside each failed test.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "support/machine_notices.h"
#include "support/skip_or_fail.h"
#include "support/test_util.h"

namespace {

// The reason in parentheses is the kernel's: "connect: Network is
// unreachable" where the namespace's lo is down.
const std::string kNotice = "[ NOTICE   ] this machine has no loopback interface (";
const std::string kNoticeEnd =
    "): the tests that use 127.0.0.1 fail without it; bring it up with `ip link set lo up`\n";

std::string self() {
  char path[4096];
  const ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
  return n > 0 ? std::string(path, static_cast<std::size_t>(n)) : std::string();
}

// Run only by the test below, in a namespace of its own: one test that
// passes without loopback and one that fails.
TEST(MachineNotices, DISABLED_NeedsNothing) {}
TEST(MachineNotices, DISABLED_NeedsLoopback) { EXPECT_EQ(tyndle::test::loopback_missing(), std::nullopt); }

TEST(MachineNotices, WithoutLoopbackTheProgramSaysSoAtItsStartAndBesideEachFailure) {
  if (::geteuid() != 0) TYNDLE_SKIP_OR_FAIL("needs root, for a network namespace of its own");
  const std::vector<std::string> run_here = {self(), "--gtest_filter=MachineNotices.DISABLED_*",
                                             "--gtest_also_run_disabled_tests"};
  std::vector<std::string> down = {"unshare", "-n"};
  down.insert(down.end(), run_here.begin(), run_here.end());
  const auto without = tyndle::test::run(down);
  ASSERT_TRUE(without.started);
  EXPECT_EQ(without.exit_code, 1) << without.out << without.err;
  // Once at the start, once after the one failure: the passing test has none.
  EXPECT_EQ(tyndle::test::count_of(without.out, kNotice), 2u) << without.out;
  EXPECT_EQ(tyndle::test::count_of(without.out, kNoticeEnd), 2u) << without.out;
  EXPECT_LT(without.out.find(kNotice), without.out.find("[ RUN      ]"));

  std::vector<std::string> up = {"unshare", "-n", "sh", "-c", "ip link set lo up && exec \"$@\"", "sh"};
  up.insert(up.end(), run_here.begin(), run_here.end());
  const auto with = tyndle::test::run(up);
  EXPECT_EQ(with.exit_code, 0) << with.out << with.err;
  EXPECT_EQ(with.out.find("NOTICE"), std::string::npos) << with.out;
}

}  // namespace
