/*
 * Runs a benchmark page in a real window whose bridge table gets each method of `api`, looked up
 * by name, plus bench_watch and bench_report. It then blocks in the event loop until the page
 * reports or a 30-minute timer destroys the window. A main-loop timer ticks a LoopWatch that
 * bench_watch toggles, both under the watch's mutex, so the page can read the longest gap between
 * ticks. run_in_scratch_home points HOME at a fresh temporary folder, runs the body, removes the
 * folder and exits without teardown.
 */
#include "bench_bridge_page.h"

#include <glib.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>

#include "platform/window_gtk.h"

namespace tyndle::bench {

namespace {

using Clock = std::chrono::steady_clock;

// The longest gap between two runs of the main-loop timer while a measure is on.
struct LoopWatch {
  std::mutex mutex;
  bool on = false;
  Clock::time_point last = Clock::now();
  double longest = 0;

  double toggle(bool now_on) {
    std::lock_guard lock(mutex);
    // Starting from off answers 0, and resetting `last` makes the first gap count from the toggle
    // rather than from the previous tick.
    const double seen = on ? longest : 0;
    on = now_on;
    longest = 0;
    last = Clock::now();
    return seen;
  }
  void tick() {
    std::lock_guard lock(mutex);
    const auto now = Clock::now();
    // `last` advances on every tick, on or off, so a gap is always measured between two
    // neighbouring ticks.
    if (on) longest = std::max(longest, std::chrono::duration<double, std::milli>(now - last).count());
    last = now;
  }
};

}  // namespace

std::optional<Json> run_page(const MethodTable& api, const std::string& title, const std::string& html, int tick_ms) {
  MethodTable table;
  for (const auto& name : api.names()) table.add(*api.find(name));
  LoopWatch watch;
  std::mutex mutex;
  std::optional<Json> report;
  Window* window = nullptr;
  table.add({"bench_watch", {{"on", std::nullopt}}, [&watch](const std::vector<Json>& a) {
               return Json(watch.toggle(a[0].get<bool>()));
             }});
  table.add({"bench_report", {{"outcome", std::nullopt}}, [&](const std::vector<Json>& a) {
               {
                 std::lock_guard lock(mutex);
                 report = a[0];
               }
               window->destroy();
               return Json();
             }});
  WindowOptions options;
  options.title = title;
  options.html = html;
  options.bridge = &table;
  window = Window::create(options);
  const guint timer = g_timeout_add(
      static_cast<guint>(tick_ms),
      [](gpointer w) -> gboolean {
        static_cast<LoopWatch*>(w)->tick();
        return G_SOURCE_CONTINUE;
      },
      &watch);
  const guint guard = g_timeout_add_seconds(
      1800,
      [](gpointer w) -> gboolean {
        static_cast<Window*>(w)->destroy();
        return G_SOURCE_REMOVE;
      },
      window);
  run_event_loop(false, std::nullopt);
  // The tick timer holds a pointer to the local `watch`, so it has to be removed before run_page
  // returns.
  g_source_remove(timer);
  g_source_remove(guard);
  std::lock_guard lock(mutex);
  return report;
}

void run_in_scratch_home(const char* name, const std::function<void()>& body) {
  std::string scratch = std::string("/tmp/") + name + ".XXXXXX";
  // mkdtemp rewrites the XXXXXX in place, so `scratch` holds the real folder name afterwards.
  if (::mkdtemp(scratch.data()) == nullptr) std::_Exit(1);
  ::setenv("HOME", scratch.c_str(), 1);
  int status = 0;
  try {
    body();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s: %s\n", name, e.what());
    status = 1;
  }
  std::error_code ignored;
  std::filesystem::remove_all(scratch, ignored);
  // std::_Exit does not flush stdio buffers, so without this the benchmark's printed table could
  // be lost.
  std::fflush(stdout);
  std::_Exit(status);
}

}  // namespace tyndle::bench
