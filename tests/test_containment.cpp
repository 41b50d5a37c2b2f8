/*
 * Tests containment: safe_external_path resolves a path and accepts it only inside one of the
 * given roots, refusing links below a root, and open_beneath_root then opens that answer without
 * following links. A fixture builds a drive folder "USB", a sibling "USB2", an outside folder, and
 * links, a loop and a fifo inside the drive. check_and_open repeats the reader's order, checking
 * first and then opening. The swap tests replace folders or files with links between the check and
 * the open, and they also drive open_walk_nofollow directly. lies_under is checked as a pure
 * comparison of path components for each platform.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "drives/containment.h"
#include "support/fs_fixtures.h"
#include "support/test_util.h"
#include "util/errors.h"

namespace {

using tyndle::lies_under;
using tyndle::open_beneath_root;
using tyndle::OpenKind;
using tyndle::safe_external_path;
using tyndle::detail::open_walk_nofollow;
using tyndle::test::make_dirs;
using tyndle::test::make_fifo;
using tyndle::test::make_link;
using tyndle::test::real_path;
using tyndle::test::TempDir;
using tyndle::test::write_text;

// A drive "USB", a sibling "USB2" and a folder outside every root, with the
// kinds of entries the check must tell apart.
class ContainmentTree : public ::testing::Test {
 protected:
  // The base is resolved so that it compares equal to the resolved paths the check returns, even
  // if the temporary folder sits behind a link.
  void SetUp() override {
    base = real_path(tmp.path());
    usb = base + "/USB";
    usb2 = base + "/USB2";
    make_dirs(usb + "/dir/deeper");
    make_dirs(usb2);
    make_dirs(base + "/outside");
    write_text(usb + "/file.txt", "data");
    write_text(usb + "/dir/sub.txt", "sub");
    write_text(usb2 + "/x", "x");
    write_text(base + "/outside/secret", "secret");
    // link_in and dirlink point inside the drive, out_link points outside, dangling has no target,
    // and loop1 and loop2 point at each other by relative name.
    make_link(usb + "/file.txt", usb + "/link_in");
    make_link(usb + "/dir", usb + "/dirlink");
    make_link(base + "/outside/secret", usb + "/out_link");
    make_link(base + "/nowhere", usb + "/dangling");
    make_link("loop2", usb + "/loop1");
    make_link("loop1", usb + "/loop2");
    make_fifo(usb + "/fifo");
    // A mount point that the platform presents through a link of its own.
    make_link(usb, base + "/rootlink");
  }

  TempDir tmp;
  std::string base, usb, usb2;
};

// regular set to true demands a regular file; want is nullopt for a refusal and otherwise the
// resolved path.
TEST_F(ContainmentTree, TableOfPaths) {
  struct Case {
    const char* what;
    std::string path;
    std::vector<std::string> roots;
    bool regular;
    std::optional<std::string> want;
  };
  // Any link below a root is refused, even one that points inside the drive, while a link that is
  // itself the root resolves to usb. A path that climbs out and back into the same root is
  // accepted, and one that climbs into a sibling root is refused. Letter case must match.
  const std::vector<Case> cases = {
      {"no roots", usb + "/file.txt", {}, false, std::nullopt},
      {"plain file", usb + "/file.txt", {usb}, false, usb + "/file.txt"},
      {"plain file, regular", usb + "/file.txt", {usb}, true, usb + "/file.txt"},
      {"nested file", usb + "/dir/sub.txt", {usb}, true, usb + "/dir/sub.txt"},
      {"folder", usb + "/dir", {usb}, false, usb + "/dir"},
      {"folder, regular", usb + "/dir", {usb}, true, std::nullopt},
      {"root itself", usb, {usb}, false, usb},
      {"root itself, regular", usb, {usb}, true, std::nullopt},
      {"root with trailing slashes", usb + "//", {usb + "/"}, false, usb},
      {"root presented through a link", base + "/rootlink/file.txt", {base + "/rootlink"}, true, usb + "/file.txt"},
      {"root link itself", base + "/rootlink", {base + "/rootlink"}, false, usb},
      {"link to a file inside the drive", usb + "/link_in", {usb}, false, std::nullopt},
      {"link to a folder in the remainder", usb + "/dirlink/sub.txt", {usb}, false, std::nullopt},
      {"link leading outside", usb + "/out_link", {usb}, false, std::nullopt},
      {"dangling link", usb + "/dangling", {usb}, false, std::nullopt},
      {"looping links", usb + "/loop1", {usb}, false, std::nullopt},
      {"leaves and comes back", usb + "/../USB/file.txt", {usb}, true, usb + "/file.txt"},
      {"leaves into a sibling root", usb + "/../USB2/x", {usb, usb2}, false, std::nullopt},
      {"prefix confusion USB vs USB2", usb2 + "/x", {usb}, false, std::nullopt},
      {"sibling root accepts its own", usb2 + "/x", {usb, usb2}, false, usb2 + "/x"},
      {"letter case differs", base + "/usb/file.txt", {usb}, false, std::nullopt},
      {"missing path", usb + "/missing", {usb}, false, std::nullopt},
      {"first root missing", usb + "/file.txt", {base + "/gone", usb}, true, usb + "/file.txt"},
      {"fifo, folders allowed", usb + "/fifo", {usb}, false, usb + "/fifo"},
      {"fifo, regular", usb + "/fifo", {usb}, true, std::nullopt},
      {"outside every root", base + "/outside/secret", {usb, usb2}, false, std::nullopt},
      {"dot components", usb + "/./dir/./sub.txt", {usb}, true, usb + "/dir/sub.txt"},
      {"root written with dot components", usb + "/file.txt", {usb + "/./"}, true, usb + "/file.txt"},
      // A link below one root refuses the path only there: a root is trusted.
      {"link below one root that is itself a root",
       usb + "/dirlink/sub.txt",
       {usb, usb + "/dirlink"},
       false,
       usb + "/dir/sub.txt"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(safe_external_path(c.path, c.roots, c.regular), c.want) << c.what;
  }
}

// chdir changes the working folder for the whole process, so it is restored before any expectation
// can stop the test.
TEST_F(ContainmentTree, RelativeAndEmptyPathsUseTheWorkingFolder) {
  const std::string old = real_path(".");
  ASSERT_EQ(::chdir(usb.c_str()), 0);
  const auto rel = safe_external_path("dir/sub.txt", {usb}, true);
  // An empty path stands for the working folder itself, so it matches only when that folder lies
  // in a root.
  const auto empty = safe_external_path("", {usb});
  const auto empty_other_root = safe_external_path("", {usb2});
  ASSERT_EQ(::chdir(old.c_str()), 0);
  EXPECT_EQ(rel, usb + "/dir/sub.txt");
  EXPECT_EQ(empty, usb);
  EXPECT_EQ(empty_other_root, std::nullopt);
}

TEST_F(ContainmentTree, NulCharacterIsAnError) {
  // The length-4 constructor keeps the embedded NUL; such a path throws instead of returning
  // nullopt.
  EXPECT_THROW(safe_external_path(usb + std::string("/a\0b", 4), {usb}), tyndle::ValueError);
}

// What a reader does with a page path: the check, then the open of its answer.
std::optional<std::pair<std::string, tyndle::UniqueFd>> check_and_open(const std::string& path,
                                                                       const std::vector<std::string>& roots,
                                                                       OpenKind kind) {
  // The regular flag follows the open kind, so a folder open is checked with folders allowed.
  const auto checked = safe_external_path(path, roots, kind == OpenKind::RegularFile);
  if (!checked) return std::nullopt;
  tyndle::UniqueFd fd = open_beneath_root(*checked, roots, kind);
  if (!fd) return std::nullopt;
  return std::make_pair(*checked, std::move(fd));
}

TEST_F(ContainmentTree, OpenedFileIsCloseOnExecNonBlockingAndRegular) {
  auto f = check_and_open(usb + "/dir/sub.txt", {usb}, OpenKind::RegularFile);
  ASSERT_TRUE(f.has_value());
  EXPECT_EQ(f->first, usb + "/dir/sub.txt");
  struct stat st;
  ASSERT_EQ(::fstat(f->second.get(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_size, 3);
  EXPECT_TRUE(::fcntl(f->second.get(), F_GETFD) & FD_CLOEXEC);
  // Non-blocking mode keeps an open of a special file from waiting.
  EXPECT_TRUE(::fcntl(f->second.get(), F_GETFL) & O_NONBLOCK);
  char buf[8];
  EXPECT_EQ(::read(f->second.get(), buf, sizeof buf), 3);

  auto d = check_and_open(usb, {usb}, OpenKind::Directory);
  ASSERT_TRUE(d.has_value());
  ASSERT_EQ(::fstat(d->second.get(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_FALSE(check_and_open(usb, {usb}, OpenKind::RegularFile).has_value());
  // open_beneath_root enforces the requested kind on its own, without relying on the check.
  EXPECT_FALSE(open_beneath_root(usb, {usb}, OpenKind::RegularFile).valid());
  EXPECT_FALSE(open_beneath_root(usb + "/dir", {usb}, OpenKind::RegularFile).valid());
  EXPECT_FALSE(open_beneath_root(usb + "/file.txt", {usb}, OpenKind::Directory).valid());
  EXPECT_FALSE(check_and_open(usb + "/link_in", {usb}, OpenKind::RegularFile).has_value());
  EXPECT_FALSE(check_and_open(usb2 + "/x", {usb}, OpenKind::RegularFile).has_value());
  EXPECT_FALSE(open_beneath_root(usb2 + "/x", {usb}, OpenKind::RegularFile).valid());
  // A path that climbs out of a root is no answer of the check: refused,
  // even where it lands in another root.
  EXPECT_FALSE(open_beneath_root(usb + "/../USB2/x", {usb, usb2}, OpenKind::RegularFile).valid());
  // A relative path is never opened, even when it names a real file under the root.
  EXPECT_FALSE(open_beneath_root("USB/file.txt", {usb}, OpenKind::RegularFile).valid());
  // A root presented through a platform link is opened through it.
  auto via_link = check_and_open(base + "/rootlink/dir/sub.txt", {base + "/rootlink"}, OpenKind::RegularFile);
  ASSERT_TRUE(via_link.has_value());
  EXPECT_EQ(via_link->first, usb + "/dir/sub.txt");
}

// The fifo passes a check that allows anything, so open_beneath_root alone must refuse it, and
// must do so within 5 s instead of waiting for a writer.
TEST_F(ContainmentTree, FifoNeverHoldsTheOpener) {
  // Checked as a folder-or-anything path, then opened as a file: refused at
  // once instead of waiting for a writer.
  const auto checked = safe_external_path(usb + "/fifo", {usb});
  ASSERT_TRUE(checked.has_value());
  const auto start = std::chrono::steady_clock::now();
  auto fd = open_beneath_root(*checked, {usb}, OpenKind::RegularFile);
  EXPECT_FALSE(fd.valid());
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

TEST_F(ContainmentTree, FolderSwappedForLinkAfterCheckIsNotFollowed) {
  make_dirs(usb + "/a/b");
  write_text(usb + "/a/b/f.txt", "inside");
  make_dirs(base + "/outside/b");
  write_text(base + "/outside/b/f.txt", "outside");
  const auto checked = safe_external_path(usb + "/a/b/f.txt", {usb}, true);
  ASSERT_EQ(checked, usb + "/a/b/f.txt");

  ASSERT_EQ(::rename((usb + "/a").c_str(), (usb + "/a_old").c_str()), 0);
  make_link(base + "/outside", usb + "/a");
  errno = 0;
  EXPECT_FALSE(open_beneath_root(*checked, {usb}, OpenKind::RegularFile).valid());
  // The refusal sets errno, so a caller can tell it apart from a success.
  EXPECT_NE(errno, 0);
  EXPECT_FALSE(safe_external_path(usb + "/a/b/f.txt", {usb}, true).has_value());

  // The fallback walk refuses the same swap on its own.
  tyndle::UniqueFd root(::open(usb.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(root.valid());
  EXPECT_LT(open_walk_nofollow(root.get(), {"a", "b", "f.txt"}, O_RDONLY), 0);
  // ELOOP shows that the link component was refused instead of followed.
  EXPECT_EQ(errno, ELOOP);
  const int ok = open_walk_nofollow(root.get(), {"a_old", "b", "f.txt"}, O_RDONLY);
  EXPECT_GE(ok, 0);
  if (ok >= 0) ::close(ok);

  // A relative link that stays inside the drive is refused the same way.
  ASSERT_EQ(::unlink((usb + "/a").c_str()), 0);
  // Even a relative link to a_old, inside the drive, is refused.
  make_link("a_old", usb + "/a");
  EXPECT_FALSE(open_beneath_root(*checked, {usb}, OpenKind::RegularFile).valid());
}

TEST_F(ContainmentTree, FileSwappedForLinkAfterCheckIsNotFollowed) {
  // A link is refused wherever it leads, inside the drive as well.
  for (const std::string& target : {base + "/outside/secret", usb + "/file.txt"}) {
    write_text(usb + "/dir/sub.txt", "sub");
    const auto checked = safe_external_path(usb + "/dir/sub.txt", {usb}, true);
    ASSERT_TRUE(checked.has_value());
    ASSERT_EQ(::unlink((usb + "/dir/sub.txt").c_str()), 0);
    make_link(target, usb + "/dir/sub.txt");
    EXPECT_FALSE(open_beneath_root(*checked, {usb}, OpenKind::RegularFile).valid()) << target;
    ASSERT_EQ(::unlink((usb + "/dir/sub.txt").c_str()), 0);
  }
  make_link(base + "/outside/secret", usb + "/dir/sub.txt");

  tyndle::UniqueFd root(::open(usb.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  EXPECT_LT(open_walk_nofollow(root.get(), {"dir", "sub.txt"}, O_RDONLY), 0);
  // A ".." component is refused by the walk, so it cannot step above the handle it was given.
  EXPECT_LT(open_walk_nofollow(root.get(), {"..", "USB2", "x"}, O_RDONLY), 0);
}

// Compares whole components: USB2 is not under USB. On macOS letter case counts here, while
// Windows ignores the case of the drive letter and accepts either slash.
TEST(LiesUnder, ComponentsNotPrefixes) {
  struct Case {
    std::string a, b;
    tyndle::PlatformKind platform;
    bool want;
  };
  using tyndle::PlatformKind;
  const std::vector<Case> cases = {
      {"/Volumes/USB/x", "/Volumes/USB", PlatformKind::MacOS, true},
      {"/Volumes/USB", "/Volumes/USB", PlatformKind::MacOS, true},
      {"/Volumes/USB2/x", "/Volumes/USB", PlatformKind::MacOS, false},
      {"/volumes/usb/x", "/Volumes/USB", PlatformKind::MacOS, false},
      {"/Volumes", "/Volumes/USB", PlatformKind::Linux, false},
      {"/anything", "/", PlatformKind::Linux, true},
      {"e:\\TeslaCam\\x.mp4", "E:\\", PlatformKind::Windows, true},
      {"E:/TeslaCam", "e:\\", PlatformKind::Windows, true},
      {"F:\\TeslaCam", "E:\\", PlatformKind::Windows, false},
      {"E:\\USB2\\a", "E:\\USB", PlatformKind::Windows, false},
  };
  for (const auto& c : cases) EXPECT_EQ(lies_under(c.a, c.b, c.platform), c.want) << c.a << " under " << c.b;
}

}  // namespace
