// The program's JSON value and the one parse of JSON that comes from outside
// (the page's messages, tyndle-call's arguments and scripts, the upload
// history and the last-update record read back from disk).
//
// Integers beyond 64 bits: JSON puts no bound on an integer, and the page
// writes a whole number of 2^64 or more (1e20, say) as its digits. Such an
// integer from parse_json_limited is held as its text (a binary value of
// subtype kBigIntegerSubtype), so that the files that keep the page's values
// as they came write it back digit for digit rather than as a float. The
// writers of util/json_text and json_wire_text write it as that text; code
// that reads numbers sees it as a double after big_integers_to_doubles (the
// bridge does this for every method but those that only store values).
//
// Thread-safety: pure functions; any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "util/errors.h"
#include "util/json_object.h"

namespace tyndle {

// Objects keep their members in the order they arrived (see json_object.h).
using Json = nlohmann::basic_json<JsonObjectMap>;

// How deep JSON from outside may nest: arrays and objects inside each other,
// the outermost counting as level 1. Copying a value recurses once per level,
// so a deeper value could exhaust the stack of the thread that touches it.
inline constexpr int kJsonDepthLimit = 256;

// The refusal of a JSON text that nests deeper than its limit. Its kind is
// ValueError, like any other text that is not acceptable JSON.
class JsonTooDeep : public ValueError {
 public:
  using ValueError::ValueError;
};

// Parses one JSON text (UTF-8, nothing but white space around the value) with
// keys in their order; a repeated key keeps its first place and takes its
// last value. An integer too large for 64 bits comes back as a big integer
// (below). The nesting is measured on the text before anything is built, so
// a text nested past `max_depth` is refused without a value of that depth
// ever existing. Throws JsonTooDeep for such a text and ValueError for a
// text that is not valid JSON (invalid UTF-8, a NUL byte and numbers past
// the range of a double included).
Json parse_json_limited(std::string_view text, int max_depth = kJsonDepthLimit);

// The nesting of `text` as parse_json_limited measures it before it parses:
// arrays and objects inside each other outside strings, counted no further
// than `limit` + 1. For valid JSON it is the value's depth; for any text it
// is at least the depth that the parser reaches before it stops at an error.
int json_nesting_depth(std::string_view text, int limit);

inline constexpr std::uint64_t kBigIntegerSubtype = 0x4249;  // "BI"

// A big integer holding `text`, which must be a JSON integer: an optional
// minus sign and digits without a leading zero. Throws ValueError otherwise.
Json big_integer(std::string_view text);
bool is_big_integer(const Json& value);
// The digits of a big integer; empty for any other value.
std::string_view big_integer_text(const Json& value);

// Replaces every big integer in `value` by the nearest double, the number a
// parse without big integers gives.
void big_integers_to_doubles(Json& value);

// The compact text that nlohmann's dump writes (no blanks, text as UTF-8,
// bytes that are not UTF-8 replaced by U+FFFD, NaN and the infinities as
// null), with big integers as their digits: the form of the bridge's replies
// and of tyndle-call's output. Throws ValueError for a binary value that is
// not a big integer.
std::string json_wire_text(const Json& value);

}  // namespace tyndle
