// Speed samples, one GPS point per second of video, and the day GPS logs.
#include <cmath>
#include <filesystem>
#include <limits>

#include <gtest/gtest.h>

#include "metadata/sei.h"
#include "support/fs_fixtures.h"
#include "support/test_util.h"
#include "util/errors.h"

namespace tyndle {
namespace {

using test::ScopedTz;
using test::TempDir;

// Builds a message with only position and speed set; every other field keeps its default.
SeiMetadata fix(double lat, double lon, float speed = 0) {
  SeiMetadata m;
  m.set_latitude_deg(lat);
  m.set_longitude_deg(lon);
  m.set_vehicle_speed_mps(speed);
  return m;
}

std::vector<SeiMetadata> frames_with_speeds(std::size_t n) {
  std::vector<SeiMetadata> out(n);
  for (std::size_t i = 0; i < n; ++i) out[i].set_vehicle_speed_mps(static_cast<float>(i));
  return out;
}

TEST(SpeedSamples, FirstMiddleLast) {
  struct Case {
    std::size_t n;
    std::vector<double> expected;  // frame i has speed i m/s
  };
  // Only the first, middle and last frames are sampled, converted from m/s to km/h. With 2164
  // frames these are indices 0, 1082 and 2163, which give 0, 3895.2 and 7786.8. Two frames give
  // just the first and last; zero frames give nothing.
  const Case cases[] = {{0, {}}, {1, {0.0}}, {2, {0.0, 3.6}}, {3, {0.0, 3.6, 7.2}}, {2164, {0.0, 3895.2, 7786.8}}};
  for (const Case& c : cases) EXPECT_EQ(speed_samples_kmh(frames_with_speeds(c.n)), c.expected) << c.n;
  // 13.42f times 3.6 is 48.312000274658205, and this is rounded to two decimals.
  EXPECT_EQ(speed_samples_kmh(std::vector<SeiMetadata>{fix(1, 1, 13.42f)}), std::vector<double>{48.31});
}

TEST(TripPoints, OnePointPerSecondOfVideo) {
  const std::vector<SeiMetadata> clip36(36, fix(1, 2));
  const std::vector<SeiMetadata> clip37(37, fix(1, 2));
  // A point is taken every 36 frames, starting at frame 0. So 36 frames yield one point and 37
  // yield two.
  EXPECT_EQ(sample_trip_points({{1718000000, clip36}}).size(), 1u);
  EXPECT_EQ(sample_trip_points({{1718000000, clip37}}).size(), 2u);
  EXPECT_TRUE(sample_trip_points({{1718000000, {}}}).empty());
  EXPECT_TRUE(sample_trip_points({}).empty());

  // Frames 0, 36 and 72 are sampled. Frame 72 has latitude -0 and longitude 0, which counts as no
  // fix, so only two points remain.
  std::vector<SeiMetadata> frames(108, fix(0, 0));
  frames[0] = fix(37.7749, -122.4194, 13.42f);
  frames[36] = fix(0.0, -122.41, 2.675f);
  frames[72] = fix(-0.0, 0.0);  // no fix
  frames[1] = fix(5, 5);        // not sampled
  const auto points = sample_trip_points({{1718000000, frames}});
  ASSERT_EQ(points.size(), 1u + 1u);
  // The time is the start in seconds times 1000, plus 1000 ms for each 36 frames. The speed is
  // rounded to two decimals, so 2.675f becomes 2.67.
  EXPECT_EQ(points[0], (TripPoint{1718000000000, 1718000000000, 37.7749, -122.4194, 0, 13.42, 0, 0, 0}));
  EXPECT_EQ(points[1], (TripPoint{1718000001000, 1718000001000, 0.0, -122.41, 0, 2.67, 0, 0, 0}));

  // Latitude alone, and NaN, count as a position.
  const std::vector<SeiMetadata> lat_only{fix(1.5, 0.0)};
  EXPECT_EQ(sample_trip_points({{0, lat_only}}).size(), 1u);
  const std::vector<SeiMetadata> nan_pos{fix(std::numeric_limits<double>::quiet_NaN(), 0.0)};
  EXPECT_EQ(sample_trip_points({{0, nan_pos}}).size(), 1u);
  const std::vector<SeiMetadata> slow{fix(1, 1, 0.125f)};
  // 0.125f is an exact tie, so it rounds to the even digit, 0.12.
  EXPECT_EQ(sample_trip_points({{0, slow}})[0].speed, 0.12);
}

TEST(TripPoints, TimesAndOrder) {
  std::vector<SeiMetadata> a(73, fix(1, 1));
  std::vector<SeiMetadata> b(73, fix(2, 2));
  // a starts one second after b. Each clip has 73 frames, which gives samples at 0, 36 and 72, so
  // each clip yields three points. The points come back sorted by time.
  const auto points = sample_trip_points({{1718000001, a}, {1718000000, b}});
  std::vector<std::pair<std::int64_t, double>> got;
  for (const auto& p : points) got.emplace_back(p.time, p.lat);
  // Equal times keep clip order (a before b at ...001000 and ...002000).
  const std::vector<std::pair<std::int64_t, double>> expected{{1718000000000, 2}, {1718000001000, 1},
                                                              {1718000001000, 2}, {1718000002000, 1},
                                                              {1718000002000, 2}, {1718000003000, 1}};
  EXPECT_EQ(got, expected);
  for (const auto& p : points) EXPECT_EQ(p.sys_time, p.time);

  // A fractional start: the double rounding of start + q and of the product
  // decides the last millisecond, then truncation.
  const std::vector<SeiMetadata> one{fix(1, 1)};
  // 0.0015 s gives 1.5 ms, which truncates toward zero to 1; -0.0015 s truncates to -1.
  EXPECT_EQ(sample_trip_points({{0.0015, one}})[0].time, 1);
  EXPECT_EQ(sample_trip_points({{-0.0015, one}})[0].time, -1);
  // A start whose millisecond time cannot be represented, or a NaN start, throws ValueError.
  EXPECT_THROW(sample_trip_points({{1e300, one}}), ValueError);
  EXPECT_THROW(sample_trip_points({{std::numeric_limits<double>::quiet_NaN(), one}}), ValueError);
}

TEST(DayGpsLogs, WorkedExampleByteForByte) {
  ScopedTz tz("UTC");
  TempDir dir;
  // Frames 0, 36, 72 and 108 are sampled. Frame 72 has no fix, so the points fall at seconds 0, 1
  // and 3.
  std::vector<SeiMetadata> frames(109, fix(0, 0));
  frames[0] = fix(37.7749, -122.4194, 13.42f);
  frames[36] = fix(37.77501, -122.41935, 0.0f);
  frames[108] = fix(0.00005, -122.41, 2.675f);
  const auto points = sample_trip_points({{1718000000, frames}});
  const auto paths = write_day_gps_logs(points, dir.path());
  // The log lines use the shortest round-trip form and end in a bare LF, unlike the CSV's CRLF. A
  // zero speed is written as 0.0.
  const std::string text =
      "1718000000000,1718000000000,37.7749,-122.4194,0,13.42,0,0,0\n"
      "1718000001000,1718000001000,37.77501,-122.41935,0,0.0,0,0,0\n"
      "1718000003000,1718000003000,5e-05,-122.41,0,2.67,0,0,0\n";
  ASSERT_EQ(paths, std::vector<std::string>{dir / "2024-06-10-10e55447.log"});
  EXPECT_EQ(test::read_text(paths[0]), text);
  // A trailing separator on the folder gives one separator in the path.
  EXPECT_EQ(write_day_gps_logs(points, dir.path() + "/"), paths);
}

TEST(DayGpsLogs, LocalMidnightSplitsDays) {
  ScopedTz tz("Europe/Berlin");
  TempDir dir;
  // Local midnight of 10 June 2024 in Berlin (CEST) is 22:00 UTC the day before.
  const std::int64_t midnight_ms = 1717970400000;
  const std::vector<TripPoint> points{
      {midnight_ms, midnight_ms, 52.5, 13.4, 0, 1.0, 0, 0, 0},
      {midnight_ms - 1, midnight_ms - 1, 52.5, 13.4, 0, 2.0, 0, 0, 0},
      {midnight_ms - 1000, midnight_ms - 1000, 52.5, 13.4, 0, 3.0, 0, 0, 0},
  };
  const auto paths = write_day_gps_logs(points, dir.path());
  ASSERT_EQ(paths.size(), 2u);
  // Points are grouped by their local calendar day, and the paths come back ordered by day, even
  // though the input lists the later day first.
  EXPECT_EQ(std::filesystem::path(paths[0]).filename().string().substr(0, 11), "2024-06-09-");
  EXPECT_EQ(std::filesystem::path(paths[1]).filename().string().substr(0, 11), "2024-06-10-");
  // Within a day the points keep their input order.
  EXPECT_EQ(test::read_text(paths[0]),
            "1717970399999,1717970399999,52.5,13.4,0,2.0,0,0,0\n1717970399000,1717970399000,52.5,13.4,0,3.0,0,0,0\n");
  EXPECT_EQ(test::read_text(paths[1]), "1717970400000,1717970400000,52.5,13.4,0,1.0,0,0,0\n");

  // Under UTC all three points fall on the same day, so only one file is written.
  ScopedTz utc("UTC");
  TempDir other;
  EXPECT_EQ(write_day_gps_logs(points, other.path()).size(), 1u);
}

TEST(DayGpsLogs, NamesFollowContent) {
  ScopedTz tz("UTC");
  TempDir dir;
  // With no points no file is written, and the folder stays empty.
  EXPECT_TRUE(write_day_gps_logs({}, dir.path()).empty());
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));

  std::vector<TripPoint> points{{1718000000000, 1718000000000, 1.0, 2.0, 0, 0.0, 0, 0, 0}};
  const auto first = write_day_gps_logs(points, dir.path());
  test::write_text(first[0], "stale");
  // The same points give the same file name, and the stale content at that name is overwritten.
  EXPECT_EQ(write_day_gps_logs(points, dir.path()), first);
  EXPECT_EQ(test::read_text(first[0]), "1718000000000,1718000000000,1.0,2.0,0,0.0,0,0,0\n");

  points.push_back({1718000001000, 1718000001000, 1.0, 2.0, 0, 0.0, 0, 0, 0});
  // Adding a point changes the file name. The earlier file is left in place.
  const auto second = write_day_gps_logs(points, dir.path());
  ASSERT_EQ(second.size(), 1u);
  EXPECT_NE(second[0], first[0]);
  EXPECT_TRUE(test::exists(first[0]));
}

TEST(DayGpsLogs, FailuresReachTheCaller) {
  ScopedTz tz("UTC");
  TempDir dir;
  const std::vector<TripPoint> ok{{1718000000000, 1718000000000, 1.0, 2.0, 0, 0.0, 0, 0, 0}};
  // Writing into a folder that does not exist throws OsError.
  EXPECT_THROW(write_day_gps_logs(ok, dir / "missing"), OsError);

  // A time the local-time conversion cannot take fails before any file.
  std::vector<TripPoint> bad = ok;
  bad.push_back(
      {std::numeric_limits<std::int64_t>::max(), std::numeric_limits<std::int64_t>::max(), 1, 2, 0, 0, 0, 0, 0});
  EXPECT_THROW(write_day_gps_logs(bad, dir.path()), ValueError);
  // The folder is still empty, so no day file was written, not even the day of the valid point.
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

}  // namespace
}  // namespace tyndle
