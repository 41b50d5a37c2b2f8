/*
 * Runs named methods from a table. add stores each method in a map keyed by name and records names
 * in a list in the order they were added. dispatch looks a method up, checks the argument count
 * against its required and total parameters, fills in trailing defaults, optionally turns big
 * integers into doubles, and calls stoppable_fn or fn. call_to_result wraps dispatch and turns any
 * exception into the ok/error JSON shape.
 */
#include "util/method_table.h"

#include <stdexcept>

#include "util/errors.h"

namespace tyndle {

void MethodTable::add(Method method) {
  // Defaults must be trailing, because dispatch fills missing arguments only from the end. A
  // parameter list like (a, b=1, c) is rejected here.
  bool seen_default = false;
  for (const auto& p : method.params) {
    if (p.default_value) {
      seen_default = true;
    } else if (seen_default) {
      throw std::logic_error("parameter without default after a default: " + method.name);
    }
  }
  // The name is copied first because the move into the map leaves method.name unspecified, and the
  // error message still needs it.
  const std::string name = method.name;
  if (!methods_.emplace(name, std::move(method)).second) throw std::logic_error("duplicate method: " + name);
  // The name is appended only after a successful insert, so order_ never holds a duplicate.
  order_.push_back(name);
}

const Method* MethodTable::find(const std::string& name) const {
  auto it = methods_.find(name);
  return it == methods_.end() ? nullptr : &it->second;
}

Json dispatch(const MethodTable& table, const std::string& name, std::vector<Json> args, std::stop_token stop) {
  const Method* m = table.find(name);
  if (m == nullptr) throw TypeError("no such method: " + name);
  size_t required = 0;
  for (const auto& p : m->params)
    if (!p.default_value) ++required;
  if (args.size() < required || args.size() > m->params.size()) {
    std::string expected = std::to_string(required);
    // Example: 1 required parameter, 3 in all, and 4 arguments given produce "f() takes 1 to 3
    // positional arguments but 4 were given"; the plural follows the total parameter count.
    if (m->params.size() != required) expected += " to " + std::to_string(m->params.size());
    throw TypeError(name + "() takes " + expected + " positional argument" + (m->params.size() == 1 ? "" : "s") +
                    " but " + std::to_string(args.size()) + (args.size() == 1 ? " was" : " were") + " given");
  }
  // Only the positions after the last argument given are filled, each with a copy of its default.
  for (size_t i = args.size(); i < m->params.size(); ++i) args.push_back(*m->params[i].default_value);
  if (!m->keeps_big_integers)
    for (Json& arg : args) big_integers_to_doubles(arg);
  return m->stoppable_fn ? m->stoppable_fn(args, std::move(stop)) : m->fn(args);
}

Json call_to_result(const MethodTable& table, const std::string& name, std::vector<Json> args, std::stop_token stop) {
  try {
    Json value = dispatch(table, name, std::move(args), std::move(stop));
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

}  // namespace tyndle
