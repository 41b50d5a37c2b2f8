// A benchmark's page run: a real window whose page gets every method of the
// bridge object, plus two of the benchmark's own:
//   bench_watch(on)      starts (true) or ends (false) a measure of the main
//                        loop, and answers the longest gap the measure saw
//                        between two runs of a main-loop timer (0 when it
//                        starts): the longest the main loop went without
//                        running anything;
//   bench_report(value)  ends the run with `value` as its outcome.
// Main thread only, once per process (the event loop runs once); needs a
// display.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "util/json.h"
#include "util/method_table.h"

namespace tyndle::bench {

// The page's report, or none when it never reported within 30 minutes.
// `tick_ms` is the main-loop timer's period.
std::optional<Json> run_page(const MethodTable& api, const std::string& title, const std::string& html, int tick_ms);

// Runs `body` with HOME set to a scratch folder, which is removed after, and
// ends the process: with status 1 when `body` threw (the error on standard
// error, after `name`), else 0. No teardown, as the toolkit's threads may
// still hold the loop's objects.
[[noreturn]] void run_in_scratch_home(const char* name, const std::function<void()>& body);

}  // namespace tyndle::bench
