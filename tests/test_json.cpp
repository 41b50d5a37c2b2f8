#include "util/json.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "util/errors.h"
#include "util/json_text.h"

namespace {

using tyndle::Json;
using namespace tyndle;

// "k12" and the like (built in steps: GCC 12 warns wrongly about "k" + text).
std::string name(const char* prefix, int n) {
  std::string out = prefix;
  out += std::to_string(n);
  return out;
}

// Key names in an order that is neither sorted nor the order of their
// numbers, so that no sorted or hashed order can pass for the insertion
// order.
std::vector<std::string> shuffled_keys(int n) {
  std::vector<std::string> keys;
  keys.reserve(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) keys.push_back(name("k", i));
  std::shuffle(keys.begin(), keys.end(), std::mt19937(12345));
  return keys;
}

TEST(JsonObject, ParsedMembersKeepTheirOrderAndARepeatedKeyItsFirstPlaceAtScale) {
  constexpr int kKeys = 120000;
  const std::vector<std::string> keys = shuffled_keys(kKeys);
  // Every key once with its position as value, then every 1000th key again
  // with a new value.
  std::string text = "{";
  for (int i = 0; i < kKeys; ++i) text += "\"" + keys[static_cast<size_t>(i)] + "\":" + std::to_string(i) + ",";
  for (int i = 0; i < kKeys; i += 1000) text += "\"" + keys[static_cast<size_t>(i)] + "\":\"again\",";
  text.back() = '}';

  const Json value = parse_json_limited(text);
  ASSERT_EQ(value.size(), static_cast<size_t>(kKeys));
  int i = 0;
  for (auto it = value.begin(); it != value.end(); ++it, ++i) {
    ASSERT_EQ(it.key(), keys[static_cast<size_t>(i)]) << "member " << i;
    if (i % 1000 == 0) {
      ASSERT_EQ(it.value(), "again") << it.key();
    } else {
      ASSERT_EQ(it.value(), i) << it.key();
    }
  }
  // Every member is found by its key, and a missing one is not.
  for (int k = 0; k < kKeys; k += 7) ASSERT_TRUE(value.contains(keys[static_cast<size_t>(k)]));
  EXPECT_FALSE(value.contains(name("k", kKeys)));
  EXPECT_EQ(value.at(keys[1]), 1);
}

TEST(JsonObject, MembersAddedOneByOneKeepTheirOrderAndAssignmentKeepsThePlace) {
  // The way the event log builds its line: a first member, then the event's
  // members, a member of the same name only changing the value.
  constexpr int kKeys = 50000;
  const std::vector<std::string> keys = shuffled_keys(kKeys);
  Json entry = Json::object();
  entry["at"] = "now";
  for (const auto& k : keys) entry[k] = k.size();
  entry["at"] = "mine";
  entry[keys[10]] = "changed";
  ASSERT_EQ(entry.size(), static_cast<size_t>(kKeys) + 1);
  auto it = entry.begin();
  EXPECT_EQ(it.key(), "at");
  EXPECT_EQ(it.value(), "mine");
  for (size_t i = 0; i < keys.size(); ++i) ASSERT_EQ((++it).key(), keys[i]);
  EXPECT_EQ(entry[keys[10]], "changed");
}

TEST(JsonObject, ErasingShiftsTheLaterMembersAndLookupsStillFindEveryMember) {
  const std::vector<std::string> keys = shuffled_keys(1000);
  Json object = Json::object();
  for (size_t i = 0; i < keys.size(); ++i) object[keys[i]] = i;
  std::vector<std::string> left = keys;
  // By key, by position and a whole range, from the front, middle and back.
  for (const char* where : {"front", "middle", "back"}) {
    const size_t at = where[0] == 'f' ? 0 : where[0] == 'm' ? left.size() / 2 : left.size() - 1;
    EXPECT_EQ(object.erase(left[at]), 1u) << where;
    left.erase(left.begin() + static_cast<std::ptrdiff_t>(at));
  }
  EXPECT_EQ(object.erase("no such key"), 0u);
  object.erase(object.find(left[100]));
  left.erase(left.begin() + 100);
  object.erase(std::next(object.begin(), 10), std::next(object.begin(), 20));
  left.erase(left.begin() + 10, left.begin() + 20);
  // An empty range erases nothing and answers where it stands.
  EXPECT_EQ(object.erase(std::next(object.begin(), 5), std::next(object.begin(), 5)).key(), left[5]);

  ASSERT_EQ(object.size(), left.size());
  size_t i = 0;
  for (auto it = object.begin(); it != object.end(); ++it, ++i) ASSERT_EQ(it.key(), left[i]);
  for (const auto& k : left) ASSERT_TRUE(object.contains(k)) << k;
  EXPECT_FALSE(object.contains(keys[0]));
  // A key erased and added again goes to the end.
  object[keys[0]] = "back";
  EXPECT_EQ(std::prev(object.end()).key(), keys[0]);
  // Down to a handful and up again, across the size where the index starts.
  while (object.size() > 3) object.erase(object.begin());
  for (int k = 0; k < 40; ++k) object[name("n", k)] = k;
  for (int k = 0; k < 40; ++k) ASSERT_EQ(object[name("n", k)], k);
  EXPECT_EQ(object.size(), 43u);
  // Emptied whole, it finds nothing it held and takes members again.
  object.clear();
  EXPECT_FALSE(object.contains(name("n", 7)));
  for (int k = 0; k < 20; ++k) object[name("m", k)] = k;
  for (int k = 0; k < 20; ++k) ASSERT_EQ(object[name("m", k)], k);
  EXPECT_EQ(object.size(), 20u);
}

TEST(JsonObject, CopiesFindTheirMembersAndEqualityTakesTheOrderIntoAccount) {
  Json object = Json::object();
  for (int i = 0; i < 100; ++i) object[name("k", i)] = i;
  Json copy = object;
  copy["k5"] = "copy";
  copy["new"] = true;
  EXPECT_EQ(copy["k99"], 99);
  EXPECT_EQ(object["k5"], 5);
  EXPECT_FALSE(object.contains("new"));
  Json moved = std::move(copy);
  EXPECT_EQ(moved["k5"], "copy");

  EXPECT_EQ(parse_json_limited(R"({"a": 1, "b": 2})"), (Json{{"a", 1}, {"b", 2}}));
  EXPECT_NE(parse_json_limited(R"({"a": 1, "b": 2})"), parse_json_limited(R"({"b": 2, "a": 1})"));
}

TEST(ParseJsonLimited, ANulByteOutsideAStringIsNotTheEndOfTheText) {
  // nlohmann's parser stops at a NUL byte and accepts what came before it.
  for (const std::string& text :
       {std::string("[1]\0[2]", 7), std::string("1\0", 2), std::string("{\"a\": 1}\0", 9), std::string("\0", 1)}) {
    try {
      parse_json_limited(text);
      ADD_FAILURE() << "accepted: " << text;
    } catch (const JsonTooDeep&) {
      ADD_FAILURE() << "too deep: " << text;
    } catch (const tyndle::ValueError&) {
    }
  }
  // Brackets after the NUL are not nesting the parser would read.
  EXPECT_EQ(json_nesting_depth(std::string("[1]\0[[[[", 8), 256), 1);
  EXPECT_THROW(parse_json_limited(std::string("[1]\0[[[[", 8), 2), tyndle::ValueError);
  // Inside a string a NUL is the parser's own refusal, with its own message.
  try {
    parse_json_limited(std::string("[\"a\0\"]", 6));
    ADD_FAILURE() << "accepted";
  } catch (const tyndle::ValueError& e) {
    EXPECT_NE(std::string(e.what()).find("control character U+0000"), std::string::npos) << e.what();
  }
}

// How a number text comes back and how each writer gives it out again.
struct NumberCase {
  const char* text;
  bool big;
  const char* file_text;  // util/json_text
  const char* wire_text;  // the bridge's replies and tyndle-call
};

std::string framed(const char* before, const char* text, const char* after) {
  std::string out = before;
  out.append(text).append(after);
  return out;
}

TEST(BigInteger, IntegersPast64BitsKeepTheirDigitsInEveryWriter) {
  const NumberCase cases[] = {
      {"18446744073709551615", false, "18446744073709551615", "18446744073709551615"},  // the largest unsigned
      {"-9223372036854775808", false, "-9223372036854775808", "-9223372036854775808"},  // the smallest signed
      {"18446744073709551616", true, "18446744073709551616", "18446744073709551616"},
      {"-9223372036854775809", true, "-9223372036854775809", "-9223372036854775809"},
      {"100000000000000000000", true, "100000000000000000000", "100000000000000000000"},
      {"123456789012345678901234567890", true, "123456789012345678901234567890", "123456789012345678901234567890"},
      // Floats stay floats, however whole their value.
      {"1e20", false, "1e+20", "1e+20"},
      {"100000000000000000000.0", false, "1e+20", "1e+20"},
      {"-0", false, "0", "0"},
      {"2.5", false, "2.5", "2.5"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const Json value = parse_json_limited(framed("[", c.text, "]"))[0];
    EXPECT_EQ(is_big_integer(value), c.big);
    if (c.big) {
      EXPECT_EQ(big_integer_text(value), c.text);
    }
    EXPECT_EQ(json_text(value), c.file_text);
    EXPECT_EQ(json_wire_text(value), c.wire_text);
    const Json nested{{"a", Json::array({value, "x"})}};
    EXPECT_EQ(json_text(nested), framed(R"({"a": [)", c.file_text, R"(, "x"]})"));
    EXPECT_EQ(json_text_indented(nested), framed("{\n  \"a\": [\n    ", c.file_text, ",\n    \"x\"\n  ]\n}"));
    EXPECT_EQ(json_wire_text(nested), framed(R"({"a":[)", c.wire_text, R"(,"x"]})"));
  }
  // Past the range of a double the parser refuses the number, as before.
  EXPECT_THROW(parse_json_limited("1" + std::string(400, '0')), tyndle::ValueError);
}

TEST(BigInteger, OnlyIntegerTextsAreAcceptedAndTheyBecomeTheNearestDouble) {
  for (const char* bad : {"", "-", "01", "1.0", "1e5", "+1", " 1", "0x10", "--1"})
    EXPECT_THROW(big_integer(bad), tyndle::ValueError) << bad;
  EXPECT_EQ(big_integer_text(big_integer("-12")), "-12");
  EXPECT_EQ(big_integer_text(Json(12)), "");

  Json value = parse_json_limited(
      R"({"a": [100000000000000000000, {"b": -123456789012345678901234567890}], "c": 18446744073709551616, "d": 1})");
  big_integers_to_doubles(value);
  EXPECT_EQ(json_wire_text(value), R"({"a":[1e+20,{"b":-1.2345678901234568e+29}],"c":1.8446744073709552e+19,"d":1})");
  EXPECT_TRUE(value["c"].is_number_float());
  EXPECT_EQ(value["c"].get<double>(), 18446744073709551616.0);
}

TEST(WireText, WithoutBigIntegersItIsNlohmannsCompactDump) {
  // The writers must agree wherever a big integer plays no part: the page
  // and tyndle-call's readers rely on nlohmann's form (text as UTF-8,
  // invalid bytes replaced, non-finite numbers as null).
  const double inf = std::numeric_limits<double>::infinity();
  const Json values[] = {
      Json::parse(R"({"z": [1, -2, 2.5, 1e+300, true, null, "caf\u00e9 \ud83d\ude00"], "a": {"": {}}, "e": []})"),
      Json::array({std::numeric_limits<double>::quiet_NaN(), inf, -inf, 18446744073709551615ULL}),
      Json{{"bad \xff key", "bad \xc3 value"}, {"ctl", "\x01\x1f\"\\\n"}},
      Json("plain"),
  };
  for (const Json& v : values) {
    const std::string dump = v.dump(-1, ' ', false, Json::error_handler_t::replace);
    EXPECT_EQ(json_wire_text(v), dump);
    // The same with a big integer next to it, where the writer walks the value itself.
    const Json with_big{{"v", v}, {"n", big_integer("100000000000000000000")}};
    EXPECT_EQ(json_wire_text(with_big), R"({"v":)" + dump + R"(,"n":100000000000000000000})");
  }
  // A binary value that is no big integer has no JSON form.
  EXPECT_THROW(json_wire_text(Json::array({Json::binary({1, 2})})), tyndle::ValueError);
  EXPECT_THROW(json_text(Json::array({Json::binary({1, 2}, 7)})), tyndle::ValueError);
}

}  // namespace
