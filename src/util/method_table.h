// The dispatch behind the page's bridge object and the tyndle-call driver.
//
// A MethodTable names each public method with its parameters; trailing
// parameters may carry defaults. `dispatch` checks the arguments (missing or
// surplus ones fail with a TypeError), fills in defaults and runs the method.
// A method throws to fail; the caller turns that into a rejection carrying
// the error's kind and message. A call may carry a stop token, requested
// once nobody waits for its answer (the page that made it is gone); a method
// that may block for long takes it (`stoppable_fn`) and gives up then.
//
// Thread-safety: a table is filled once and read concurrently afterwards.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "util/errors.h"
#include "util/json.h"

namespace tyndle {

struct Param {
  std::string name;
  std::optional<Json> default_value;  // none: the page must pass it
};

struct Method {
  std::string name;
  std::vector<Param> params;
  std::function<Json(const std::vector<Json>& args)> fn = {};  // args complete, defaults filled in
  // A method that only stores the page's values as they came (the upload
  // history, the event log) gets an integer beyond 64 bits as its text (a
  // big integer of util/json), so that its file keeps every digit. Every
  // other method gets such an integer as a double, a number like any other.
  bool keeps_big_integers = false;
  // Used in place of `fn` when set: the same, with the call's stop token.
  std::function<Json(const std::vector<Json>& args, std::stop_token stop)> stoppable_fn = {};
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
// arguments, and whatever the method throws. Arguments are taken by value so
// that a caller that is done with them hands them over without a copy.
Json dispatch(const MethodTable& table, const std::string& name, std::vector<Json> args, std::stop_token stop = {});

// The outcome of a call as JSON, the one shape the page and tyndle-call see:
// {"ok": true, "value": ...} or {"ok": false, "error": {"kind", "message"}}.
// Never throws.
Json call_to_result(const MethodTable& table, const std::string& name, std::vector<Json> args,
                    std::stop_token stop = {});

}  // namespace tyndle
