// The dispatch behind the page's bridge object and the tyndle-call driver.
//
// A MethodTable names each public method with its parameters; trailing
// parameters may carry defaults. `dispatch` checks the arguments (missing or
// surplus ones fail with a TypeError), fills in defaults and runs the method.
// A method throws to fail; the caller turns that into a rejection carrying
// the error's kind and message.
//
// Thread-safety: a table is filled once and read concurrently afterwards.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "util/errors.h"

namespace tyndle::core {

using Json = nlohmann::ordered_json;

// How deep JSON from outside (the page's messages, tyndle-call's arguments and
// scripts, the upload history read back from disk) may nest: arrays and
// objects inside each other, the outermost counting as level 1. Copying and
// destroying a value recurse once per level, so a deeper value could exhaust
// the stack of the thread that touches it.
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
// a text that is not valid JSON (invalid UTF-8 included). Any thread.
Json parse_json_limited(std::string_view text, int max_depth = kJsonDepthLimit);

struct Param {
  std::string name;
  std::optional<Json> default_value;  // none: the page must pass it
};

struct Method {
  std::string name;
  std::vector<Param> params;
  std::function<Json(const std::vector<Json>& args)> fn;  // args complete, defaults filled in
};

class MethodTable {
 public:
  // Adds a method; throws std::logic_error for a duplicate name or a
  // parameter without default after one with a default.
  void add(Method method);
  const Method* find(const std::string& name) const;
  // Method names in the order they were added.
  const std::vector<std::string>& names() const { return order_; }

 private:
  std::map<std::string, Method> methods_;
  std::vector<std::string> order_;
};

// Runs one call. Throws TypeError for an unknown method or a wrong number of
// arguments, and whatever the method throws.
Json dispatch(const MethodTable& table, const std::string& name, const std::vector<Json>& args);

// The outcome of a call as JSON, the one shape the page and tyndle-call see:
// {"ok": true, "value": ...} or {"ok": false, "error": {"kind", "message"}}.
// Never throws.
Json call_to_result(const MethodTable& table, const std::string& name, const std::vector<Json>& args);

}  // namespace tyndle::core
