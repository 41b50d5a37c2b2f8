#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "drives/ladder.h"
#include "metadata/sei.h"
#include "util/errors.h"

namespace {

using tyndle::Compare;
using tyndle::compare;
using tyndle::Json;
using tyndle::judge_minute;
using tyndle::Number;
using tyndle::parse_hour;
using tyndle::read_limits;
using tyndle::SeiMetadata;

// The outcome of a <op> b on two page values: "true", "false" or the error.
std::string outcome(const Json& a, Compare op, const Json& b) {
  try {
    return compare(Number::of(a), op, Number::of(b)) ? "true" : "false";
  } catch (const tyndle::Error& e) {
    return std::string(e.kind()) + ": " + e.what();
  }
}

TEST(Ladder, ComparesAsThePagesRulesDo) {
  struct Case {
    Json a;
    Compare op;
    Json b;
    std::string want;
  };
  const std::vector<Case> cases = {
      // Integers compare exactly, even where doubles could not tell them apart.
      {9007199254740992, Compare::Below, 9007199254740993, "true"},
      {9007199254740993, Compare::AtMost, 9007199254740992, "false"},
      // Integers past INT64_MAX, as the page may send a threshold, stay positive.
      {Json(18446744073709551615u), Compare::AtLeast, 65, "true"},
      {Json(9223372036854775808u), Compare::AtLeast, Json(9223372036854775807), "true"},
      {65, Compare::AtMost, Json(18446744073709551615u), "true"},
      // The page's non-negative integers arrive unsigned; INT64_MAX itself stays exact.
      {Json(9223372036854775807u), Compare::AtMost, Json(9223372036854775806), "false"},
      {true, Compare::AtLeast, 1, "true"},
      {false, Compare::Below, 1, "true"},
      {2, Compare::AtMost, 2.0, "true"},
      {2.5, Compare::Below, 3, "true"},
      {"5", Compare::AtMost, 5, "TypeError: '<=' not supported between instances of 'str' and 'int'"},
      {1, Compare::AtLeast, nullptr, "TypeError: '>=' not supported between instances of 'int' and 'NoneType'"},
      {2.5, Compare::AtMost, false, "false"},
      {2.5, Compare::Below, "x", "TypeError: '<' not supported between instances of 'float' and 'str'"},
      {Json::array(), Compare::Below, Json::object(),
       "TypeError: '<' not supported between instances of 'list' and 'dict'"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(c.a, c.op, c.b), c.want) << c.a.dump() << " " << c.b.dump();
}

TEST(Ladder, ThresholdsReplaceOnlyTheKeysSent) {
  const auto defaults = read_limits(nullptr);
  EXPECT_EQ(defaults.min_speed.i, 5);
  EXPECT_EQ(defaults.max_speed.i, 65);
  EXPECT_EQ(defaults.night_start.i, 22);
  EXPECT_EQ(defaults.night_end.i, 5);
  EXPECT_EQ(defaults.min_rows.i, 100);
  // A null limit is kept as sent: it fails only once compared.
  const auto l = read_limits(Json{{"max_speed_kmh", 70.5}, {"night_end_time", nullptr}, {"other", 1}});
  EXPECT_EQ(l.max_speed.d, 70.5);
  EXPECT_FALSE(l.max_speed.integral);
  EXPECT_FALSE(l.night_end.is_number);
  EXPECT_STREQ(l.night_end.type_name, "NoneType");
  EXPECT_EQ(l.min_speed.i, 5);
  try {
    read_limits(Json::array());
    ADD_FAILURE() << "a list as thresholds";
  } catch (const tyndle::TypeError& e) {
    EXPECT_STREQ(e.what(), "thresholds must be an object, not list");
  }
}

TEST(Ladder, HourOfAStemAsIntReadsIt) {
  EXPECT_EQ(parse_hour("2024-05-01_14-30-00"), 14);
  EXPECT_EQ(parse_hour("2024-05-01_+7-30-00"), 7);
  EXPECT_EQ(parse_hour("2024-05-01_ 7-30-00"), 7);
  EXPECT_EQ(parse_hour("2024-05-01_-1-30-00"), -1);
  // Positions count code points: a two-byte letter before the hour moves
  // the hour's bytes, not its place.
  EXPECT_EQ(parse_hour("2024-05-0\u00e9_14-30-00"), 14);
  EXPECT_EQ(parse_hour("\u00e9\u00e9\u00e9\u00e9-05-01_09-30-00"), 9);
  for (const auto& [stem, text] : std::vector<std::pair<std::string, std::string>>{
           {"2024-05-01_x7-30-00", "'x7'"}, {"2024-05-01_", "''"}, {"2024-05-01_+ -30", "'+ '"}}) {
    try {
      parse_hour(stem);
      ADD_FAILURE() << stem;
    } catch (const tyndle::ValueError& e) {
      EXPECT_EQ(std::string(e.what()), "invalid literal for int() with base 10: " + text) << stem;
    }
  }
}

// `rows` messages whose speed samples (first, middle and last message) are
// `kmh`: one value for every message, two for two messages, three otherwise.
std::vector<SeiMetadata> minute_of(std::size_t rows, const std::vector<float>& kmh) {
  std::vector<SeiMetadata> out(rows);
  if (rows == 0) return out;
  const std::size_t sampled[] = {0, rows / 2, rows - 1};
  for (auto& m : out) m.set_vehicle_speed_mps(kmh.front() / 3.6f);
  for (std::size_t k = 0; k < kmh.size(); ++k)
    out[sampled[kmh.size() == 2 ? k * 2 : k]].set_vehicle_speed_mps(kmh[k] / 3.6f);
  return out;
}

TEST(Ladder, VerdictOfAMinute) {
  struct Case {
    std::string hour;
    std::size_t rows;
    std::vector<float> kmh;
    Json thresholds;
    bool eligible;
    double avg;
  };
  const std::vector<Case> cases = {
      // Unequal samples: the mean 9.00333 rounds to 9.0, which meets a
      // maximum of 9 that the exact mean would pass.
      {"14", 100, {9.0f, 9.0f, 9.01f}, nullptr, true, 9.0},
      {"14", 100, {9.0f, 9.0f, 9.01f}, Json{{"max_speed_kmh", 9}}, true, 9.0},
      // (10.12 + 10.13) / 2 is 10.125 exactly: the tie goes to the even 10.12.
      {"14", 2, {10.12f, 10.13f}, Json{{"min_sei_rows_per_minute", 2}, {"min_speed_kmh", 10.125}}, false, 10.12},
      {"14", 2, {10.12f, 10.13f}, Json{{"min_sei_rows_per_minute", 2}, {"max_speed_kmh", 10.12}}, true, 10.12},
      // No telemetry: the average is 0.
      {"14", 0, {}, Json{{"min_sei_rows_per_minute", 0}}, false, 0.0},
      {"14", 0, {}, Json{{"min_sei_rows_per_minute", 0}, {"min_speed_kmh", 0}}, true, 0.0},
      // The built-in limits, at and just past each boundary.
      {"14", 100, {5.0f}, nullptr, true, 5.0},
      {"14", 100, {4.99f}, nullptr, false, 4.99},
      {"14", 100, {65.0f}, nullptr, true, 65.0},
      {"14", 100, {65.01f}, nullptr, false, 65.01},
      {"14", 99, {50.0f}, nullptr, false, 50.0},
      {"22", 100, {50.0f}, nullptr, false, 50.0},
      {"04", 100, {50.0f}, nullptr, false, 50.0},
      {"05", 100, {50.0f}, nullptr, true, 50.0},
      {"21", 100, {50.0f}, nullptr, true, 50.0},
      // A night sent to start at the minute's hour, or to end after it.
      {"14", 100, {50.0f}, Json{{"night_start_time", 14}}, false, 50.0},
      {"14", 100, {50.0f}, Json{{"night_end_time", 15}}, false, 50.0},
  };
  for (const auto& c : cases) {
    const std::string stem = "2024-05-01_" + c.hour + "-30-00";
    const auto gps = minute_of(c.rows, c.kmh);
    const auto v = judge_minute(stem, gps, read_limits(c.thresholds));
    const std::string what = stem + " " + std::to_string(c.rows) + " rows " + c.thresholds.dump();
    EXPECT_EQ(v.eligible, c.eligible) << what;
    EXPECT_EQ(v.avg_speed_kmh, c.avg) << what;
    EXPECT_EQ(v.hour, std::stoi(c.hour)) << what;
    EXPECT_EQ(v.row_count, static_cast<std::int64_t>(c.rows)) << what;
    EXPECT_EQ(v.minute, stem) << what;
  }
}

// The ladder stops at the first rung that fails, so a limit that is no
// number fails the minute only where the ladder reaches it.
TEST(Ladder, ALimitThatIsNoNumberFailsOnlyWhereItIsCompared) {
  struct Case {
    std::string hour;
    std::size_t rows;
    Json thresholds;
    std::string want;  // "eligible", "not eligible" or the error
  };
  const std::vector<Case> cases = {
      // At 23 the night has begun: its end is never asked.
      {"23", 100, Json{{"night_end_time", nullptr}}, "not eligible"},
      {"14", 100, Json{{"night_end_time", nullptr}},
       "TypeError: '<' not supported between instances of 'int' and 'NoneType'"},
      {"14", 100, Json{{"night_start_time", "22"}},
       "TypeError: '>=' not supported between instances of 'int' and 'str'"},
      // The row count is asked by day and by night.
      {"23", 100, Json{{"min_sei_rows_per_minute", "100"}},
       "TypeError: '>=' not supported between instances of 'int' and 'str'"},
      {"23", 100, Json{{"max_speed_kmh", nullptr}}, "not eligible"},
      {"14", 99, Json{{"min_speed_kmh", nullptr}}, "not eligible"},
      {"14", 100, Json{{"min_speed_kmh", nullptr}, {"max_speed_kmh", "x"}},
       "TypeError: '<=' not supported between instances of 'NoneType' and 'float'"},
      {"14", 100, Json{{"max_speed_kmh", Json::array()}},
       "TypeError: '<=' not supported between instances of 'float' and 'list'"},
      {"14", 100, Json{{"min_speed_kmh", 60}, {"max_speed_kmh", nullptr}}, "not eligible"},
      {"xx", 100, Json{{"min_sei_rows_per_minute", nullptr}},
       "ValueError: invalid literal for int() with base 10: 'xx'"},
  };
  for (const auto& c : cases) {
    const auto gps = minute_of(c.rows, {50.0f});
    std::string got;
    try {
      got = judge_minute("2024-05-01_" + c.hour + "-30-00", gps, read_limits(c.thresholds)).eligible ? "eligible"
                                                                                                     : "not eligible";
    } catch (const tyndle::Error& e) {
      got = std::string(e.kind()) + ": " + e.what();
    }
    EXPECT_EQ(got, c.want) << c.hour << " " << c.rows << " " << c.thresholds.dump();
  }
}

}  // namespace
