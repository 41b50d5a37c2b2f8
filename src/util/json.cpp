#include "util/json.h"

#include <string>

namespace tyndle::util {

namespace {

// The deepest nesting of arrays and objects in a JSON text, counted on the
// text alone. Brackets inside strings do not count; a backslash in a string
// hides the character after it. Stops early once `limit` is passed. For valid
// JSON this is the value's depth; for invalid JSON the parser stops at the
// first error, never deeper than this count.
int nesting_depth(std::string_view text, int limit) {
  int depth = 0;
  int deepest = 0;
  bool in_string = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > deepest) deepest = depth;
      if (deepest > limit) break;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return deepest;
}

}  // namespace

Json parse_json_limited(std::string_view text, int max_depth) {
  if (nesting_depth(text, max_depth) > max_depth)
    throw JsonTooDeep("JSON nested deeper than " + std::to_string(max_depth) + " levels");
  try {
    return Json::parse(text.begin(), text.end());
  } catch (const nlohmann::json::exception& e) {
    throw ValueError(std::string("not valid JSON: ") + e.what());
  }
}

}  // namespace tyndle::util
