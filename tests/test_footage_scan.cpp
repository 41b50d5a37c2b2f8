/*
 * Exercises scan_footage and the RecentClips search against real folder trees built in temporary
 * directories. Each ScanDrive test starts from a drive folder that already has a RecentClips path.
 * It writes clips with chosen modification times, runs the scan with a fixed now under a pinned
 * time zone, and compares the JSON result. expect_invariants holds the counting rules every result
 * must keep, and kEmpty is the exact dump for a refused drive or a missing RecentClips. Deep-chain
 * tests run the scan on a chosen stack, and run the search in a forked child with a low descriptor
 * limit. Name parsing and local-time conversion are checked directly as well.
 */
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "drives/footage.h"
#include "drives/listing.h"
#include "drives/local_time.h"
#include "support/deep_chain.h"
#include "support/fs_fixtures.h"
#include "support/test_util.h"
#include "util/unique_fd.h"

namespace {

using tyndle::clip_ts;
using tyndle::Json;
using tyndle::local_to_epoch;
using tyndle::LocalDateTime;
using tyndle::minute_and_camera;
using tyndle::parse_clip_time;
using tyndle::scan_footage;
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
using Clock = std::chrono::system_clock;

// Keeps only the eligible items' names, in result order, so a test can check which clips passed
// and their order without matching every field.
std::vector<std::string> eligible_names(const Json& r) { return item_names(r["eligible"]); }

// The search for RecentClips from the drive folder, opened as the scan opens it.
std::optional<std::string> find_recent_clips_root(const std::string& drive) {
  const tyndle::UniqueFd fd(::open(drive.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NONBLOCK));
  // A path that cannot be opened as a directory gives nullopt, the same answer as a drive that has
  // no RecentClips.
  if (!fd) return std::nullopt;
  return tyndle::find_recent_clips_root(fd.get(), drive);
}

// Every scanned clip is either eligible or skipped as too old, so total_scanned is their sum.
// These scans never count encrypted or no_valid_sei skips. Minute and camera are null together,
// since both come from one name parse. Links, FIFOs, later duplicates and non-UTF-8 names land in
// no count at all.
void expect_invariants(const Json& r) {
  EXPECT_EQ(r["total_scanned"].get<int>(), static_cast<int>(r["eligible"].size()) + r["skipped"]["too_old"].get<int>());
  EXPECT_EQ(r["skipped"]["encrypted"], 0);
  EXPECT_EQ(r["skipped"]["no_valid_sei"], 0);
  for (const auto& i : r["eligible"]) EXPECT_EQ(i["minute"].is_null(), i["camera"].is_null());
}

// Tests compare the whole dump string, so the key order and every zero skip count are part of what
// is checked.
const std::string kEmpty =
    R"({"eligible":[],"skipped":{"too_old":0,"encrypted":0,"no_valid_sei":0},"total_scanned":0})";

class ScanDrive : public ::testing::Test {
 protected:
  // Each test gets a drive with the usual RecentClips path already made and that drive as its
  // single allowed root; real_path gives the resolved form that result paths are compared against.
  void SetUp() override {
    drive = real_path(tmp.path()) + "/USB";
    recent = drive + "/TeslaCam/RecentClips";
    make_dirs(recent);
    roots = {drive};
  }
  // Writes a clip at a path relative to the drive and returns the full path for set_mtime; the
  // default content is 4 bytes, which is where size_bytes 4 comes from.
  std::string clip(const std::string& rel, const std::string& bytes = "clip") {
    const std::string p = drive + "/" + rel;
    write_text(p, bytes);
    return p;
  }
  TempDir tmp;
  std::string drive, recent;
  std::vector<std::string> roots;
};

TEST_F(ScanDrive, RefusedDrivesAndMissingRecentClipsGiveTheEmptyResult) {
  EXPECT_EQ(scan_footage(real_path(tmp.path()), roots).dump(), kEmpty);  // outside every root
  EXPECT_EQ(scan_footage(drive + "/missing", roots).dump(), kEmpty);
  EXPECT_EQ(scan_footage(drive, {}).dump(), kEmpty);

  TempDir t2;
  const std::string d2 = real_path(t2.path());
  // RecentClips exists here only below SentryClips, SavedClips and .Trash, and the search finds
  // none of them even though one holds a clip.
  make_dirs(d2 + "/TeslaCam/SentryClips/RecentClips");
  make_dirs(d2 + "/TeslaCam/SavedClips/x/RecentClips");
  make_dirs(d2 + "/.Trash/RecentClips");
  write_text(d2 + "/TeslaCam/SentryClips/RecentClips/2024-01-05_10-20-30-front.mp4", "x");
  EXPECT_EQ(scan_footage(d2, {d2}).dump(), kEmpty);
  EXPECT_EQ(find_recent_clips_root(d2), std::nullopt);
}

TEST_F(ScanDrive, RecentClipsFoundInAnyCaseAtAnyDepth) {
  struct Case {
    std::vector<std::string> dirs;
    std::string want;
  };
  const std::vector<Case> cases = {
      {{"TeslaCam/RECENTCLIPS"}, "/TeslaCam/RECENTCLIPS"},
      {{"recentclips"}, "/recentclips"},
      {{"Backup/TeslaCam/RecentClips"}, "/Backup/TeslaCam/RecentClips"},
      // A folder's own subfolders are all tested before the walk goes deeper.
      {{"RecentClips", "A/B/RecentClips", "TeslaCam/RecentClips"}, "/RecentClips"},
  };
  // Each case gets a fresh drive, so folders made for an earlier case cannot be found.
  for (const auto& c : cases) {
    TempDir t;
    const std::string d = real_path(t.path());
    for (const auto& dir : c.dirs) make_dirs(d + "/" + dir);
    EXPECT_EQ(find_recent_clips_root(d), d + c.want);
  }
}

TEST_F(ScanDrive, SubtreeOfTheFolderListedFirstWins) {
  TempDir t;
  const std::string d = real_path(t.path());
  make_dirs(d + "/A/B/RecentClips");
  make_dirs(d + "/TeslaCam/RecentClips");
  // readdir order is not fixed, so the expected winner is read from entry_names. After testing a
  // folder's own children, the search walks each child's whole subtree in listing order, so
  // A/B/RecentClips wins when A is listed first even though it is deeper.
  std::string first;
  for (const auto& n : entry_names(d))
    if (first.empty() && (n == "A" || n == "TeslaCam")) first = n;
  EXPECT_EQ(find_recent_clips_root(d), first == "A" ? d + "/A/B/RecentClips" : d + "/TeslaCam/RecentClips");
}

TEST_F(ScanDrive, ClipNamesMinutesCamerasAndTimes) {
  ScopedTz tz("UTC");
  const auto now = Clock::from_time_t(1704450000);  // 2024-01-05 10:20:00 UTC
  const std::int64_t mtime = 1704440000;
  // Of these eight names, notes.txt is not an mp4 and the ._ name is left out, so six are scanned;
  // the .MP4 name shows the extension test ignores case.
  for (const std::string name : {"2024-01-05_10-20-30-front.MP4", "._2024-01-05_10-20-30-front.mp4", "notes.txt",
                                 "dashcam.mp4", "2024-01-05_10-20-30.mp4", "2024-13-05_10-20-30-front.mp4",
                                 "2024-01-05_10-20-30-left_repeater.mp4", "2024-01-05_10-20-30x.mp4"}) {
    // The 0.7 s fraction lets the fallback ts show that sub-second parts are dropped, not rounded
    // up.
    set_mtime(clip("TeslaCam/RecentClips/" + name), mtime, 700000000);
  }
  const Json r = scan_footage(drive, roots, now);
  expect_invariants(r);
  EXPECT_EQ(r["total_scanned"], 6);
  ASSERT_EQ(eligible_names(r),
            (std::vector<std::string>{"2024-01-05_10-20-30-front.MP4", "2024-01-05_10-20-30-left_repeater.mp4",
                                      "2024-01-05_10-20-30.mp4", "2024-01-05_10-20-30x.mp4",
                                      "2024-13-05_10-20-30-front.mp4", "dashcam.mp4"}));
  const Json& front = r["eligible"][0];
  // ts 1704450030 is 30 s past now's 1704450000: it is read from the name in UTC, not from the
  // mtime.
  EXPECT_EQ(front.dump(), R"({"name":"2024-01-05_10-20-30-front.MP4","path":")" + recent +
                              R"(/2024-01-05_10-20-30-front.MP4","size":"4.0 B","size_bytes":4,"type":"recent",)"
                              R"("ts":1704450030,"minute":"2024-01-05_10-20-30","camera":"front"})");
  EXPECT_EQ(r["eligible"][1]["camera"], "left_repeater");
  EXPECT_TRUE(r["eligible"][2]["minute"].is_null());
  EXPECT_EQ(r["eligible"][2]["ts"], 1704450030);  // time from the name without a camera
  EXPECT_TRUE(r["eligible"][3]["minute"].is_null());
  EXPECT_EQ(r["eligible"][4]["ts"], mtime);  // month 13: modification time, truncated
  EXPECT_TRUE(r["eligible"][4]["camera"].is_null());
  EXPECT_EQ(r["eligible"][5]["ts"], mtime);
}

TEST(MinuteAndCamera, NameRules) {
  using P = std::pair<std::string, std::string>;
  EXPECT_EQ(minute_and_camera("2024-01-05_10-20-30-front.mp4"), P("2024-01-05_10-20-30", "front"));
  // The camera is everything between the 20-character stem and the last dot, dots included.
  EXPECT_EQ(minute_and_camera("2024-01-05_10-20-30-f.x.mp4"), P("2024-01-05_10-20-30", "f.x"));
  EXPECT_EQ(minute_and_camera("2024-01-05_10-20-30-.mp4"), std::nullopt);  // stem of 20 characters
  EXPECT_EQ(minute_and_camera("2024-01-05_10-20-30_front.mp4"), std::nullopt);
  // The date and time must exist: day 30 of month 2, hour 24, second 60 and a one-digit month are
  // all refused.
  EXPECT_EQ(minute_and_camera("2024-02-30_10-20-30-front.mp4"), std::nullopt);
  EXPECT_EQ(minute_and_camera("2024-01-05_24-00-00-front.mp4"), std::nullopt);
  EXPECT_EQ(minute_and_camera("2024-01-05_10-20-60-front.mp4"), std::nullopt);
  EXPECT_EQ(minute_and_camera("2024-1-05_10-20-30-front.mp4"), std::nullopt);
  // parse_clip_time takes the 19-character stem alone, needs the underscore between date and time,
  // and checks leap years.
  EXPECT_FALSE(parse_clip_time("2024-01-05 10-20-30").has_value());
  EXPECT_TRUE(parse_clip_time("2024-02-29_23-59-59").has_value());
  EXPECT_FALSE(parse_clip_time("2023-02-29_23-59-59").has_value());
}

TEST_F(ScanDrive, DuplicateNamesCountOnceInWalkOrder) {
  ScopedTz tz("UTC");
  const auto now = Clock::from_time_t(1704450000);
  const std::string n = "2024-01-05_10-20-30-front.mp4";
  make_dirs(recent + "/b");
  make_dirs(recent + "/a/deep");
  make_dirs(recent + "/SentryClips");  // not pruned below RecentClips
  set_mtime(clip("TeslaCam/RecentClips/b/" + n, "bbb"), 1704440000);
  set_mtime(clip("TeslaCam/RecentClips/a/deep/" + n, "aa"), 1704440000);
  set_mtime(clip("TeslaCam/RecentClips/SentryClips/2024-01-05_10-21-30-back.mp4"), 1704440000);
  // Both copies of n share a name, so only the first in walk order counts. Subfolder a is visited
  // before b even though b was made first, so the b copy lands in no count.
  Json r = scan_footage(drive, roots, now);
  expect_invariants(r);
  EXPECT_EQ(r["total_scanned"], 2);
  EXPECT_EQ(eligible_names(r), (std::vector<std::string>{"2024-01-05_10-21-30-back.mp4", n}));
  EXPECT_EQ(r["eligible"][1]["path"], recent + "/a/deep/" + n);

  // A copy directly in RecentClips comes before any in a subfolder.
  set_mtime(clip("TeslaCam/RecentClips/" + n, "top"), 1704440000);
  r = scan_footage(drive, roots, now);
  // Still two: the top-level copy takes the name's place, and both subfolder copies drop out.
  EXPECT_EQ(r["total_scanned"], 2);
  EXPECT_EQ(r["eligible"][0]["path"], recent + "/" + n);
}

TEST_F(ScanDrive, AgeLimitIsThirtyOneDaysByModificationTime) {
  ScopedTz tz("UTC");
  const std::int64_t now_s = 1704450000;
  const auto now = Clock::from_time_t(now_s);
  // now minus 31 days minus 1 s is one second past the cutoff, so it is too old. The b clip at
  // exactly the cutoff stays eligible, so the bound is inclusive.
  set_mtime(clip("TeslaCam/RecentClips/2024-01-05_10-20-30-a.mp4"), now_s - 31 * 86400 - 1);
  set_mtime(clip("TeslaCam/RecentClips/2024-01-05_10-20-30-b.mp4"), now_s - 31 * 86400);  // exactly at the cutoff
  set_mtime(clip("TeslaCam/RecentClips/2020-01-01_00-00-00-c.mp4"), now_s - 30 * 86400);  // old name, new file
  // A too-old file blocks later files of its name.
  make_dirs(recent + "/z");
  set_mtime(clip("TeslaCam/RecentClips/z/2024-01-05_10-20-30-a.mp4"), now_s);
  const Json r = scan_footage(drive, roots, now);
  expect_invariants(r);
  // Three are scanned (a, b and c); the z copy of a lands in no count, because its name was
  // already taken by the too-old file.
  EXPECT_EQ(r["total_scanned"], 3);
  EXPECT_EQ(r["skipped"]["too_old"], 1);
  EXPECT_EQ(eligible_names(r), (std::vector<std::string>{"2020-01-01_00-00-00-c.mp4", "2024-01-05_10-20-30-b.mp4"}));
}

TEST_F(ScanDrive, LinksAreInNoCountAndNotEntered) {
  ScopedTz tz("UTC");
  const auto now = Clock::from_time_t(1704450000);
  make_dirs(drive + "/elsewhere");
  set_mtime(clip("elsewhere/2024-01-05_10-20-30-front.mp4"), 1704440000);
  // Links to a file or a folder and a FIFO inside RecentClips are neither scanned nor entered. The
  // result is exactly kEmpty, since the real clip under elsewhere lies outside RecentClips.
  make_link(drive + "/elsewhere/2024-01-05_10-20-30-front.mp4", recent + "/2024-01-05_10-20-30-front.mp4");
  make_link(drive + "/elsewhere", recent + "/linked");
  make_fifo(recent + "/2024-01-05_10-20-30-fifo.mp4");
  EXPECT_EQ(scan_footage(drive, roots, now).dump(), kEmpty);

  // A RecentClips that is itself a link is found but nothing below it counts.
  TempDir t;
  const std::string d = real_path(t.path());
  make_dirs(d + "/TeslaCam");
  make_dirs(d + "/real");
  write_text(d + "/real/2024-01-05_10-20-30-front.mp4", "x");
  make_link(d + "/real", d + "/TeslaCam/RecentClips");
  EXPECT_EQ(scan_footage(d, {d}, now).dump(), kEmpty);
}

// ------------------------------------------------------------ hostile drives

using tyndle::kMaxWalkDepth;
using tyndle::test::DeepChain;
using tyndle::test::kChainDepth;
using tyndle::test::kChainStack;
using tyndle::test::run_with_stack;
using tyndle::test::write_at;

TEST_F(ScanDrive, DeepChainsBelowRecentClipsAreScannedToAFixedDepth) {
  ScopedTz tz("UTC");
  const auto now = Clock::from_time_t(1704450000);
  // Clip names carry their level, so that every copy counts on its own.
  DeepChain chain(recent, "d", kChainDepth, [](int fd, int level) {
    // Clips sit at level 2, at the depth limit, one level past it, and near the chain's end; only
    // the first two are within reach.
    if (level == 2 || level == kMaxWalkDepth || level == kMaxWalkDepth + 1 || level == kChainDepth - 1)
      write_at(fd, "2024-01-05_10-20-30-L" + std::to_string(level) + ".mp4", "x");
  });
  Json r;
  run_with_stack(kChainStack, [&] { r = scan_footage(drive, roots, now); });
  expect_invariants(r);
  EXPECT_EQ(eligible_names(r),
            (std::vector<std::string>{"2024-01-05_10-20-30-L2.mp4",
                                      "2024-01-05_10-20-30-L" + std::to_string(kMaxWalkDepth) + ".mp4"}));
}

// The search for RecentClips runs in a child whose descriptor limit is far
// below the chain's depth: a search that kept one descriptor open per level
// could not get there.
int search_in_child(const std::string& drive, std::optional<std::string>* found) {
  int out[2];
  if (::pipe(out) != 0) return -1;
  // The child writes '+' and the found path, or '-' when nothing is found, then leaves with _exit;
  // the parent reads until end of file.
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(out[0]);
    // With 24 descriptors, a search that held one descriptor per level would run out long before
    // reaching level 60.
    const rlimit few{24, 24};
    ::setrlimit(RLIMIT_NOFILE, &few);
    std::string answer = "-";
    run_with_stack(kChainStack, [&] {
      if (const auto f = find_recent_clips_root(drive)) answer = "+" + *f;
    });
    (void)!::write(out[1], answer.data(), answer.size());
    ::_exit(0);
  }
  ::close(out[1]);
  std::string answer;
  char buf[4096];
  // read returns 0 only after every write end is closed, which is why the parent closed its own
  // copy first.
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) answer.append(buf, static_cast<size_t>(n));
  ::close(out[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A child that crashed or was killed leaves the status not exited or the answer empty. This
  // returns -1 so the caller's ASSERT fails, instead of reading a wrong answer.
  if (!WIFEXITED(status) || answer.empty()) return -1;
  *found = answer[0] == '+' ? std::optional<std::string>(answer.substr(1)) : std::nullopt;
  return 0;
}

TEST(RecentClipsSearch, DeepChainsHoldNoDescriptorPerLevelAndStopAtAFixedDepth) {
  struct Case {
    int level;  // where RecentClips sits beside the chain's next folder
    int depth;  // of the chain
    bool found;
  };
  // RecentClips at level 60 and at kMaxWalkDepth is found. One level deeper it is not found, nor
  // near the end of a kChainDepth chain, so the limit also holds on the longest chain.
  const Case cases[] = {{60, 200, true},
                        {kMaxWalkDepth, 200, true},
                        {kMaxWalkDepth + 1, 200, false},
                        {kChainDepth - 10, kChainDepth, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.level);
    TempDir t;
    const std::string d = real_path(t.path());
    DeepChain chain(d, "d", c.depth, [&](int fd, int level) {
      if (level == c.level) ::mkdirat(fd, "RecentClips", 0755);
    });
    std::optional<std::string> found;
    ASSERT_EQ(search_in_child(d, &found), 0);
    EXPECT_EQ(found, c.found ? std::optional<std::string>(chain.path(c.level) + "/RecentClips") : std::nullopt);
  }
}

class ScanNames : public ScanDrive {
 protected:
  // Reads the startup log under the temporary HOME and keeps, from each line that mentions "left
  // out", the text after its first double space. A missing log file gives an empty list.
  std::vector<std::string> left_out_lines() {
    std::vector<std::string> out;
    const std::string log = home.path() + "/.tyndle/startup.log";
    if (!tyndle::test::exists(log)) return out;
    const std::string text = tyndle::test::read_text(log);
    for (size_t start = 0; start < text.size();) {
      size_t end = text.find('\n', start);
      if (end == std::string::npos) end = text.size();
      const std::string line = text.substr(start, end - start);
      if (line.find("left out") != std::string::npos) out.push_back(line.substr(line.find("  ") + 2));
      start = end + 1;
    }
    return out;
  }
  TempDir home;
  // HOME points at a fresh folder while the fixture lives, so the log read back holds only this
  // test's lines.
  tyndle::test::ScopedEnv home_env{"HOME", home.path().c_str()};
};

TEST_F(ScanNames, NamesThatAreNotUtf8AreLeftOutOfTheScanAndCounted) {
  ScopedTz tz("UTC");
  const auto now = Clock::from_time_t(1704450000);
  clip("TeslaCam/RecentClips/2024-01-05_10-20-30-front.mp4", "front");
  // \xff and \xfe are not valid UTF-8. This name and the x\xfe folder are left out, so the clip
  // below that folder is never reached, and the log counts 2 names in recent.
  clip("TeslaCam/RecentClips/2024-01-05_10-20-30-\xff.mp4", "bad byte");
  // U+FFFD is valid text: it names its own file and nothing else.
  const std::string fffd = "2024-01-05_10-20-30-\xef\xbf\xbd.mp4";
  clip("TeslaCam/RecentClips/" + fffd, "replacement character");
  make_dirs(recent + "/x\xfe");
  clip("TeslaCam/RecentClips/x\xfe/2024-01-05_10-20-31-back.mp4", "below a bad folder name");

  const Json r = scan_footage(drive, roots, now);
  expect_invariants(r);
  EXPECT_EQ(eligible_names(r), (std::vector<std::string>{"2024-01-05_10-20-30-front.mp4", fffd}));
  EXPECT_EQ(r["total_scanned"], 2);
  // The guard lets a wrong count fail the checks above without indexing past the end of eligible.
  if (r["eligible"].size() == 2) {
    EXPECT_EQ(tyndle::test::read_text(r["eligible"][1]["path"].get<std::string>()), "replacement character");
    EXPECT_EQ(r["eligible"][1]["camera"], "\xef\xbf\xbd");
  }
  EXPECT_EQ(left_out_lines(),
            std::vector<std::string>{"left out 2 names that are not valid UTF-8 in '" + recent + "'"});

  // A RecentClips folder below a folder whose name is not UTF-8 is not
  // found: every path below it would reach the page altered.
  TempDir t;
  const std::string d = real_path(t.path());
  make_dirs(d + "/Tesla\xff/RecentClips");
  write_text(d + "/Tesla\xff/RecentClips/2024-01-05_10-20-30-front.mp4", "x");
  write_text(d + "/notes\xff.txt", "a file: the search does not look at files");
  EXPECT_EQ(scan_footage(d, {d}, now).dump(), kEmpty);
  // back() takes the newest line, because the log still holds the line from the first scan.
  EXPECT_EQ(left_out_lines().back(), "left out 1 name that is not valid UTF-8 in '" + d + "'");
}

TEST(LocalTime, BerlinClockChanges) {
  ScopedTz tz("Europe/Berlin");
  // Skipped hour: read with the offset before the change (+01:00).
  EXPECT_EQ(local_to_epoch(*parse_clip_time("2024-03-31_02-30-00")), 1711848600);  // 01:30 UTC
  // Repeated hour: its first occurrence (+02:00).
  EXPECT_EQ(local_to_epoch(*parse_clip_time("2024-10-27_02-30-00")), 1729989000);  // 00:30 UTC
  EXPECT_EQ(local_to_epoch(*parse_clip_time("2024-10-27_03-30-00")), 1729996200);  // 02:30 UTC
  // In summer time (+02:00), noon local time is 10:00 UTC.
  EXPECT_EQ(local_to_epoch(*parse_clip_time("2024-07-01_12-00-00")), 1719828000);
  // 1711846799 is 1711848600 - 1801: 01:59:59 local at +01:00, one second before the clocks jump.
  EXPECT_EQ(clip_ts("2024-03-31_01-59-59-front.mp4", 0, 0), 1711846799);
}

TEST_F(ScanDrive, CutoffIsWallClockArithmeticAcrossClockChange) {
  ScopedTz tz("Europe/Berlin");
  // Now: 2024-04-15 12:00 CEST (10:00 UTC). Cutoff: 2024-03-15 12:00 CET (11:00 UTC),
  // an hour later than 31 * 86400 seconds back.
  const auto now = Clock::from_time_t(1713175200);
  // The old clip's mtime, 1710498600, is 30 minutes before the cutoff 1710500400, so it is too
  // old; edge sits exactly on the cutoff. A plain 31 * 86400 back from now gives 1713175200 -
  // 2678400 = 1710496800, which would have kept old.
  set_mtime(clip("TeslaCam/RecentClips/2024-03-15_11-30-00-old.mp4"), 1710498600);   // 11:30 CET
  set_mtime(clip("TeslaCam/RecentClips/2024-03-15_12-00-00-edge.mp4"), 1710500400);  // 12:00 CET
  const Json r = scan_footage(drive, roots, now);
  expect_invariants(r);
  EXPECT_EQ(r["skipped"]["too_old"], 1);
  EXPECT_EQ(eligible_names(r), std::vector<std::string>{"2024-03-15_12-00-00-edge.mp4"});
  EXPECT_EQ(r["eligible"][0]["ts"], 1710500400);  // 12:00 CET read from the name
}

}  // namespace
