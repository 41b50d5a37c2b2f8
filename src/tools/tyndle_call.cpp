// tyndle-call: calls the bridge object's methods without a window.
//
//   tyndle-call METHOD [JSON-ARG ...]       one call
//   tyndle-call --script FILE|-             one call per line, in order
//
// A script line is a JSON array [METHOD, ARG, ...]; {"sleep": seconds} pauses;
// a leading "&" starts the call on its own thread without waiting for it.
// Every call goes through the same dispatch as the page's bridge, on a thread
// of its own, and prints one compact line: {"ok":true,"value":...} or
// {"ok":false,"error":{"kind":...,"message":...}}. An argument or a
// script line nested deeper than the bridge accepts is answered the way the
// page's would be: that call fails with a ValueError and nothing is run.
// Exits 0 when the calls could be run, 2 on a usage or script error.
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "bridge/api.h"
#include "util/atomic_file.h"
#include "util/errors.h"
#include "util/json.h"
#include "util/method_table.h"

namespace {

using tyndle::Json;

std::mutex out_mutex;

void print_line(const Json& j) {
  const std::string text = tyndle::json_wire_text(j);
  std::lock_guard<std::mutex> lock(out_mutex);
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

// A call that cannot get a thread of its own fails alone, as the page's would.
Json no_thread_result(const std::system_error& e) {
  return Json{{"ok", false},
              {"error", {{"kind", "RuntimeError"}, {"message", std::string("cannot start call: ") + e.what()}}}};
}

Json run_call(const tyndle::MethodTable& table, const std::string& method, std::vector<Json> args) {
  Json result;
  // The bridge runs every call on a thread of its own; so does this driver.
  try {
    std::thread t([&] { result = tyndle::call_to_result(table, method, std::move(args)); });
    t.join();
  } catch (const std::system_error& e) {
    return no_thread_result(e);
  }
  return result;
}

// The longest pause a script line asks for that is taken as it is, about 31
// years; the clock cannot count a much longer one, which is shortened to this.
constexpr double kLongestSleepSeconds = 1e9;

Json too_deep_result(const tyndle::JsonTooDeep& e) {
  return Json{{"ok", false}, {"error", {{"kind", e.kind()}, {"message", e.what()}}}};
}

// One JSON text of the command line or the script; none when it is not JSON.
// Throws JsonTooDeep.
std::optional<Json> parse_input(std::string_view text) {
  try {
    return tyndle::parse_json_limited(text);
  } catch (const tyndle::JsonTooDeep&) {
    throw;
  } catch (const tyndle::ValueError&) {
    return std::nullopt;
  }
}

int usage() {
  std::fputs("usage: tyndle-call METHOD [JSON-ARG ...] | tyndle-call --script FILE|-\n", stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty()) return usage();
  std::unique_ptr<tyndle::Api> api;
  try {
    api = std::make_unique<tyndle::Api>();
  } catch (const std::exception& e) {
    // The object fixes its event log's place in the home folder when it is made.
    std::fprintf(stderr, "tyndle-call: %s\n", tyndle::error_repr(e).c_str());
    return 2;
  }
  const auto& table = api->methods();

  if (args[0] != "--script") {
    std::vector<Json> call_args;
    try {
      for (size_t i = 1; i < args.size(); ++i) {
        std::optional<Json> parsed = parse_input(args[i]);
        if (!parsed) {
          std::fprintf(stderr, "tyndle-call: argument %zu is not JSON: %s\n", i, args[i].c_str());
          return 2;
        }
        call_args.push_back(std::move(*parsed));
      }
    } catch (const tyndle::JsonTooDeep& e) {
      print_line(too_deep_result(e));
      return 0;
    }
    print_line(run_call(table, args[0], std::move(call_args)));
    return 0;
  }

  if (args.size() != 2) return usage();
  // A script file is read whole (a regular file only, never a FIFO that
  // nobody writes), through the one reader that opens files close-on-exec.
  std::istringstream file;
  std::istream* in = &std::cin;
  if (args[1] != "-") {
    try {
      file.str(tyndle::read_file(args[1]));
    } catch (const tyndle::OsError& e) {
      std::fprintf(stderr, "tyndle-call: cannot read %s: %s\n", args[1].c_str(), e.what());
      return 2;
    }
    in = &file;
  }
  std::vector<std::thread> background;
  std::string line;
  int line_no = 0;
  int status = 0;
  while (std::getline(*in, line)) {
    ++line_no;
    size_t start = line.find_first_not_of(" \t\r");
    if (start == std::string::npos || line[start] == '#') continue;
    bool detached = false;
    if (line[start] == '&') {
      detached = true;
      ++start;
    }
    Json parsed;
    try {
      parsed = parse_input(std::string_view(line).substr(start)).value_or(Json());
    } catch (const tyndle::JsonTooDeep& e) {
      print_line(too_deep_result(e));
      continue;
    }
    // A pause of 1e20 seconds is as long as the longest pause.
    if (parsed.is_object()) tyndle::big_integers_to_doubles(parsed);
    if (parsed.is_object() && parsed.size() == 1 && parsed.contains("sleep") && parsed["sleep"].is_number()) {
      const double seconds = std::min(parsed["sleep"].get<double>(), kLongestSleepSeconds);
      std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
      continue;
    }
    if (!parsed.is_array() || parsed.empty() || !parsed[0].is_string()) {
      std::fprintf(stderr, "tyndle-call: line %d is not [METHOD, ARG, ...]\n", line_no);
      status = 2;
      break;
    }
    const std::string method = parsed[0].get<std::string>();
    std::vector<Json> call_args(std::make_move_iterator(parsed.begin() + 1), std::make_move_iterator(parsed.end()));
    if (detached) {
      try {
        background.emplace_back([&table, method, call_args = std::move(call_args)]() mutable {
          print_line(tyndle::call_to_result(table, method, std::move(call_args)));
        });
      } catch (const std::system_error& e) {
        print_line(no_thread_result(e));
      }
    } else {
      print_line(run_call(table, method, std::move(call_args)));
    }
  }
  for (auto& t : background) t.join();
  // A script that could not be read to its end was not run to its end.
  if (in->bad()) {
    std::fprintf(stderr, "tyndle-call: cannot read %s\n", args[1].c_str());
    status = 2;
  }
  return status;
}
