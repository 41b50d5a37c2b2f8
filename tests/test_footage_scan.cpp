#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/storage/footage.h"
#include "core/storage/local_time.h"
#include "support/fs_fixtures.h"
#include "support/test_util.h"

namespace {

using tyndle::core::Json;
using tyndle::core::storage::clip_ts;
using tyndle::core::storage::find_recent_clips_root;
using tyndle::core::storage::local_to_epoch;
using tyndle::core::storage::LocalDateTime;
using tyndle::core::storage::minute_and_camera;
using tyndle::core::storage::parse_clip_time;
using tyndle::core::storage::scan_footage;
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

std::vector<std::string> eligible_names(const Json& r) { return item_names(r["eligible"]); }

void expect_invariants(const Json& r) {
  EXPECT_EQ(r["total_scanned"].get<int>(), static_cast<int>(r["eligible"].size()) + r["skipped"]["too_old"].get<int>());
  EXPECT_EQ(r["skipped"]["encrypted"], 0);
  EXPECT_EQ(r["skipped"]["no_valid_sei"], 0);
  for (const auto& i : r["eligible"]) EXPECT_EQ(i["minute"].is_null(), i["camera"].is_null());
}

const std::string kEmpty =
    R"({"eligible":[],"skipped":{"too_old":0,"encrypted":0,"no_valid_sei":0},"total_scanned":0})";

class ScanDrive : public ::testing::Test {
 protected:
  void SetUp() override {
    drive = real_path(tmp.path()) + "/USB";
    recent = drive + "/TeslaCam/RecentClips";
    make_dirs(recent);
    roots = {drive};
  }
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
  std::string first;
  for (const auto& n : entry_names(d))
    if (first.empty() && (n == "A" || n == "TeslaCam")) first = n;
  EXPECT_EQ(find_recent_clips_root(d), first == "A" ? d + "/A/B/RecentClips" : d + "/TeslaCam/RecentClips");
}

TEST_F(ScanDrive, ClipNamesMinutesCamerasAndTimes) {
  ScopedTz tz("UTC");
  const auto now = Clock::from_time_t(1704450000);  // 2024-01-05 10:20:00 UTC
  const std::int64_t mtime = 1704440000;
  for (const std::string name : {"2024-01-05_10-20-30-front.MP4", "._2024-01-05_10-20-30-front.mp4", "notes.txt",
                                 "dashcam.mp4", "2024-01-05_10-20-30.mp4", "2024-13-05_10-20-30-front.mp4",
                                 "2024-01-05_10-20-30-left_repeater.mp4", "2024-01-05_10-20-30x.mp4"}) {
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
  EXPECT_EQ(minute_and_camera("2024-01-05_10-20-30-f.x.mp4"), P("2024-01-05_10-20-30", "f.x"));
  EXPECT_EQ(minute_and_camera("2024-01-05_10-20-30-.mp4"), std::nullopt);  // stem of 20 characters
  EXPECT_EQ(minute_and_camera("2024-01-05_10-20-30_front.mp4"), std::nullopt);
  EXPECT_EQ(minute_and_camera("2024-02-30_10-20-30-front.mp4"), std::nullopt);
  EXPECT_EQ(minute_and_camera("2024-01-05_24-00-00-front.mp4"), std::nullopt);
  EXPECT_EQ(minute_and_camera("2024-01-05_10-20-60-front.mp4"), std::nullopt);
  EXPECT_EQ(minute_and_camera("2024-1-05_10-20-30-front.mp4"), std::nullopt);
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
  Json r = scan_footage(drive, roots, now);
  expect_invariants(r);
  EXPECT_EQ(r["total_scanned"], 2);
  EXPECT_EQ(eligible_names(r), (std::vector<std::string>{"2024-01-05_10-21-30-back.mp4", n}));
  EXPECT_EQ(r["eligible"][1]["path"], recent + "/a/deep/" + n);

  // A copy directly in RecentClips comes before any in a subfolder.
  set_mtime(clip("TeslaCam/RecentClips/" + n, "top"), 1704440000);
  r = scan_footage(drive, roots, now);
  EXPECT_EQ(r["total_scanned"], 2);
  EXPECT_EQ(r["eligible"][0]["path"], recent + "/" + n);
}

TEST_F(ScanDrive, AgeLimitIsThirtyOneDaysByModificationTime) {
  ScopedTz tz("UTC");
  const std::int64_t now_s = 1704450000;
  const auto now = Clock::from_time_t(now_s);
  set_mtime(clip("TeslaCam/RecentClips/2024-01-05_10-20-30-a.mp4"), now_s - 31 * 86400 - 1);
  set_mtime(clip("TeslaCam/RecentClips/2024-01-05_10-20-30-b.mp4"), now_s - 31 * 86400);  // exactly at the cutoff
  set_mtime(clip("TeslaCam/RecentClips/2020-01-01_00-00-00-c.mp4"), now_s - 30 * 86400);  // old name, new file
  // A too-old file blocks later files of its name.
  make_dirs(recent + "/z");
  set_mtime(clip("TeslaCam/RecentClips/z/2024-01-05_10-20-30-a.mp4"), now_s);
  const Json r = scan_footage(drive, roots, now);
  expect_invariants(r);
  EXPECT_EQ(r["total_scanned"], 3);
  EXPECT_EQ(r["skipped"]["too_old"], 1);
  EXPECT_EQ(eligible_names(r), (std::vector<std::string>{"2020-01-01_00-00-00-c.mp4", "2024-01-05_10-20-30-b.mp4"}));
}

TEST_F(ScanDrive, LinksAreInNoCountAndNotEntered) {
  ScopedTz tz("UTC");
  const auto now = Clock::from_time_t(1704450000);
  make_dirs(drive + "/elsewhere");
  set_mtime(clip("elsewhere/2024-01-05_10-20-30-front.mp4"), 1704440000);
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

TEST(LocalTime, BerlinClockChanges) {
  ScopedTz tz("Europe/Berlin");
  // Skipped hour: read with the offset before the change (+01:00).
  EXPECT_EQ(local_to_epoch(*parse_clip_time("2024-03-31_02-30-00")), 1711848600);  // 01:30 UTC
  // Repeated hour: its first occurrence (+02:00).
  EXPECT_EQ(local_to_epoch(*parse_clip_time("2024-10-27_02-30-00")), 1729989000);  // 00:30 UTC
  EXPECT_EQ(local_to_epoch(*parse_clip_time("2024-10-27_03-30-00")), 1729996200);  // 02:30 UTC
  EXPECT_EQ(local_to_epoch(*parse_clip_time("2024-07-01_12-00-00")), 1719828000);
  EXPECT_EQ(clip_ts("2024-03-31_01-59-59-front.mp4", 0, 0), 1711846799);
}

TEST_F(ScanDrive, CutoffIsWallClockArithmeticAcrossClockChange) {
  ScopedTz tz("Europe/Berlin");
  // Now: 2024-04-15 12:00 CEST (10:00 UTC). Cutoff: 2024-03-15 12:00 CET (11:00 UTC),
  // an hour later than 31 * 86400 seconds back.
  const auto now = Clock::from_time_t(1713175200);
  set_mtime(clip("TeslaCam/RecentClips/2024-03-15_11-30-00-old.mp4"), 1710498600);   // 11:30 CET
  set_mtime(clip("TeslaCam/RecentClips/2024-03-15_12-00-00-edge.mp4"), 1710500400);  // 12:00 CET
  const Json r = scan_footage(drive, roots, now);
  expect_invariants(r);
  EXPECT_EQ(r["skipped"]["too_old"], 1);
  EXPECT_EQ(eligible_names(r), std::vector<std::string>{"2024-03-15_12-00-00-edge.mp4"});
  EXPECT_EQ(r["eligible"][0]["ts"], 1710500400);  // 12:00 CET read from the name
}

}  // namespace
