// The program's JSON value and the one parse of JSON that comes from outside
// (the page's messages, tyndle-call's arguments and scripts, the upload
// history and the last-update record read back from disk).
//
// Thread-safety: pure functions; any thread.
#pragma once

#include <string_view>

#include <nlohmann/json.hpp>

#include "util/errors.h"

namespace tyndle::util {

using Json = nlohmann::ordered_json;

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
// keys in their order. The nesting is measured on the text before anything is
// built, so a text nested past `max_depth` is refused without a value of that
// depth ever existing. Throws JsonTooDeep for such a text and ValueError for
// a text that is not valid JSON (invalid UTF-8 included).
Json parse_json_limited(std::string_view text, int max_depth = kJsonDepthLimit);

}  // namespace tyndle::util
