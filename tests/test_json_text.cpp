#include "util/json_text.h"

#include <limits>

#include <gtest/gtest.h>

#include "util/errors.h"

namespace {

using Json = nlohmann::ordered_json;
using tyndle::json_text;
using tyndle::json_text_indented;

// One value with its expected one-line and indented texts; name only labels a failure.
struct TextCase {
  const char* name;
  Json value;
  const char* one_line;
  const char* indented;
};

TEST(JsonText, WritesEachShapeInBothForms) {
  // Floats keep a ".0" and the sign of negative zero, and exponents carry a sign and at least two
  // digits, as in 1e-05 and 1e+16.
  const TextCase cases[] = {
      {"empty array", Json::array(), "[]", "[]"},
      {"empty object", Json::object(), "{}", "{}"},
      {"scalars", Json::array({nullptr, true, false, 0, -7, 18446744073709551615ULL}),
       "[null, true, false, 0, -7, 18446744073709551615]",
       "[\n  null,\n  true,\n  false,\n  0,\n  -7,\n  18446744073709551615\n]"},
      {"floats", Json::array({37.0, 13.42, 1e-05, 1e16, -0.0, 0.1}), "[37.0, 13.42, 1e-05, 1e+16, -0.0, 0.1]",
       "[\n  37.0,\n  13.42,\n  1e-05,\n  1e+16,\n  -0.0,\n  0.1\n]"},
      {"key order kept", Json{{"z", 1}, {"a", 2}, {"m", 3}}, R"({"z": 1, "a": 2, "m": 3})",
       "{\n  \"z\": 1,\n  \"a\": 2,\n  \"m\": 3\n}"},
      {"nested", Json{{"a", Json::array({1, Json{{"b", Json::object()}}})}, {"c", Json::array()}},
       R"({"a": [1, {"b": {}}], "c": []})",
       "{\n  \"a\": [\n    1,\n    {\n      \"b\": {}\n    }\n  ],\n  \"c\": []\n}"},
      {"escapes", Json("q\"b\\n\nr\rt\tb\bf\f\x01\x1f\x7f"), R"("q\"b\\n\nr\rt\tb\bf\f\u0001\u001f\u007f")",
       R"("q\"b\\n\nr\rt\tb\bf\f\u0001\u001f\u007f")"},
      {"non-ASCII", Json{{"caf\xc3\xa9", "\xe2\x82\xac \xf0\x9f\x98\x80"}}, R"({"caf\u00e9": "\u20ac \ud83d\ude00"})",
       "{\n  \"caf\\u00e9\": \"\\u20ac \\ud83d\\ude00\"\n}"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(json_text(c.value), c.one_line) << c.name;
    EXPECT_EQ(json_text_indented(c.value), c.indented) << c.name;
  }
}

TEST(JsonText, NonFiniteNumbersUseTheirJsonSpellings) {
  const double inf = std::numeric_limits<double>::infinity();
  EXPECT_EQ(json_text(Json::array({std::numeric_limits<double>::quiet_NaN(), inf, -inf})),
            "[NaN, Infinity, -Infinity]");
}

TEST(JsonText, InvalidUtf8IsRefusedNotCopied) {
  // A lone continuation byte, an overlong slash, an encoded surrogate, a cut
  // sequence and a value past U+10FFFF.
  for (const char* bad : {"a\x80", "\xc0\xaf", "\xed\xa0\x80", "\xe2\x82", "\xf4\x90\x80\x80"}) {
    EXPECT_THROW(json_text(Json(bad)), tyndle::ValueError) << bad;
    // The same bytes are refused whether they sit in a value or in a key.
    EXPECT_THROW(json_text(Json{{bad, 1}}), tyndle::ValueError) << bad;
  }
}

TEST(JsonText, RefusesNestingPastTheLimit) {
  Json deep = Json::array();
  // Each pass wraps the previous array in a new one, so the result nests five levels past the
  // limit.
  for (int i = 0; i < tyndle::kJsonTextMaxDepth + 5; ++i) deep = Json::array({std::move(deep)});
  EXPECT_THROW(json_text(deep), tyndle::ValueError);
}

}  // namespace
