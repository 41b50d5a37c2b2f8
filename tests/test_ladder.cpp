#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "drives/ladder.h"
#include "util/errors.h"

namespace {

using tyndle::Compare;
using tyndle::compare;
using tyndle::Json;
using tyndle::Number;
using tyndle::parse_hour;
using tyndle::read_limits;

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
      {true, Compare::AtLeast, 1, "true"},
      {false, Compare::Below, 1, "true"},
      {2, Compare::AtMost, 2.0, "true"},
      {2.5, Compare::Below, 3, "true"},
      {"5", Compare::AtMost, 5, "TypeError: '<=' not supported between instances of 'str' and 'int'"},
      {1, Compare::AtLeast, nullptr, "TypeError: '>=' not supported between instances of 'int' and 'NoneType'"},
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

}  // namespace
