/*
 * Tests prepare_upload_set, which takes a batch of pending minutes (a stem, a timestamp and camera
 * clips), drops minutes whose clips cannot be used, judges the rest against speed, row and
 * night-hour thresholds, and writes per-clip SEI CSVs, per-minute fused files and per-day GPS logs
 * into a staging folder, answering with listings that carry sizes and hashes. The Prepare fixture
 * builds a drive tree of synthetic clips in a temporary folder and calls the function through
 * run(). Further tests cover the worker count taken from the CPU affinity mask, parallel,
 * concurrent and page-cache runs, and file hashing. The last group drives the one-pass reader
 * through MemoryClip and compares it with extract_sei_messages on its own.
 */
#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <future>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "drives/drives.h"
#include "drives/prepare.h"
#include "metadata/sei.h"
#include "support/clip_builder.h"
#include "support/fs_fixtures.h"
#include "support/test_util.h"
#include "util/errors.h"
#include "util/sha256_hex.h"

namespace {

using tyndle::extract_sei_messages;
using tyndle::Json;
using tyndle::prepare_upload_set;
using tyndle::sha256_hex;
using tyndle::test::entry_names;
using tyndle::test::make_dirs;
using tyndle::test::make_fifo;
using tyndle::test::make_link;
using tyndle::test::read_text;
using tyndle::test::real_path;
using tyndle::test::ScopedEnv;
using tyndle::test::ScopedTz;
using tyndle::test::TempDir;
using tyndle::test::write_text;
namespace clip = tyndle::test::clip;

// Entry names in name order.
std::vector<std::string> list_dir(const std::string& dir) {
  // Sorted here so that the comparisons in the tests do not depend on the order in which the
  // listing returns entries.
  std::vector<std::string> out = entry_names(dir);
  std::sort(out.begin(), out.end());
  return out;
}

// 2024-05-01 14:30:00 in Berlin (CEST).
constexpr std::int64_t kTs = 1714566600;

// Every test gets a fresh temporary tree: one drive root holding a clips folder, plus a staging
// path that does not exist yet.
class Prepare : public ::testing::Test {
 protected:
  void SetUp() override {
    // Every expected path is built from base, so it is resolved once here; the paths written in
    // the tests then compare equal, as strings, to the paths the call reports.
    base = real_path(tmp.path());
    drive = base + "/USB";
    recent = drive + "/TeslaCam/RecentClips";
    // Nested two levels deep and never created, so each call must create the whole chain; the
    // first test checks that it does.
    staging = base + "/staging/nested";
    make_dirs(recent);
    // Only the drive counts as a root; a clip anywhere else drops its minute, as
    // DroppedMinutesAndTheirCounts shows.
    roots = {drive};
  }

  // Writes one camera's clip; `frames` telemetry frames at `speed_mps`.
  std::string write(const std::string& stem, const std::string& camera, std::size_t frames = 120,
                    float speed_mps = 13.42f, std::uint64_t seed = 1) {
    // Only the speed is set on the track; the frame count and seed decide the rest, so equal
    // arguments give byte-identical clips.
    clip::SyntheticTrack track;
    track.speed_mps = speed_mps;
    // Named stem-camera.mp4 inside the clips folder, which is the name and path the clip listing
    // is expected to report.
    const std::string path = recent + "/" + stem + "-" + camera + ".mp4";
    clip::write_clip(path, clip::synthetic_frames(frames, track), {.slice_bytes = 64, .seed = seed});
    return path;
  }

  // Builds the pending-minute object without writing any file, so tests can point a camera at any
  // path, including missing, foreign or non-clip files.
  Json minute(const std::string& stem, std::int64_t ts, const std::vector<std::pair<std::string, std::string>>& clips) {
    Json m = Json::object();
    m["stem"] = stem;
    m["ts"] = ts;
    m["clips"] = Json::array();
    // Clips keep the order given here; the tests depend on that order for the GPS source, the
    // per-camera samples and the listing order.
    for (const auto& [camera, path] : clips) m["clips"].push_back(Json{{"path", path}, {"camera", camera}});
    return m;
  }

  // A whole minute of the given cameras, clips written.
  Json full_minute(const std::string& stem, std::int64_t ts, const std::vector<std::string>& cameras,
                   std::size_t frames = 120, float speed = 13.42f) {
    std::vector<std::pair<std::string, std::string>> clips;
    // Each camera's clip is written before the minute is built, so the files exist when run()
    // reads them.
    for (const auto& cam : cameras) clips.emplace_back(cam, write(stem, cam, frames, speed));
    return minute(stem, ts, clips);
  }

  // A null thresholds value means the defaults, under which hours 22 and 04 are night and 05 and
  // 21 are not. The staging member is read at call time, so a test may point it elsewhere first.
  Json run(const Json& minutes, const Json& thresholds = nullptr) {
    return prepare_upload_set(minutes, roots, staging, thresholds);
  }

  TempDir tmp;
  std::string base, drive, recent, staging;
  std::vector<std::string> roots;
};

TEST_F(Prepare, EmptyBatchStillCreatesTheStagingFolder) {
  // Compared as a dump, so the key order of the answer is checked too: an empty batch yields every
  // list present and both counters at zero.
  EXPECT_EQ(run(Json::array()).dump(),
            R"({"clips":[],"sei":[],"fused":[],"gps":[],"no_valid_sei":0,"dropped_minutes":0,"verdicts":[]})");
  // The staging folder must exist even though nothing was written into it.
  struct stat st;
  ASSERT_EQ(::stat(staging.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
}

TEST_F(Prepare, EligibleMinuteWritesEveryFileWithItsHash) {
  // The day of the GPS log is local, so the zone is pinned; the hour itself comes from the stem.
  ScopedTz tz("Europe/Berlin");
  const std::string stem = "2024-05-01_14-30-00";
  const Json m = full_minute(stem, kTs, {"left_repeater", "back", "front"});
  const Json r = run(Json::array({m}));

  ASSERT_EQ(r["verdicts"].size(), 1u);
  // 13.42 m/s times 3.6 is 48.312 km/h, reported as 48.31; there is one sample per clip for the
  // three clips, and row_count is the 120 frames.
  EXPECT_EQ(r["verdicts"][0].dump(),
            R"({"minute":"2024-05-01_14-30-00","eligible":true,"row_count":120,"samples_kmh":[48.31,48.31,48.31],)"
            R"("avg_speed_kmh":48.31,"hour":14})");
  EXPECT_EQ(r["no_valid_sei"], 0);
  EXPECT_EQ(r["dropped_minutes"], 0);
  ASSERT_EQ(r["clips"].size(), 3u);
  ASSERT_EQ(r["sei"].size(), 3u);
  ASSERT_EQ(r["fused"].size(), 1u);

  // The SEI CSV of the 120 synthetic frames that every camera's clip holds:
  // frames 1000 to 1119 at 13.42 m/s, the position moving 0.0001 degrees
  // every fourth frame, CRLF line ends.
  const std::string kSyntheticCsv = read_text(std::string(TYNDLE_FIXTURES) + "/clips/synthetic_120f.sei");
  const std::vector<std::string> cams = {"left_repeater", "back", "front"};
  for (size_t k = 0; k < 3; ++k) {
    const Json& c = r["clips"][k];
    const std::string clip_path = recent + "/" + stem + "-" + cams[k] + ".mp4";
    const std::string bytes = read_text(clip_path);
    Json expected_clip = Json::object();
    expected_clip["name"] = stem + "-" + cams[k] + ".mp4";
    expected_clip["path"] = clip_path;
    // The readable size is formatted from the same byte count the listing reports as size_bytes.
    expected_clip["size"] = tyndle::fmt_size(static_cast<double>(bytes.size()));
    expected_clip["size_bytes"] = bytes.size();
    expected_clip["type"] = "recent";
    expected_clip["ts"] = kTs;
    expected_clip["minute"] = stem;
    expected_clip["camera"] = cams[k];
    expected_clip["hash"] = sha256_hex(bytes);
    // Comparing dumps also fixes the key order of each clip entry.
    EXPECT_EQ(c.dump(), expected_clip.dump());

    const Json& s = r["sei"][k];
    const std::string csv_path = staging + "/" + stem + "-" + cams[k] + ".sei";
    const std::string csv = read_text(csv_path);
    EXPECT_EQ(s["name"], stem + "-" + cams[k] + ".sei");
    EXPECT_EQ(s["path"], csv_path);
    EXPECT_EQ(s["size_bytes"], csv.size());
    EXPECT_EQ(s["type"], "sei");
    EXPECT_EQ(s["camera"], cams[k]);
    EXPECT_EQ(s["hash"], sha256_hex(csv));
    // All three clips were written from the same 120 frames and seed, so each CSV equals the
    // fixture byte for byte.
    EXPECT_EQ(csv, kSyntheticCsv);
  }
  const Json& f = r["fused"][0];
  const std::string fused_path = staging + "/" + stem + ".fused.sei";
  const std::string fused = read_text(fused_path);
  std::vector<std::string> keys;
  // The fused entry uses the clip key layout, with the list of cameras appended at the end, in
  // clip order.
  for (auto it = f.begin(); it != f.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"name", "path", "size", "size_bytes", "type", "ts", "minute", "camera",
                                            "hash", "cameras"}));
  EXPECT_EQ(f["name"], stem + ".fused.sei");
  EXPECT_EQ(f["type"], "fused_sei");
  EXPECT_TRUE(f["camera"].is_null());
  EXPECT_EQ(f["cameras"], Json(cams));
  EXPECT_EQ(f["size_bytes"], fused.size());
  EXPECT_EQ(f["hash"], sha256_hex(fused));

  ASSERT_EQ(r["gps"].size(), 1u);
  const Json& g = r["gps"][0];
  EXPECT_EQ(g["name"].get<std::string>().substr(0, 11), "2024-05-01-");
  EXPECT_EQ(g["type"], "gps");
  // kTs minus 52200 seconds, that is 14 h 30 min back to the start of the local day.
  EXPECT_EQ(g["ts"], 1714514400);  // local midnight, 2024-05-01 00:00 CEST
  EXPECT_TRUE(g["minute"].is_null());
  EXPECT_EQ(g["hash"], sha256_hex(read_text(g["path"])));
  // Nothing but the finished files is left in the staging folder.
  EXPECT_EQ(list_dir(staging).size(), 5u);
}

TEST_F(Prepare, DroppedMinutesAndTheirCounts) {
  // Lies directly under base, outside the only drive root.
  const std::string outside = base + "/outside.mp4";
  clip::write_clip(outside, clip::synthetic_frames(120), {.slice_bytes = 64});
  const std::string a = "2024-05-01_14-30-00", b = "2024-05-01_14-31-00";
  // Minute a: one clip outside every drive root; the two others carry telemetry.
  Json ma = minute(a, kTs, {{"front", write(a, "front")}, {"back", outside}, {"left", write(a, "left")}});
  // Minute b: two clips without telemetry.
  write_text(recent + "/" + b + "-back.mp4", "not a clip");
  // One clip holds plain text and one is empty, so neither yields telemetry; these two account for
  // no_valid_sei of 2, although the front clip of minute b is good.
  write_text(recent + "/" + b + "-left.mp4", "");
  Json mb = minute(b, kTs + 60,
                   {{"front", write(b, "front")},
                    {"back", recent + "/" + b + "-back.mp4"},
                    {"left", recent + "/" + b + "-left.mp4"}});
  const Json r = run(Json::array({ma, mb}));
  // Dropped minutes leave no verdict and no output at all, not even a GPS point.
  EXPECT_EQ(r.dump(),
            R"({"clips":[],"sei":[],"fused":[],"gps":[],"no_valid_sei":2,"dropped_minutes":2,"verdicts":[]})");
  EXPECT_TRUE(list_dir(staging).empty());
}

TEST_F(Prepare, LinkedAndSwappedClipsDropTheirMinute) {
  const std::string a = "2024-05-01_14-30-00";
  const std::string front = write(a, "front");
  // A link inside the clips folder that points at a valid clip still drops the minute.
  make_link(front, recent + "/linked.mp4");
  // A FIFO is not a regular file; its minute is dropped without an attempt to read it.
  make_fifo(recent + "/fifo.mp4");
  const Json r = run(Json::array({minute(a, kTs, {{"front", front}, {"back", recent + "/linked.mp4"}}),
                                  minute(a, kTs, {{"front", recent + "/fifo.mp4"}})}));
  EXPECT_EQ(r["dropped_minutes"], 2);
  // Neither link nor FIFO counts as a clip without telemetry.
  EXPECT_EQ(r["no_valid_sei"], 0);
}

TEST_F(Prepare, GpsSourceIsTheLastFrontElseTheFirstClip) {
  const std::string a = "2024-05-01_14-30-00";
  // The three clips differ only in frame count (130, 150, 170), so row_count shows which clip the
  // GPS rows came from.
  const std::string first = write(a, "left", 130), second = write(a, "back", 150), front = write(a, "front", 170);
  // No front camera: the first clip, left with 130 rows, is used.
  Json r = run(Json::array({minute(a, kTs, {{"left", first}, {"back", second}})}));
  EXPECT_EQ(r["verdicts"][0]["row_count"], 130);
  r = run(Json::array({minute(a, kTs, {{"left", first}, {"back", second}, {"front", front}})}));
  EXPECT_EQ(r["verdicts"][0]["row_count"], 170);
  // "Front" with 130 rows does not match the name front, so the real front clip with 170 rows
  // stays the source.
  r = run(Json::array({minute(a, kTs, {{"front", front}, {"back", second}, {"Front", first}})}));
  EXPECT_EQ(r["verdicts"][0]["row_count"], 170);  // exactly "front", case-sensitive
}

TEST_F(Prepare, LadderBoundariesAreInclusive) {
  // 100 frames; the thresholds tried below are compared against this row count and against the
  // average speed read back from the verdict.
  const Json base_minute = full_minute("2024-05-01_14-30-00", kTs, {"front", "back"}, 100);
  const Json first = run(Json::array({base_minute}));
  // The average is taken from the answer, not recomputed, so the boundary cases compare against
  // exactly the value the code uses.
  const double avg = first["verdicts"][0]["avg_speed_kmh"].get<double>();
  ASSERT_EQ(first["verdicts"][0]["row_count"], 100);
  ASSERT_TRUE(first["verdicts"][0]["eligible"].get<bool>());

  // Only the stem changes, and with it the hour the night rule sees; the clips stay the same, so
  // rows and speed are equal in every case.
  auto eligible = [&](const std::string& stem, const Json& thresholds) {
    Json m = base_minute;
    m["stem"] = stem;
    return run(Json::array({m}), thresholds)["verdicts"][0]["eligible"].get<bool>();
  };
  const std::string day = "2024-05-01_";
  struct Case {
    std::string hour;
    Json thresholds;
    bool want;
  };
  const std::vector<Case> cases = {
      {"14", Json{{"min_sei_rows_per_minute", 100}}, true},
      {"14", Json{{"min_sei_rows_per_minute", 101}}, false},
      {"14", Json{{"min_speed_kmh", avg}}, true},
      {"14", Json{{"min_speed_kmh", std::nextafter(avg, 1e9)}}, false},
      {"14", Json{{"max_speed_kmh", avg}}, true},
      {"14", Json{{"max_speed_kmh", std::nextafter(avg, 0.0)}}, false},
      {"22", nullptr, false},
      {"04", nullptr, false},
      {"05", nullptr, true},
      {"21", Json::object(), true},
      {"00", Json::object(), false},
      {"14", Json{{"night_start_time", 1}, {"night_end_time", 3}}, false},  // every hour is night
      {"14", Json{{"min_speed_kmh", 49}}, false},
      {"14", Json{{"min_speed_kmh", 0}}, true},
      {"14", Json{{"max_speed_kmh", true}}, false},  // true compares as 1
  };
  for (const auto& c : cases)
    EXPECT_EQ(eligible(day + c.hour + "-30-00", c.thresholds), c.want) << c.hour << " " << c.thresholds.dump();
}

TEST_F(Prepare, IneligibleMinuteKeepsOnlyItsVerdictAndGpsPoints) {
  // In UTC kTs falls at 12:30, yet the verdict gives hour 23, which shows that the hour is read
  // from the stem and not from ts.
  ScopedTz tz("UTC");
  const Json m = full_minute("2024-05-01_23-10-00", kTs, {"front", "back"});
  const Json r = run(Json::array({m}));
  EXPECT_EQ(r["verdicts"][0]["eligible"], false);
  EXPECT_EQ(r["verdicts"][0]["hour"], 23);
  EXPECT_TRUE(r["clips"].empty());
  EXPECT_TRUE(r["sei"].empty());
  EXPECT_TRUE(r["fused"].empty());
  EXPECT_EQ(r["no_valid_sei"], 0);
  ASSERT_EQ(r["gps"].size(), 1u);
  // An ineligible minute still adds its points to the day log, which is then the only file in
  // staging.
  EXPECT_EQ(list_dir(staging), std::vector<std::string>{r["gps"][0]["name"].get<std::string>()});
}

TEST_F(Prepare, NonNumericLimitsFailOnlyWhenCompared) {
  const Json m = full_minute("2024-05-01_14-30-00", kTs, {"front"});
  // Both limits are compared in daytime, so the non-numeric values fail with a type error.
  EXPECT_THROW(run(Json::array({m}), Json{{"max_speed_kmh", nullptr}}), tyndle::TypeError);
  EXPECT_THROW(run(Json::array({m}), Json{{"min_sei_rows_per_minute", "100"}}), tyndle::TypeError);
  // No minute reaches the speed rules at night, so a null maximum fails nothing.
  Json night = m;
  night["stem"] = "2024-05-01_23-30-00";
  EXPECT_NO_THROW(run(Json::array({night}), Json{{"max_speed_kmh", nullptr}}));
}

TEST_F(Prepare, MalformedInputFailsAtTheFirstBadMinuteInOrder) {
  const std::string a = "2024-05-01_14-30-00", b = "2024-05-01_14-31-00";
  // Minute a is eligible and written before any bad minute is reached in the cases below.
  const Json good = full_minute(a, kTs, {"front"});
  const std::string clip_b = write(b, "front");
  struct Case {
    const char* what;
    Json bad;
  };
  Json no_clips = Json{{"stem", b}, {"ts", kTs}};
  Json no_path = minute(b, kTs, {{"front", clip_b}});
  no_path["clips"][0].erase("path");
  Json no_camera = minute(b, kTs, {{"front", clip_b}});
  no_camera["clips"][0].erase("camera");
  Json no_stem = minute(b, kTs, {{"front", clip_b}});
  no_stem.erase("stem");
  // A non-numeric hour in the stem is a value error, not a type error.
  Json bad_hour = minute("2024-05-01_xx-31-00", kTs, {{"front", clip_b}});
  Json empty_clips = minute(b, kTs, {});
  // The stem is replaced below with one that would climb out of the staging folder if it were
  // joined to the path.
  Json not_plain = minute("../../escape", kTs, {{"front", clip_b}});
  not_plain["stem"] = "2024-05-01_14/../../x";
  const std::vector<Case> cases = {{"no clips", no_clips},
                                   {"no path", no_path},
                                   {"no camera", no_camera},
                                   {"no stem", no_stem},
                                   {"bad hour", bad_hour},
                                   {"empty clips", empty_clips},
                                   {"stem with a separator", not_plain}};
  for (const auto& c : cases) {
    // A fresh folder for each case, so the listing shows only what that case wrote.
    TempDir st;
    staging = st.path();
    // The kind reaches the page as the failed call's error kind.
    EXPECT_THROW(run(Json::array({good, c.bad, good})), tyndle::ValueError) << c.what;
    // The minute before the bad one was finished; nothing escaped the folder.
    EXPECT_EQ(list_dir(staging), (std::vector<std::string>{a + "-front.sei", a + ".fused.sei"})) << c.what;
  }
  // The escaping stem left no fused file in base.
  EXPECT_FALSE(::access((base + "/x.fused.sei").c_str(), F_OK) == 0);

  // Of two bad minutes the earlier one's error is reported.
  Json no_stem2 = no_stem;
  try {
    // no_stem2 comes first in the batch, so its error, which names the stem, wins over the missing
    // path of the later minute.
    run(Json::array({no_stem2, no_path}));
    FAIL() << "no error";
  } catch (const std::exception& e) {
    EXPECT_NE(std::string(e.what()).find("stem"), std::string::npos) << e.what();
  }
  // A dropped minute is not read further: no stem needed.
  Json dropped = no_stem;
  // The clip path is missing, so the minute is dropped before its missing stem would be read.
  dropped["clips"][0]["path"] = base + "/missing.mp4";
  EXPECT_EQ(run(Json::array({dropped}))["dropped_minutes"], 1);
}

// Each failure reaches the page with the kind and words of the page's own
// rules; within a minute the first check that fails is the one reported.
TEST_F(Prepare, FailuresKeepTheirKindAndWords) {
  const std::string a = "2024-05-01_14-30-00";
  const Json good = full_minute(a, kTs, {"front"});
  // Copies of the good minute with one top-level key replaced or removed, so each case breaks
  // exactly one thing.
  auto with = [&](const char* key, const Json& value) {
    Json m = good;
    m[key] = value;
    return m;
  };
  auto without = [&](const char* key) {
    Json m = good;
    m.erase(key);
    return m;
  };
  auto clip_with = [&](const char* key, const Json& value) {
    Json m = good;
    // A discarded value marks a key to be erased from the first clip rather than set.
    if (value.is_discarded())
      m["clips"][0].erase(key);
    else
      m["clips"][0][key] = value;
    return m;
  };
  // The discarded value serves only as that erase marker for clip_with.
  const Json gone = Json(Json::value_t::discarded);
  struct Case {
    const char* what;
    Json minutes, thresholds;
    std::string kind, message;
  };
  const std::vector<Case> cases = {
      {"minutes", Json::object(), nullptr, "TypeError", "minutes must be a list, not dict"},
      {"thresholds", Json::array({good}), Json::array(), "TypeError", "thresholds must be an object, not list"},
      {"minute", Json::array({5}), nullptr, "TypeError", "a pending minute must be an object, not int"},
      {"no clips", Json::array({without("clips")}), nullptr, "ValueError", "missing key: 'clips'"},
      {"clips", Json::array({with("clips", "x")}), nullptr, "TypeError", "clips must be a list, not str"},
      {"clip", Json::array({with("clips", Json::array({3}))}), nullptr, "TypeError",
       "a clip must be an object, not int"},
      {"path", Json::array({clip_with("path", 7)}), nullptr, "TypeError", "path must be text, not int"},
      {"no camera", Json::array({clip_with("camera", gone)}), nullptr, "ValueError", "missing key: 'camera'"},
      {"camera", Json::array({clip_with("camera", nullptr)}), nullptr, "TypeError",
       "camera must be text, not NoneType"},
      {"no stem", Json::array({without("stem")}), nullptr, "ValueError", "missing key: 'stem'"},
      {"no ts", Json::array({without("ts")}), nullptr, "ValueError", "missing key: 'ts'"},
      {"no clip", Json::array({with("clips", Json::array())}), nullptr, "ValueError",
       "minute '2024-05-01_14-30-00' has no clips"},
      {"hour", Json::array({with("stem", "2024-05-01_x7-30-00")}), Json{{"min_speed_kmh", "5"}}, "ValueError",
       "invalid literal for int() with base 10: 'x7'"},
      {"night start", Json::array({good}), Json{{"night_start_time", Json::array()}}, "TypeError",
       "'>=' not supported between instances of 'int' and 'list'"},
      {"night end before rows", Json::array({good}), Json{{"min_sei_rows_per_minute", "x"}, {"night_end_time", "y"}},
       "TypeError", "'<' not supported between instances of 'int' and 'str'"},
      {"rows", Json::array({good}), Json{{"min_sei_rows_per_minute", "100"}}, "TypeError",
       "'>=' not supported between instances of 'int' and 'str'"},
      {"min speed", Json::array({good}), Json{{"min_speed_kmh", Json::object()}}, "TypeError",
       "'<=' not supported between instances of 'dict' and 'float'"},
      {"max speed", Json::array({good}), Json{{"max_speed_kmh", nullptr}}, "TypeError",
       "'<=' not supported between instances of 'float' and 'NoneType'"},
      {"stem", Json::array({with("stem", "2024-05-01_14/x")}), nullptr, "ValueError",
       "minute stem is not a plain file name: '2024-05-01_14/x'"},
      {"ts text", Json::array({with("ts", "soon")}), nullptr, "TypeError", "ts must be a number, not str"},
      {"ts bool", Json::array({with("ts", true)}), nullptr, "TypeError", "ts must be a number, not bool"},
  };
  for (const auto& c : cases) {
    std::string kind, message;
    try {
      // A call that throws nothing leaves kind and message empty, so an unexpected success fails
      // both checks.
      run(c.minutes, c.thresholds);
    } catch (const tyndle::Error& e) {
      kind = e.kind();
      message = e.what();
    }
    EXPECT_EQ(kind, c.kind) << c.what;
    EXPECT_EQ(message, c.message) << c.what;
  }
  try {
    // The staging argument is a Json value, so a number can be passed and is refused by type.
    prepare_upload_set(Json::array(), roots, 5, nullptr);
    ADD_FAILURE() << "a number as the staging folder";
  } catch (const tyndle::TypeError& e) {
    EXPECT_STREQ(e.what(), "staging_dir must be text, not int");
  }
}

TEST_F(Prepare, DayLogsInDayOrderWhateverTheMinuteOrder) {
  ScopedTz tz("Europe/Berlin");
  // The day-2 minute is given first; kTs plus 86400 is the same local time one day later.
  const Json day2 = full_minute("2024-05-02_10-00-00", kTs + 86400, {"front"});
  const Json day1 = full_minute("2024-05-01_10-00-00", kTs, {"front"});
  const Json r = run(Json::array({day2, day1}));
  ASSERT_EQ(r["gps"].size(), 2u);
  EXPECT_EQ(r["gps"][0]["name"].get<std::string>().substr(0, 10), "2024-05-01");
  EXPECT_EQ(r["gps"][1]["name"].get<std::string>().substr(0, 10), "2024-05-02");
  // 1714600800 is kTs plus 86400 minus 52200, the local midnight that starts 2024-05-02 in Berlin.
  EXPECT_EQ(r["gps"][1]["ts"], 1714600800);
  // Only the day logs are sorted; fused files keep the order the minutes came in.
  EXPECT_EQ(r["fused"][0]["minute"], "2024-05-02_10-00-00");  // items stay in minute order
}

TEST_F(Prepare, ManyMinutesKeepMinuteAndClipOrder) {
  ScopedTz tz("UTC");
  Json minutes = Json::array();
  std::vector<std::string> want;
  for (int i = 0; i < 19; ++i) {
    char stem[32];
    std::snprintf(stem, sizeof stem, "2024-05-01_14-%02d-00", i);
    // i % 7 == 3 holds for i = 3, 10 and 17, so 3 of the 19 minutes are dropped and 16 remain.
    const bool drop = i % 7 == 3;
    Json m = full_minute(stem, kTs + i * 60, {"front", "back"});
    // Only the second clip goes missing, which is enough to drop the whole minute.
    if (drop) m["clips"][1]["path"] = base + "/missing.mp4";
    minutes.push_back(m);
    if (!drop) {
      want.push_back(std::string(stem) + "-front.mp4");
      want.push_back(std::string(stem) + "-back.mp4");
    }
  }
  const Json r = run(minutes);
  std::vector<std::string> got;
  for (const auto& c : r["clips"]) got.push_back(c["name"]);
  EXPECT_EQ(got, want);
  EXPECT_EQ(r["dropped_minutes"], 3);
  EXPECT_EQ(r["verdicts"].size(), 16u);
  EXPECT_EQ(r["fused"].size(), 16u);
}

// A preparation uses one thread per CPU that it may run on, as taskset or a
// cpuset leaves them, not one per CPU of the machine. The mask is set on a
// thread of the test's own, which is what a bridge call's thread inherits.
TEST(PrepareThreads, FollowTheAffinityMask) {
  // The CPUs this test process may use; the masks below are made from subsets of them.
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  ASSERT_EQ(::sched_getaffinity(0, sizeof allowed, &allowed), 0);
  std::vector<int> cpus;
  for (int c = 0; c < CPU_SETSIZE; ++c)
    if (CPU_ISSET(c, &allowed)) cpus.push_back(c);
  ASSERT_FALSE(cpus.empty());
  // Tries a single CPU, two CPUs where there are two, and all allowed CPUs; with only one CPU the
  // three cases coincide.
  for (const size_t keep : {size_t{1}, std::min<size_t>(2, cpus.size()), cpus.size()}) {
    SCOPED_TRACE("CPUs allowed: " + std::to_string(keep));
    bool masked = false;
    unsigned got = 0;
    // The mask is changed on a new thread so that the test's own thread keeps its full mask for
    // the later cases.
    std::thread([&] {
      cpu_set_t mask;
      CPU_ZERO(&mask);
      for (size_t i = 0; i < keep; ++i) CPU_SET(cpus[i], &mask);
      masked = ::sched_setaffinity(0, sizeof mask, &mask) == 0;
      // Read on the masked thread, so the count reflects that thread's mask.
      got = tyndle::detail::prepare_thread_count();
    }).join();
    ASSERT_TRUE(masked);
    EXPECT_EQ(got, keep);
  }
  // A count set by hand still wins.
  tyndle::detail::set_prepare_threads(3);
  EXPECT_EQ(tyndle::detail::prepare_thread_count(), 3u);
  // Reset after the check so that later tests see a count derived from the mask again.
  tyndle::detail::set_prepare_threads(0);
}

// The parallel run answers and writes exactly what the one-by-one run does,
// and fails with the same first error.
TEST_F(Prepare, ParallelRunEqualsOneByOne) {
  ScopedTz tz("Europe/Berlin");
  Json minutes = Json::array();
  for (int i = 0; i < 11; ++i) {
    char stem[32];
    // The day cycles over 1 to 3; odd i gets hour 23 (night) and even i gets hour 14, and the
    // minute number is i, so every stem is distinct.
    std::snprintf(stem, sizeof stem, "2024-05-0%d_%02d-%02d-00", 1 + i % 3, i % 2 ? 23 : 14, i);
    // Frame counts rise by 3 per minute from 100; at i % 4 == 1 the speed is 1 m/s, 3.6 km/h,
    // though those minutes already fall at night.
    Json m = full_minute(stem, kTs + i * 3600 * 7, {"back", "front", "left"}, 100 + static_cast<size_t>(i) * 3,
                         i % 4 == 1 ? 1.0f : 13.42f);
    // i % 5 == 2 drops the minutes i = 2 and 7.
    if (i % 5 == 2) m["clips"][2]["path"] = base + "/missing.mp4";
    minutes.push_back(m);
  }
  auto run_with = [&](unsigned threads, const Json& batch, const std::string& folder) {
    // The thread count is set around the call and reset afterwards even when it throws, since the
    // error is caught before the reset.
    tyndle::detail::set_prepare_threads(threads);
    Json r;
    std::string error;
    try {
      r = prepare_upload_set(batch, roots, folder, nullptr);
    } catch (const std::exception& e) {
      error = e.what();
    }
    tyndle::detail::set_prepare_threads(0);
    std::vector<std::string> files;
    // Each file is recorded by name and content hash, so the two runs must write identical bytes
    // under identical names.
    for (const auto& name : list_dir(folder)) files.push_back(name + " " + sha256_hex(read_text(folder + "/" + name)));
    return std::make_tuple(r, error, files);
  };
  TempDir one, many;
  const auto a = run_with(1, minutes, one.path());
  const auto b = run_with(8, minutes, many.path());
  EXPECT_EQ(std::get<1>(a), "");
  // Paths name the two staging folders; everything else must agree.
  auto normalize = [](const std::string& j, const std::string& folder) {
    std::string out;
    size_t pos = 0;
    // Each occurrence of the folder path becomes "S"; pos moves past it so the search resumes
    // after the replaced text.
    for (size_t at = j.find(folder); at != std::string::npos; at = j.find(folder, pos)) {
      out.append(j, pos, at - pos);
      out += "S";
      pos = at + folder.size();
    }
    out.append(j, pos, std::string::npos);
    return out;
  };
  const std::string ja = normalize(std::get<0>(a).dump(), one.path());
  const std::string jb = normalize(std::get<0>(b).dump(), many.path());
  EXPECT_EQ(ja, jb);
  EXPECT_EQ(std::get<2>(a), std::get<2>(b));
  // The eligible minutes are the even i at hour 14 other than the dropped i = 2, that is i = 0, 4,
  // 6, 8 and 10: five fused files.
  EXPECT_GT(std::get<0>(a)["fused"].size(), 3u);

  // Two bad minutes: both runs report the earlier one.
  Json bad = minutes;
  // Minute 9 loses a camera and minute 4 loses its stem; minute 4 comes first, so both runs must
  // report the stem.
  bad[9]["clips"][0].erase("camera");
  bad[4].erase("stem");
  TempDir one2, many2;
  const auto c = run_with(1, bad, one2.path());
  const auto d = run_with(8, bad, many2.path());
  EXPECT_NE(std::get<1>(c), "");
  EXPECT_EQ(std::get<1>(c), std::get<1>(d));
  EXPECT_NE(std::get<1>(c).find("stem"), std::string::npos) << std::get<1>(c);
}

TEST_F(Prepare, ConcurrentCallsLeaveWholeFilesAndMatchingHashes) {
  ScopedTz tz("UTC");
  Json minutes = Json::array();
  for (int i = 0; i < 3; ++i)
    minutes.push_back(
        full_minute("2024-05-01_14-3" + std::to_string(i) + "-00", kTs + i * 60, {"front", "back", "left"}, 400));
  // Both calls share one staging folder and write the same file names at the same time.
  auto call = [&] { return prepare_upload_set(minutes, roots, staging, nullptr); };
  for (int round = 0; round < 3; ++round) {
    auto f1 = std::async(std::launch::async, call);
    auto f2 = std::async(std::launch::async, call);
    // Both calls must give identical answers, three rounds in a row, while their writes race.
    const Json r1 = f1.get(), r2 = f2.get();
    EXPECT_EQ(r1, r2);
    for (const char* kind : {"sei", "fused", "gps"})
      for (const auto& item : r1[kind]) {
        // The hash and size in the answer must match the file on disk after both calls, so neither
        // call may leave the other's file half-written.
        const std::string bytes = read_text(item["path"]);
        EXPECT_EQ(item["hash"], sha256_hex(bytes)) << item["name"];
        EXPECT_EQ(item["size_bytes"], bytes.size()) << item["name"];
      }
    // No temporary file stays behind.
    for (const auto& name : list_dir(staging)) EXPECT_NE(name[0], '.') << name;
  }
}

// Clips out of the page cache are read from the device, each read taking
// its turn; clips in the cache are copied without one. Both give the same
// set, and clip hashes are those of the bytes on disk.
TEST_F(Prepare, ClipsInAndOutOfThePageCacheGiveTheSameSet) {
  ScopedTz tz("UTC");
  Json minutes = Json::array();
  std::vector<std::string> paths;
  for (int i = 0; i < 3; ++i) {
    const std::string stem = "2024-05-01_14-3" + std::to_string(i) + "-00";
    Json m = Json::object();
    m["stem"] = stem;
    m["ts"] = kTs + i * 60;
    m["clips"] = Json::array();
    for (const char* cam : {"front", "back"}) {
      const std::string path = recent + "/" + stem + "-" + cam + ".mp4";
      // Larger than one read block, so that whole blocks come from the cache.
      clip::write_clip(path, clip::synthetic_frames(300),
                       {.slice_bytes = 20000, .seed = static_cast<std::uint64_t>(i)});
      m["clips"].push_back(Json{{"path", path}, {"camera", cam}});
      paths.push_back(path);
    }
    minutes.push_back(m);
  }
  auto evict = [&] {
    for (const auto& p : paths) {
      const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
      // fdatasync comes before the advice, since only clean pages can be dropped from the cache.
      ASSERT_GE(fd, 0);
      ::fdatasync(fd);
      ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
      ::close(fd);
    }
  };
  evict();
  // The first run reads the clips from the device, the second finds them in the cache, and the two
  // answers must be equal.
  const Json cold = run(minutes);
  const Json warm = run(minutes);
  EXPECT_EQ(cold, warm);
  ASSERT_EQ(cold["clips"].size(), paths.size());
  for (size_t k = 0; k < paths.size(); ++k) EXPECT_EQ(cold["clips"][k]["hash"], sha256_hex(read_text(paths[k])));
  // One by one, from the device again.
  evict();
  // The second cold run uses one thread.
  tyndle::detail::set_prepare_threads(1);
  const Json serial = run(minutes);
  tyndle::detail::set_prepare_threads(0);
  EXPECT_EQ(serial, warm);
}

TEST_F(Prepare, Sha256FileOfBytesOnDisk) {
  // Over three MiB, so the hash is built across several read chunks and a short last one.
  const std::string big(3 * 1048576 + 17, 'z');  // more than one read chunk
  write_text(base + "/big", big);
  EXPECT_EQ(tyndle::sha256_file(base + "/big"), sha256_hex(big));
  // An empty file gives the hash of empty input and no error.
  write_text(base + "/empty", "");
  EXPECT_EQ(tyndle::sha256_file(base + "/empty"), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  // A missing file throws an OS error rather than returning a value.
  EXPECT_THROW(tyndle::sha256_file(base + "/missing"), tyndle::OsError);
}

TEST_F(Prepare, EmptyStagingTextMeansTheDataFolder) {
  // HOME points into the temporary tree so that the default folder is created there.
  ScopedEnv home("HOME", base.c_str());
  EXPECT_EQ(tyndle::staging_dir(), base + "/.tyndle/upload_staging");
  // An empty string selects the default staging folder, which the call creates.
  prepare_upload_set(Json::array(), roots, "", nullptr);
  struct stat st;
  EXPECT_EQ(::stat((base + "/.tyndle/upload_staging").c_str(), &st), 0);
}

// Generated files go only into the staging folder itself: a link in its
// place, even to a folder, fails the call before anything is written.
TEST_F(Prepare, AStagingFolderThatIsALinkFailsTheCall) {
  ScopedTz tz("Europe/Berlin");
  const Json batch = Json::array({full_minute("2024-05-01_14-30-00", kTs, {"front"})});
  make_dirs(base + "/elsewhere");
  make_dirs(base + "/staging");
  // The staging path itself is a link to a real folder, and its parent exists.
  make_link(base + "/elsewhere", staging);
  try {
    run(batch);
    ADD_FAILURE() << "prepared into a link";
  } catch (const tyndle::OsError& e) {
    // The call fails with ELOOP.
    EXPECT_EQ(e.code(), ELOOP);
  }
  // Nothing reached the folder the link points to.
  EXPECT_EQ(list_dir(base + "/elsewhere"), std::vector<std::string>{});
}

// ------------------------------------------------------- the one-pass reader

using tyndle::ClipPass;
using tyndle::ClipSource;
using tyndle::extract_sei_messages_in_one_pass;

// Message lists are compared by frame number alone, which is enough to show that the same frames
// came out in the same order.
std::vector<std::uint64_t> frame_seqs(const std::vector<tyndle::SeiMetadata>& messages) {
  std::vector<std::uint64_t> out;
  for (const auto& m : messages) out.push_back(m.frame_seq_no());
  return out;
}

// A clip in memory whose reads are recorded and fail (EIO) wherever they
// touch [fail_from, fail_to).
struct MemoryClip {
  explicit MemoryClip(std::string b, std::uint64_t from = 0, std::uint64_t to = 0)
      : bytes(std::move(b)), fail_from(from), fail_to(to) {}

  std::string bytes;
  std::uint64_t fail_from = 0, fail_to = 0;
  // Every requested (offset, length) pair is logged before it is checked, failing reads included.
  std::vector<std::pair<std::uint64_t, std::size_t>> reads;

  ClipSource source() {
    ClipSource s;
    s.size = bytes.size();
    // Captures this, so the MemoryClip must stay in place while the source is in use. A read
    // starting at or past the end returns 0. Otherwise n is clipped to the bytes left and the read
    // fails when [offset, offset + n) overlaps the failing range: from 10 to 11, a read at 8 of
    // length 4 covers 8 to 12 and fails.
    s.read_at = [this](std::uint64_t offset, char* buffer, std::size_t length) -> std::int64_t {
      reads.emplace_back(offset, length);
      if (offset >= bytes.size()) return 0;
      const std::size_t n = std::min<std::uint64_t>(length, bytes.size() - offset);
      if (offset < fail_to && offset + n > fail_from) {
        errno = EIO;
        return -1;
      }
      std::memcpy(buffer, bytes.data() + offset, n);
      return static_cast<std::int64_t>(n);
    };
    return s;
  }

  // The pass with a block of `block` bytes; `seen` gets the blocks handed on.
  ClipPass pass(std::size_t block, std::string& seen) {
    // The block buffer lives only for this call; the returned pass holds the messages.
    std::vector<char> buffer(block);
    const ClipSource s = source();
    return extract_sei_messages_in_one_pass(s, buffer, [&](const char* p, std::size_t n) { seen.append(p, n); });
  }
};

// Whatever the layout and the block size, the pass answers what the walk on
// its own answers and hands on every byte once, in order; a clip without
// telemetry is not read on.
TEST(ClipPass, SameMessagesAndEveryByteOnceForEveryLayoutAndBlockSize) {
  const auto frames = clip::synthetic_frames(30);
  // A unit longer than the bound on telemetry units, holding a message that
  // would decode (frame 999 with an unknown field of 1 MiB): skipped unread.
  tyndle::SeiMetadata long_frame = frames[0];
  long_frame.set_frame_seq_no(999);
  const std::string long_unit =
      clip::nal(clip::sei_unit(long_frame.SerializeAsString() + "\xa2\x06\x80\x80\x40" + std::string(1u << 20, 'x')));
  // The unit must exceed the bound with room to spare, so it is skipped and never decoded.
  ASSERT_GT(long_unit.size(), std::size_t{tyndle::kMaxSeiUnitBytes} + 4);
  struct Layout {
    const char* name;
    std::string bytes;
  };
  std::string cut_in_unit = clip::build_clip(frames, {.slice_bytes = 300});
  // Cuts off the moov plus 320 more bytes, so the last slice and the end of the final unit are
  // lost; the moov added back then makes the container complete again.
  cut_in_unit.resize(cut_in_unit.size() - clip::moov().size() - 300 - 20);
  cut_in_unit += clip::moov();  // a complete container whose last unit runs past the end
  const std::vector<Layout> layouts = {
      {"mdat first", clip::build_clip(frames, {.slice_bytes = 300})},
      {"moov first", clip::build_clip(frames, {.faststart = true, .slice_bytes = 300})},
      {"extended mdat", clip::build_clip(frames, {.extended_mdat = true, .slice_bytes = 5000})},
      {"sei only", clip::build_clip(frames, {.slice_bytes = 0})},
      {"mdat of size 0 after moov", clip::moov() + clip::box_with_size("mdat", 0, clip::mdat_payload(frames))},
      {"last unit cut short", cut_in_unit},
      {"no moov", clip::build_clip(frames, {.with_moov = false})},
      {"no mdat", clip::ftyp() + clip::moov()},
      {"empty", ""},
      {"unit over the bound", clip::moov() + clip::box("mdat", long_unit + clip::mdat_payload(frames))},
  };
  for (const auto& layout : layouts) {
    MemoryClip whole{layout.bytes};
    const ClipSource plain = whole.source();
    // The answer of the walk on its own is the reference each block size must match.
    const auto want = frame_seqs(extract_sei_messages(plain));
    // Blocks range from single bytes to 4 MiB, far larger than any clip here.
    for (const std::size_t block : {1ul, 7ul, 1000ul, 65536ul, 1ul << 22}) {
      MemoryClip m{layout.bytes};
      std::string seen;
      const ClipPass p = m.pass(block, seen);
      const std::string what = std::string(layout.name) + ", block " + std::to_string(block);
      EXPECT_EQ(frame_seqs(p.messages), want) << what;
      if (!want.empty()) {
        // Message 999 sits in the oversized unit and must never be returned.
        EXPECT_NE(want.front(), 999u) << what;
      }
      // A clip without telemetry is left incomplete, and nothing is checked about the bytes it
      // handed on.
      if (want.empty()) {
        EXPECT_FALSE(p.complete) << what;
        continue;
      }
      EXPECT_TRUE(p.complete) << what;
      // When telemetry is found, the concatenated blocks must equal the clip exactly, each byte
      // once and in order.
      EXPECT_TRUE(seen == layout.bytes) << what;
    }
  }
}

// After the few header reads, the clip is read in whole blocks, each byte
// once, from the start to the end of the file.
TEST(ClipPass, ReadsAreFewLargeAndInFileOrder) {
  const auto frames = clip::synthetic_frames(200);
  // Large slices make the clip far bigger than one block, so most reads are whole blocks.
  MemoryClip m{clip::build_clip(frames, {.slice_bytes = 20000})};  // about 4 MB
  const std::size_t block = 256 * 1024;
  std::string seen;
  const ClipPass p = m.pass(block, seen);
  ASSERT_EQ(p.messages.size(), 200u);
  std::vector<std::pair<std::uint64_t, std::size_t>> block_reads;
  // Block reads are recognised by their requested length; the remaining reads are header reads.
  for (const auto& r : m.reads)
    if (r.second == block) block_reads.push_back(r);
  ASSERT_FALSE(block_reads.empty());
  EXPECT_LE(m.reads.size() - block_reads.size(), 6u) << "header reads";
  // The block reads run strictly forward from offset 0, with no gaps or repeats.
  for (std::size_t i = 0; i < block_reads.size(); ++i) EXPECT_EQ(block_reads[i].first, i * block) << i;
  // With 4,000,000 bytes and 262,144-byte blocks, 4000000 / 262144 is 15, so 16 block reads, the
  // last at 3,932,160 returning the 67,840 remaining bytes.
  EXPECT_EQ(block_reads.size(), m.bytes.size() / block + 1);  // the last one finds the end of the file
}

// A failed block read: the hash is lost, but the telemetry is lost only when
// the walk itself needs bytes that cannot be read.
TEST(ClipPass, ReadErrorsLoseTheTelemetryOnlyWhereTheWalkReads) {
  const auto frames = clip::synthetic_frames(40);
  const std::string bytes = clip::build_clip(frames, {.slice_bytes = 20000});
  // Where frame 25's SEI unit begins in the clip.
  const std::uint64_t unit = bytes.find(clip::nal(clip::sei_unit(frames[25])));
  // The moov box begins 4 bytes before its type name, at its size field.
  const std::uint64_t moov = bytes.rfind("moov") - 4;
  ASSERT_NE(unit, std::string::npos);
  struct Case {
    const char* where;
    std::uint64_t from, to;
    std::size_t want_messages;
  };
  const std::vector<Case> cases = {
      {"video bytes", unit - 15000, unit - 14000, 40},
      {"the last video bytes", moov - 100, moov, 40},
      {"an SEI unit", unit + 20, unit + 21, 0},
      {"the moov header", moov, moov + 8, 0},
  };
  for (const auto& c : cases) {
    MemoryClip m{bytes, c.from, c.to};
    std::string seen;
    const ClipPass p = m.pass(64 * 1024, seen);
    EXPECT_EQ(p.messages.size(), c.want_messages) << c.where;
    // Every case loses at least one block, so no pass is complete.
    EXPECT_FALSE(p.complete) << c.where;
    if (c.want_messages) {
      MemoryClip whole{bytes};
      EXPECT_EQ(frame_seqs(p.messages), frame_seqs(extract_sei_messages(whole.source())));
    }
    // Blocks are handed on in order and stop at the failure, so nothing past the failing offset
    // reaches the callback.
    EXPECT_LE(seen.size(), c.from) << c.where << ": bytes after the failed block were handed on";
  }
}

// A bad byte anywhere in the clip: the pass keeps or loses the telemetry
// exactly as the walk on its own does, whatever the block size. The walk
// reads ahead through a small buffer, so the two agree only when the pass
// reads the same byte ranges once its blocks are gone.
TEST(ClipPass, ABadByteAnywhereLosesTheTelemetryExactlyWhereTheWalkOnItsOwnDoes) {
  const auto frames = clip::synthetic_frames(12);
  const std::string layouts[] = {clip::build_clip(frames, {.slice_bytes = 60}),
                                 clip::build_clip(frames, {.faststart = true, .slice_bytes = 150})};
  for (const std::string& bytes : layouts) {
    // Every byte offset fails in turn, once as the walk alone sees it and once through the pass at
    // each block size.
    for (std::uint64_t bad = 0; bad < bytes.size(); ++bad) {
      MemoryClip alone{bytes, bad, bad + 1};
      const auto want = frame_seqs(extract_sei_messages(alone.source()));
      for (const std::size_t block : {1ul, 4ul, 4096ul}) {
        MemoryClip m{bytes, bad, bad + 1};
        std::string seen;
        const ClipPass p = m.pass(block, seen);
        // ASSERT rather than EXPECT, so the first mismatch stops the test instead of repeating for
        // every later offset.
        ASSERT_EQ(frame_seqs(p.messages), want) << "bad byte " << bad << " of " << bytes.size() << ", block " << block;
        // Whole blocks cover every byte, so the failing byte always spoils a block and the pass is
        // never complete.
        EXPECT_FALSE(p.complete);
      }
    }
  }
}

}  // namespace
