// The swap's folders beside an installation: which program took the place
// of one that a swap moved away, which leftovers a start removes, and how a
// tree that denies its owner is removed, as root and as another user.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <set>

#include "support/fs_fixtures.h"
#include "support/skip_or_fail.h"
#include "support/test_util.h"
#include "support/update_install.h"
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

  const auto sweep = remove_swap_leftovers(parent);
  EXPECT_EQ(std::set<std::string>(sweep.removed.begin(), sweep.removed.end()),
            (std::set<std::string>{parent + "/halvek-update-aaaaaa", parent + "/.halvek-old-bbbbbb"}));
  EXPECT_TRUE(sweep.stuck.empty());
  EXPECT_EQ(first_swap_leftover(parent), std::nullopt);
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
  const auto sweep = remove_swap_leftovers(parent);
  EXPECT_TRUE(sweep.removed.empty());
  EXPECT_TRUE(sweep.stuck.empty());
  EXPECT_EQ(first_swap_leftover(parent), std::nullopt);
  EXPECT_EQ(listing(parent), std::vector<std::string>{"halvek-update-cccccc"});
}

using tyndle::test::give_away;
using tyndle::test::in_child_as;
using tyndle::test::kOtherUser;
using tyndle::test::SharedDir;

// remove_tree's answer as a text: "" for a removed tree.
std::string removal(const std::string& top) { return remove_tree(top).value_or(""); }

void make_dir(const std::string& path, mode_t mode) {
  tyndle::test::make_dirs(path);
  ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path;
}

// Trees an artifact may leave that deny their owner reading, writing or
// searching a folder go whole, as root and as a user that cannot pass such a
// folder without changing its mode; a link is removed, never followed.
TEST(UpdateSwap, ATreeThatDeniesItsOwnerIsRemovedWhole) {
  const struct {
    const char* name;
    std::function<void(const std::string& top)> make;  // `top` exists, 0755; modes last, deepest first
  } trees[] = {
      {"a read-only top folder",
       [](const std::string& top) {
         tyndle::test::write_text(top + "/Tyndle", "program");
         make_dir(top + "/ui", 0755);
         tyndle::test::write_text(top + "/ui/index.html", "page");
         ASSERT_EQ(::chmod(top.c_str(), 0555), 0);
       }},
      {"a folder of mode 000 with more in it",
       [](const std::string& top) {
         make_dir(top + "/closed/inner", 0755);
         tyndle::test::write_text(top + "/closed/inner/f", "x");
         tyndle::test::write_text(top + "/closed/g", "x");
         ASSERT_EQ(::chmod((top + "/closed/inner").c_str(), 0), 0);
         ASSERT_EQ(::chmod((top + "/closed").c_str(), 0), 0);
       }},
      {"search only, read only and write only",
       [](const std::string& top) {
         for (const auto& [name, mode] : {std::pair{"x", 0100}, std::pair{"r", 0400}, std::pair{"w", 0200}}) {
           make_dir(top + "/" + name + "/sub", 0755);
           tyndle::test::write_text(top + "/" + name + "/sub/f", "x");
           tyndle::test::write_text(top + "/" + name + "/f", "x");
           ASSERT_EQ(::chmod((top + "/" + name).c_str(), static_cast<mode_t>(mode)), 0);
         }
       }},
      {"read-only folders nested, files of mode 000",
       [](const std::string& top) {
         make_dir(top + "/a/b/c", 0755);
         for (const char* f : {"/a/f", "/a/b/f", "/a/b/c/f"}) {
           tyndle::test::write_text(top + f, "x");
           ASSERT_EQ(::chmod((top + f).c_str(), 0), 0);
         }
         for (const char* d : {"/a/b/c", "/a/b", "/a"}) ASSERT_EQ(::chmod((top + d).c_str(), 0500), 0);
       }},
      {"links to a folder and a file outside, a dangling link and a FIFO",
       [](const std::string& top) {
         tyndle::test::make_link(top + "/../outside", top + "/to-folder");
         tyndle::test::make_link(top + "/../outside/kept", top + "/to-file");
         tyndle::test::make_link(top + "/../nowhere", top + "/dangling");
         tyndle::test::make_fifo(top + "/fifo");
         ASSERT_EQ(::chmod(top.c_str(), 0500), 0);
       }},
  };
  for (const bool unprivileged : {false, true}) {
    for (const auto& t : trees) {
      SCOPED_TRACE(std::string(t.name) + (unprivileged ? ", as another user" : ", as this user"));
      SharedDir dir;
      const std::string top = dir.path + "/halvek-update-Ab12Cd";
      make_dir(dir.path + "/outside", 0755);
      tyndle::test::write_text(dir.path + "/outside/kept", "kept");
      make_dir(top, 0755);
      t.make(top);
      if (unprivileged && ::geteuid() == 0) give_away(dir.path);
      EXPECT_EQ(in_child_as(unprivileged, [&] { return removal(top); }), "");
      EXPECT_FALSE(tyndle::test::exists(top));
      EXPECT_EQ(tyndle::test::read_text(dir.path + "/outside/kept"), "kept");
    }
  }
  // Nothing there is nothing to remove; a file or a link there goes alone.
  EXPECT_EQ(removal("/nonexistent/halvek-update-Ab12Cd"), "");
  TempDir dir;
  tyndle::test::write_text(dir / "file", "x");
  ASSERT_EQ(::chmod((dir / "file").c_str(), 0444), 0);
  tyndle::test::make_dirs(dir / "folder");
  tyndle::test::write_text(dir / "folder/kept", "kept");
  tyndle::test::make_link(dir / "folder", dir / "link");
  EXPECT_EQ(removal(dir / "file"), "");
  EXPECT_EQ(removal(dir / "link"), "");
  EXPECT_EQ(listing(dir.path()), std::vector<std::string>{"folder"});
  EXPECT_EQ(tyndle::test::read_text(dir / "folder/kept"), "kept");
}

// A tree far deeper than a path may be long, every folder of it read-only,
// goes with a handful of descriptors: the walk keeps one folder open.
TEST(UpdateSwap, ADeepReadOnlyTreeIsRemovedWithFewDescriptors) {
  SharedDir dir;
  const std::string top = dir.path + "/halvek-update-Ab12Cd";
  make_dir(top, 0755);
  constexpr int kDepth = 3000;  // 6,000 characters of "d/"
  const bool give = ::geteuid() == 0;
  if (give) give_away(dir.path);
  // Made through descriptors: no path reaches that deep.
  int at = ::open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(at, 0);
  for (int i = 0; i <= kDepth; ++i) {
    const int next = i < kDepth ? (::mkdirat(at, "d", 0755), ::openat(at, "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC))
                                : ::openat(at, "f", O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(next, 0) << i;
    if (give) {
      ASSERT_EQ(::fchown(next, kOtherUser, kOtherUser), 0);
    }
    ASSERT_EQ(::fchmod(at, 0500), 0);
    ::close(at);
    at = next;
  }
  ::close(at);
  const auto few_descriptors = [] {
    const rlimit limit{16, 16};
    ::setrlimit(RLIMIT_NOFILE, &limit);
  };
  const std::string answer = in_child_as(
      true, [&] { return removal(top); }, few_descriptors);
  EXPECT_EQ(answer.substr(0, 200), "");
  EXPECT_FALSE(tyndle::test::exists(top));
}

// What another user owns inside a leftover cannot go: the answer names the
// first entry that stayed and why, and everything else is gone.
TEST(UpdateSwap, WhatCannotBeRemovedIsNamedAndTheRestGoes) {
  if (::geteuid() != 0) TYNDLE_SKIP_OR_FAIL("needs root to give a folder to another user");
  SharedDir dir;
  const std::string top = dir.path + "/halvek-update-Ab12Cd";
  make_dir(top + "/Tyndle/ui", 0755);
  tyndle::test::write_text(top + "/Tyndle/ui/index.html", "page");
  make_dir(top + "/Tyndle/locked", 0755);
  tyndle::test::write_text(top + "/Tyndle/locked/file", "root's");
  give_away(dir.path);
  ASSERT_EQ(::lchown((top + "/Tyndle/locked").c_str(), 0, 0), 0);
  ASSERT_EQ(::lchown((top + "/Tyndle/locked/file").c_str(), 0, 0), 0);
  ASSERT_EQ(::chmod((top + "/Tyndle").c_str(), 0555), 0);

  EXPECT_EQ(in_child_as(true, [&] { return removal(top); }),
            "[Errno 13] Permission denied: '" + top + "/Tyndle/locked/file'");
  EXPECT_EQ(listing(top), std::vector<std::string>{"Tyndle"});
  EXPECT_EQ(listing(top + "/Tyndle"), std::vector<std::string>{"locked"});
  EXPECT_EQ(tyndle::test::read_text(top + "/Tyndle/locked/file"), "root's");
}

// A folder moved out of the tree while the walk is in it stops the walk: the
// names still to remove belong to the folder it left, never to where it went.
TEST(UpdateSwap, AFolderMovedAwayDuringTheRemovalStopsIt) {
  TempDir dir;
  const std::string top = dir / "halvek-update-Ab12Cd", elsewhere = dir / "elsewhere";
  for (const std::string& at : {top, elsewhere})
    for (int i = 0; i < 10; ++i) {
      tyndle::test::make_dirs(at + "/d" + std::to_string(i));
      tyndle::test::write_text(at + "/d" + std::to_string(i) + "/f", "x");
    }
  bool moved = false;
  const auto answer = detail::remove_tree(top, [&](const std::string& path) {
    if (moved || path == top) return;
    moved = ::rename(path.c_str(), (elsewhere + "/moved").c_str()) == 0;
  });
  ASSERT_TRUE(moved);
  ASSERT_TRUE(answer.has_value());
  EXPECT_NE(answer->find(" was moved while it was being removed"), std::string::npos) << *answer;
  for (int i = 0; i < 10; ++i)
    EXPECT_EQ(tyndle::test::read_text(elsewhere + "/d" + std::to_string(i) + "/f"), "x") << i;
}

// A start's sweep as the user that runs the program: read-only leftovers go,
// one holding another user's files is named with its error and stays, and
// it is the leftover that the next update finds in its way.
TEST(UpdateSwap, ASweepNamesTheLeftoverItCannotRemove) {
  if (::geteuid() != 0) TYNDLE_SKIP_OR_FAIL("needs root to give a folder to another user");
  SharedDir dir;
  const std::string parent = dir.path + "/apps";
  make_dir(parent + "/Tyndle", 0755);
  const std::string read_only = parent + "/halvek-update-aaaaaa", aside = parent + "/.halvek-old-bbbbbb",
                    stuck = parent + "/halvek-update-cccccc";
  make_dir(read_only + "/Tyndle/closed", 0755);
  tyndle::test::write_text(read_only + "/Tyndle/closed/f", "x");
  ASSERT_EQ(::chmod((read_only + "/Tyndle/closed").c_str(), 0), 0);
  ASSERT_EQ(::chmod((read_only + "/Tyndle").c_str(), 0555), 0);
  make_dir(aside + "/Tyndle", 0555);
  make_dir(stuck + "/Tyndle/locked", 0755);
  tyndle::test::write_text(stuck + "/Tyndle/locked/file", "root's");
  give_away(parent);
  ASSERT_EQ(::lchown((stuck + "/Tyndle/locked").c_str(), 0, 0), 0);
  ASSERT_EQ(::lchown((stuck + "/Tyndle/locked/file").c_str(), 0, 0), 0);

  const std::string answer = in_child_as(true, [&] {
    const auto sweep = remove_swap_leftovers(parent);
    std::vector<std::string> removed = sweep.removed;
    std::sort(removed.begin(), removed.end());
    std::string out;
    for (const auto& folder : removed) out += "removed " + folder + "\n";
    for (const auto& s : sweep.stuck) out += "stuck " + s.folder + ": " + s.why + "\n";
    return out + "then " + first_swap_leftover(parent).value_or("none");
  });
  EXPECT_EQ(answer, "removed " + aside + "\nremoved " + read_only + "\nstuck " + stuck +
                        ": [Errno 13] Permission denied: '" + stuck + "/Tyndle/locked/file'\nthen " + stuck);
  EXPECT_EQ(listing(parent), (std::vector<std::string>{"Tyndle", "halvek-update-cccccc"}));
}

}  // namespace
