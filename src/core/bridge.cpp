#include "core/bridge.h"

#include <stdexcept>

#include "util/errors.h"

namespace tyndle::core {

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

void MethodTable::add(Method method) {
  bool seen_default = false;
  for (const auto& p : method.params) {
    if (p.default_value) {
      seen_default = true;
    } else if (seen_default) {
      throw std::logic_error("parameter without default after a default: " + method.name);
    }
  }
  const std::string name = method.name;
  if (!methods_.emplace(name, std::move(method)).second) throw std::logic_error("duplicate method: " + name);
  order_.push_back(name);
}

const Method* MethodTable::find(const std::string& name) const {
  auto it = methods_.find(name);
  return it == methods_.end() ? nullptr : &it->second;
}

Json dispatch(const MethodTable& table, const std::string& name, const std::vector<Json>& args) {
  const Method* m = table.find(name);
  if (m == nullptr) throw TypeError("no such method: " + name);
  size_t required = 0;
  for (const auto& p : m->params)
    if (!p.default_value) ++required;
  if (args.size() < required || args.size() > m->params.size()) {
    std::string expected = std::to_string(required);
    if (m->params.size() != required) expected += " to " + std::to_string(m->params.size());
    throw TypeError(name + "() takes " + expected + " positional argument" + (m->params.size() == 1 ? "" : "s") +
                    " but " + std::to_string(args.size()) + (args.size() == 1 ? " was" : " were") + " given");
  }
  std::vector<Json> full = args;
  for (size_t i = args.size(); i < m->params.size(); ++i) full.push_back(*m->params[i].default_value);
  return m->fn(full);
}

Json call_to_result(const MethodTable& table, const std::string& name, const std::vector<Json>& args) {
  try {
    Json value = dispatch(table, name, args);
    return Json{{"ok", true}, {"value", std::move(value)}};
  } catch (const nlohmann::json::exception& e) {
    // A page argument of the wrong JSON type.
    return Json{{"ok", false}, {"error", {{"kind", "TypeError"}, {"message", e.what()}}}};
  } catch (const std::exception& e) {
    return Json{{"ok", false}, {"error", {{"kind", error_kind(e)}, {"message", e.what()}}}};
  } catch (...) {
    return Json{{"ok", false}, {"error", {{"kind", "Error"}, {"message", "unknown error"}}}};
  }
}

}  // namespace tyndle::core
