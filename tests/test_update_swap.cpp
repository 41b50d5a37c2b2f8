// The swap's folders beside an installation: which program took the place
// of one that a swap moved away, and which leftovers a start removes.
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <set>

#include "support/fs_fixtures.h"
#include "support/skip_or_fail.h"
#include "support/test_util.h"
#include "update/update_swap.h"

using namespace tyndle;
using tyndle::test::TempDir;

namespace {

std::vector<std::string> listing(const std::string& dir) {
  auto names = tyndle::test::entry_names(dir);
  std::sort(names.begin(), names.end());
  return names;
}

TEST(UpdateSwap, ReplacementOfAProgramThatASwapMovedAway) {
  const struct {
    const char* executable;
    std::optional<std::string> replacement;
  } cases[] = {
      {"/opt/halvek-update-Ab12Cd/Tyndle/Tyndle", "/opt/Tyndle/Tyndle"},
      {"/opt/halvek-update-Ab12Cd/Tyndle/Tyndle (deleted)", "/opt/Tyndle/Tyndle"},
      {"/home/u/apps/.halvek-old-zz99ZZ/My Tyndle/Tyndle", "/home/u/apps/My Tyndle/Tyndle"},
      {"/opt/Tyndle/Tyndle", std::nullopt},
      {"/opt/Tyndle/Tyndle (deleted)", std::nullopt},
      {"/opt/halvek-update-Ab12C/Tyndle/Tyndle", std::nullopt},
      {"/opt/halvek-update-Ab12Cd7/Tyndle/Tyndle", std::nullopt},
      {"/opt/halvek-update-Ab-2Cd/Tyndle/Tyndle", std::nullopt},
      {"/halvek-update-Ab12Cd/Tyndle", std::nullopt},
      {"halvek-update-Ab12Cd/Tyndle/Tyndle", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(replacement_of(c.executable), c.replacement) << c.executable;
}

// Only folders of a swap whose lock is free go: a swap that runs keeps its
// folder, and nothing else beside the installation is touched.
TEST(UpdateSwap, LeftoversOfSwapsThatNoLongerRunAreRemoved) {
  TempDir dir;
  const std::string parent = tyndle::test::real_path(dir.path());
  tyndle::test::make_dirs(parent + "/Tyndle");
  tyndle::test::make_dirs(parent + "/halvek-update-aaaaaa/Tyndle/ui");
  tyndle::test::write_text(parent + "/halvek-update-aaaaaa/Tyndle/ui/index.html", "old");
  tyndle::test::make_dirs(parent + "/.halvek-old-bbbbbb");
  tyndle::test::make_dirs(parent + "/halvek-update-toolong");
  tyndle::test::make_dirs(parent + "/halvek-update-notes");
  tyndle::test::write_text(parent + "/halvek-update-ffffff", "a file");
  tyndle::test::make_dirs(parent + "/elsewhere");
  tyndle::test::make_link(parent + "/elsewhere", parent + "/halvek-update-llllll");
  const SwapFolder running(parent, kUpdateFolderPrefix);
  tyndle::test::write_text(running.path() + "/in-use", "x");

  const auto removed = remove_swap_leftovers(parent);
  EXPECT_EQ(std::set<std::string>(removed.begin(), removed.end()),
            (std::set<std::string>{parent + "/halvek-update-aaaaaa", parent + "/.halvek-old-bbbbbb"}));
  const std::string running_name = running.path().substr(parent.size() + 1);
  std::vector<std::string> want = {"Tyndle",
                                   "elsewhere",
                                   "halvek-update-ffffff",
                                   "halvek-update-llllll",
                                   "halvek-update-notes",
                                   "halvek-update-toolong",
                                   running_name};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(listing(parent), want);
  EXPECT_TRUE(tyndle::test::exists(running.path() + "/in-use"));
}

// A folder of another user (a shared parent folder) is never removed.
TEST(UpdateSwap, LeftoversOfAnotherUserStay) {
  if (::geteuid() != 0) TYNDLE_SKIP_OR_FAIL("needs root to give a folder to another user");
  TempDir dir;
  const std::string parent = tyndle::test::real_path(dir.path());
  tyndle::test::make_dirs(parent + "/halvek-update-cccccc");
  ASSERT_EQ(::chown((parent + "/halvek-update-cccccc").c_str(), 65534, 65534), 0);
  EXPECT_TRUE(remove_swap_leftovers(parent).empty());
  EXPECT_EQ(listing(parent), std::vector<std::string>{"halvek-update-cccccc"});
}

}  // namespace
