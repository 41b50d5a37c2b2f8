/*
 * Tests the browsing side: list_files, list_all_files, is_drive_readable, check_tesla_structure
 * and file_type_label, each given a path plus the list of allowed drive roots. The Drive fixture
 * makes tmp/USB the only root, with a sibling "outside" folder that every call must refuse.
 * Together the tests pin the listing order, the fields of each item, the refusal results, the
 * limit on walk depth, the skipping and logging of names that are not UTF-8, and how the Tesla
 * folder layout is recognised. One test forks and drops privileges so that a folder without read
 * permission really cannot be read.
 */
#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "drives/drives.h"
#include "drives/listing.h"
#include "support/deep_chain.h"
#include "support/fs_fixtures.h"
#include "support/test_util.h"

namespace {

using tyndle::check_tesla_structure;
using tyndle::file_type_label;
using tyndle::is_drive_readable;
using tyndle::Json;
using tyndle::list_all_files;
using tyndle::list_files;
using tyndle::test::entry_names;
using tyndle::test::item_names;
using tyndle::test::make_dirs;
using tyndle::test::make_fifo;
using tyndle::test::make_link;
using tyndle::test::real_path;
using tyndle::test::ScopedTz;
using tyndle::test::set_mtime;
using tyndle::test::TempDir;
using tyndle::test::write_text;

class Drive : public ::testing::Test {
 protected:
  void SetUp() override {
    // real_path resolves the temp directory, so the expected paths match the resolved paths that
    // the listing reports.
    root = real_path(tmp.path()) + "/USB";
    make_dirs(root);
    make_dirs(real_path(tmp.path()) + "/outside");
    // USB is the only allowed root, so "outside" lies beyond every root.
    roots = {root};
  }
  TempDir tmp;
  std::string root;
  std::vector<std::string> roots;
};

// Folders come first, then files, each group sorted without regard to case ("alpha" before "Zeta",
// "A.txt" before "b.txt"). Dot names and symlinks are left out, even a link that points to a
// folder.
TEST_F(Drive, ListFilesFoldersFirstCaseBlindWithoutHiddenOrLinks) {
  write_text(root + "/b.txt", "b");
  write_text(root + "/A.txt", "a");
  make_dirs(root + "/Zeta");
  make_dirs(root + "/alpha");
  write_text(root + "/.hidden", "h");
  make_link(root + "/alpha", root + "/link");
  const Json items = list_files(root, roots);
  EXPECT_EQ(item_names(items), (std::vector<std::string>{"alpha", "Zeta", "A.txt", "b.txt"}));
  EXPECT_EQ(items[0]["path"], root + "/alpha");
  EXPECT_EQ(items[3]["path"], root + "/b.txt");
}

TEST_F(Drive, FileItemFields) {
  // A zone ahead of UTC, so that the modification time shows in local time.
  ScopedTz tz("Europe/Berlin");
  write_text(root + "/clip.MP4", std::string(1536, 'x'));
  make_dirs(root + "/photos.2024");
  struct tm tm {};
  // tm_year counts from 1900 and tm_mon from 0, so these fields mean 2025 and March. timegm reads
  // them as UTC.
  tm.tm_year = 125;
  tm.tm_mon = 2;
  tm.tm_mday = 1;
  tm.tm_hour = 14;
  tm.tm_min = 5;
  set_mtime(root + "/clip.MP4", ::timegm(&tm));
  const Json items = list_files(root, roots);
  ASSERT_EQ(items.size(), 2u);
  Json folder = items[0];
  // The folder's modification time depends on when the test ran, so it is dropped before
  // comparing.
  folder.erase("modified");
  EXPECT_EQ(folder.dump(), std::string(R"({"name":"photos.2024","path":")") + root +
                               R"(/photos.2024","is_dir":true,"size":"","size_bytes":0,"type":"Folder"})");
  EXPECT_EQ(items[0]["size_bytes"], 0);
  EXPECT_EQ(items[0]["type"], "Folder");
  // 1536 bytes show as "1.5 KB". The time is written with two spaces between the date and the
  // time.
  EXPECT_EQ(items[1].dump(), std::string(R"({"name":"clip.MP4","path":")") + root +
                                 R"(/clip.MP4","is_dir":false,"size":"1.5 KB","size_bytes":1536,"type":"MP4 File",)"
                                 R"("modified":"2025-03-01  15:05"})");  // 14:05 UTC
}

// Only the last extension counts, and it is upper-cased. A name with no extension, with a trailing
// dot, or that is only a dot name gives plain "File". ß upper-cases to "SS".
TEST(FileTypeLabel, ExtensionRules) {
  EXPECT_EQ(file_type_label("clip.mp4"), "MP4 File");
  EXPECT_EQ(file_type_label("archive.tar.gz"), "GZ File");
  EXPECT_EQ(file_type_label("README"), "File");
  EXPECT_EQ(file_type_label("notes."), "File");
  EXPECT_EQ(file_type_label(".profile"), "File");
  EXPECT_EQ(file_type_label("x.straße"), "STRASSE File");  // full Unicode upper-casing
}

TEST_F(Drive, RefusedPathsAndFilesGiveTheRefusals) {
  write_text(root + "/file.txt", "x");
  const std::string outside = real_path(tmp.path()) + "/outside";
  // A path outside the roots, a regular file and a missing path all get the same refusals: empty
  // lists, false, and the "unreadable" reason.
  for (const std::string& p : {outside, root + "/file.txt", root + "/missing"}) {
    EXPECT_TRUE(list_files(p, roots).empty()) << p;
    EXPECT_TRUE(list_all_files(p, roots).empty()) << p;
    EXPECT_FALSE(is_drive_readable(p, roots)) << p;
    EXPECT_EQ(check_tesla_structure(p, roots).dump(), R"({"ok":false,"reason":"unreadable"})") << p;
  }
  // An empty roots list refuses even the drive root itself.
  EXPECT_TRUE(list_files(root, {}).empty());
  EXPECT_TRUE(is_drive_readable(root, roots));
}

// A folder that can be passed but not listed. Root reads everything, so as
// root the checks run in a child that drops to an unprivileged user; any
// other user is unprivileged already and, as the folder's owner, is kept
// out by its missing read bit.
TEST_F(Drive, FolderThatCannotBeListed) {
  ::chmod(tmp.path().c_str(), 0755);
  ::chmod(root.c_str(), 0755);
  const std::string locked = root + "/locked";
  make_dirs(locked + "/inner");
  write_text(locked + "/f.txt", "x");
  ::chmod(locked.c_str(), 0311);  // passable, not listable, for its owner and everyone else
  const bool as_root = ::geteuid() == 0;
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // As root, the child drops its supplementary groups, its gid and its uid to 65534. Exit code
    // 10 means the drop failed.
    if (as_root && (::setgroups(0, nullptr) != 0 || ::setresgid(65534, 65534, 65534) != 0 ||
                    ::setresuid(65534, 65534, 65534) != 0))
      ::_exit(10);
    // Each failing check sets its own bit, so the exit status shows exactly which checks went
    // wrong.
    int code = 0;
    if (!list_files(locked, roots).empty()) code |= 1;
    if (is_drive_readable(locked, roots)) code |= 2;
    if (check_tesla_structure(locked, roots)["reason"] != "unreadable") code |= 4;
    if (!list_all_files(locked, roots).empty()) code |= 8;
    // A locked subfolder must not make the drive root itself unreadable.
    if (!is_drive_readable(root, roots)) code |= 16;
    ::_exit(code);
  }
  int status = 0;
  const pid_t waited = ::waitpid(pid, &status, 0);
  ::chmod(locked.c_str(), 0755);  // so that the folder can be removed again
  ASSERT_EQ(waited, pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// The expected order shows that a folder's files come before its subfolders' files ("y1" before
// "d1"), that subfolders are sorted without regard to case ("Y" before "z"), and that "B" and "b",
// which tie without case, come out in byte order. Hidden entries, every symlink (including one
// leading outside) and the fifo are all skipped.
TEST_F(Drive, ListAllFilesWalkOrderAndPruning) {
  write_text(root + "/b", "1");
  write_text(root + "/B", "2");
  make_dirs(root + "/z");
  make_dirs(root + "/Y/deep");
  write_text(root + "/z/z1", "3");
  write_text(root + "/Y/y1", "4");
  write_text(root + "/Y/deep/d1", "5");
  make_dirs(root + "/.hidden");
  write_text(root + "/.hidden/h1", "6");
  write_text(root + "/.dotfile", "7");
  make_link(root + "/Y", root + "/dirlink");
  make_link(root + "/b", root + "/filelink");
  make_link(real_path(tmp.path()) + "/outside", root + "/outlink");
  make_fifo(root + "/fifo");
  const Json items = list_all_files(root, roots);
  EXPECT_EQ(item_names(items), (std::vector<std::string>{"B", "b", "y1", "d1", "z1"}));
  EXPECT_EQ(items[3]["path"], root + "/Y/deep/d1");
  for (const auto& i : items) EXPECT_EQ(i["is_dir"], false);

  // A hidden folder asked for directly is walked; only names met inside count.
  EXPECT_EQ(item_names(list_all_files(root + "/.hidden", roots)), std::vector<std::string>{"h1"});
  EXPECT_EQ(item_names(list_files(root + "/.hidden", roots)), std::vector<std::string>{"h1"});
}

TEST_F(Drive, ListAllFilesStopsAtAFixedDepthOnADeepChain) {
  // kChainDepth levels on a 256 KiB stack: a walk that recursed per level
  // ran out of stack here (64 bytes a level), and one with no depth bound
  // listed the deepest file.
  constexpr int kLast = tyndle::kMaxWalkDepth;
  constexpr int kChainDepth = tyndle::test::kChainDepth;
  // Files are placed at level 3, at levels kLast and kLast+1 on either side of the depth limit,
  // and at the deepest level.
  tyndle::test::DeepChain chain(root, "d", kChainDepth, [](int fd, int level) {
    if (level == 3 || level == kLast || level == kLast + 1 || level == kChainDepth - 1)
      tyndle::test::write_at(fd, "f" + std::to_string(level), "x");
  });
  Json items;
  // The walk runs on a small kChainStack stack, so per-level recursion would overflow it.
  tyndle::test::run_with_stack(tyndle::test::kChainStack, [&] { items = list_all_files(root, roots); });
  // The file at level kMaxWalkDepth is still listed; the ones at deeper levels are not.
  EXPECT_EQ(item_names(items), (std::vector<std::string>{"f3", "f" + std::to_string(kLast)}));
  // This guard keeps items[1] from being read when the list came out short.
  if (items.size() == 2) {
    EXPECT_EQ(items[1]["path"], chain.path(kLast) + "/f" + std::to_string(kLast));
  }
}

// Names as raw bytes: a listing shows only names that are valid UTF-8, and
// logs once per folder how many it left out.
class DriveNames : public Drive {
 protected:
  // Returns, for each line of HOME/.tyndle/startup.log that contains needle, the text after the
  // line's first double space. It returns an empty list when no log file exists.
  std::vector<std::string> log_lines_with(const std::string& needle) {
    std::vector<std::string> out;
    const std::string log = home.path() + "/.tyndle/startup.log";
    if (!tyndle::test::exists(log)) return out;
    const std::string text = tyndle::test::read_text(log);
    size_t start = 0;
    while (start < text.size()) {
      size_t end = text.find('\n', start);
      if (end == std::string::npos) end = text.size();
      const std::string line = text.substr(start, end - start);
      if (line.find(needle) != std::string::npos) out.push_back(line.substr(line.find("  ") + 2));
      start = end + 1;
    }
    return out;
  }
  TempDir home;
  // HOME points at a fresh folder, so the log file holds only this test's lines.
  tyndle::test::ScopedEnv home_env{"HOME", home.path().c_str()};
};

TEST_F(DriveNames, NamesThatAreNotUtf8AreLeftOutAndCounted) {
  write_text(root + "/ok.txt", "ok");
  // In the root, a\xff.txt, \xc3\x28.txt and the folder sub\xfe are the three invalid names. The
  // hidden .\xff is neither listed nor counted.
  write_text(root + "/a\xff.txt", "bad byte");
  // U+FFFD itself is a valid name and must keep naming its own file, never
  // the one whose bad byte it would stand for.
  write_text(root + "/a\xef\xbf\xbd.txt", "replacement character");
  write_text(root + "/\xc3\x28.txt", "bad sequence");
  write_text(root + "/.\xff", "hidden: neither shown nor counted");
  make_dirs(root + "/sub\xfe");
  write_text(root + "/sub\xfe/inner.txt", "below a bad folder name");
  make_dirs(root + "/Good");
  // \xed\xa0\x80 encodes a surrogate, which is invalid in UTF-8, so Good holds one name that must
  // be skipped.
  write_text(root + "/Good/g\xed\xa0\x80.txt", "encoded surrogate");
  write_text(root + "/Good/g.txt", "g");

  const Json listed = list_files(root, roots);
  // The bad folder sub\xfe is left out, and so is everything inside it.
  EXPECT_EQ(item_names(listed), (std::vector<std::string>{"Good", "a\xef\xbf\xbd.txt", "ok.txt"}));
  for (const auto& item : listed) {
    if (item["name"] == "a\xef\xbf\xbd.txt") {
      // Reading the listed U+FFFD path must give that file's own content, not the content of a
      // file with a bad byte.
      EXPECT_EQ(tyndle::test::read_text(item["path"].get<std::string>()), "replacement character");
    }
  }

  const Json all = list_all_files(root, roots);
  // list_all_files gives the root's files first, then g.txt from Good. Nothing from sub\xfe
  // appears.
  EXPECT_EQ(item_names(all), (std::vector<std::string>{"a\xef\xbf\xbd.txt", "ok.txt", "g.txt"}));
  for (const auto& item : all) EXPECT_NO_THROW((void)item.dump());  // strict UTF-8 dump

  const std::string in_root = "that are not valid UTF-8 in '" + root + "'";
  // The root is logged twice, once by each listing call. Good is logged only once, by
  // list_all_files, because list_files does not enter subfolders. The count of 1 uses the singular
  // word "name".
  EXPECT_EQ(log_lines_with(in_root), (std::vector<std::string>{"left out 3 names " + in_root,  // list_files
                                                               "left out 3 names " + in_root}));
  EXPECT_EQ(log_lines_with("in '" + root + "/Good'"),
            std::vector<std::string>{"left out 1 name that is not valid UTF-8 in '" + root + "/Good'"});
}

TEST_F(Drive, TeslaStructureReasons) {
  struct Case {
    const char* what;
    std::vector<std::string> dirs;
    std::vector<std::string> files;
    std::vector<std::pair<std::string, std::string>> links;  // target (relative to drive), link
    const char* want;
  };
  // TeslaCam must be a real directory directly under the drive, and RecentClips a real directory
  // directly inside it. Names match without regard to case, an empty RecentClips is enough, and a
  // symlink never counts. A missing TeslaCam gives "no_teslacam"; a missing RecentClips gives
  // "no_recentclips".
  const std::vector<Case> cases = {
      {"car layout", {"TeslaCam/RecentClips"}, {}, {}, R"({"ok":true,"reason":null})"},
      {"any case, empty RecentClips", {"teslacam/RECENTCLIPS"}, {}, {}, R"({"ok":true,"reason":null})"},
      {"RecentClips is a file",
       {"TeslaCam"},
       {"TeslaCam/RecentClips"},
       {},
       R"({"ok":false,"reason":"no_recentclips"})"},
      {"only SentryClips", {"TeslaCam/SentryClips"}, {}, {}, R"({"ok":false,"reason":"no_recentclips"})"},
      {"too deep", {"Backup/TeslaCam/RecentClips"}, {}, {}, R"({"ok":false,"reason":"no_teslacam"})"},
      {"empty drive", {}, {}, {}, R"({"ok":false,"reason":"no_teslacam"})"},
      {"TeslaCam is a link",
       {"Real/RecentClips"},
       {},
       {{"Real", "TeslaCam"}},
       R"({"ok":false,"reason":"no_teslacam"})"},
      {"RecentClips is a link",
       {"TeslaCam", "Other"},
       {},
       {{"Other", "TeslaCam/RecentClips"}},
       R"({"ok":false,"reason":"no_recentclips"})"},
  };
  for (const auto& c : cases) {
    // Each case gets a fresh directory that is also its only allowed root.
    TempDir t;
    const std::string drive = real_path(t.path());
    for (const auto& d : c.dirs) make_dirs(drive + "/" + d);
    for (const auto& f : c.files) write_text(drive + "/" + f, "");
    for (const auto& [target, at] : c.links) make_link(drive + "/" + target, drive + "/" + at);
    EXPECT_EQ(check_tesla_structure(drive, {drive}).dump(), c.want) << c.what;
  }
}

TEST_F(Drive, TeslaStructureLaterListedEntryWins) {
  make_dirs(root + "/TeslaCam/RecentClips");
  // Both names match "TeslaCam" without regard to case, but only the directory has the required
  // layout.
  write_text(root + "/teslacam", "");
  // Which of the two the listing gives last is the file system's choice.
  std::string last;
  for (const auto& n : entry_names(root))
    if (n == "TeslaCam" || n == "teslacam") last = n;
  const std::string want =
      last == "teslacam" ? R"({"ok":false,"reason":"no_teslacam"})" : R"({"ok":true,"reason":null})";
  // The entry that comes later in directory order decides: if the file comes last, the drive is
  // judged to have no TeslaCam.
  EXPECT_EQ(check_tesla_structure(root, roots).dump(), want);
}

}  // namespace
