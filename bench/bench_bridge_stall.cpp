// How long the main loop stalls while a large message or a large reply
// crosses the bridge, from a real page (a WebKitGTK window, the real bridge
// and bridge object), measured as the longest gap between runs of a 1 ms
// timer on the main loop:
//
// 1. Page messages of 1 MB, 8 MB and just under the 16 MiB cap, each the
//    argument of get_cpu_core_count (refused for its arity once the call's
//    own thread has parsed it, so the main loop pays only for taking the
//    message), and one of 17 MiB, which the page's script refuses before it
//    posts anything. Against the stall of a 1 kB message in the same run.
// 2. A get_upload_history reply of about 50 MB (a history file written to a
//    scratch home folder): replies are turned into script values on the main
//    loop and have no cap; reported only.
//
// Also the time each call takes in the page. Prints the median of the runs.
//
//   xvfb-run -a build/release/bench/bench_bridge_stall [runs=3]
// Run it under `taskset -c 0,1` to see a 2-core machine.

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "bench_bridge_page.h"
#include "bridge/api.h"
#include "bridge/history.h"
#include "platform/window_gtk.h"
#include "shell/paths.h"

namespace {

using tyndle::Json;

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// An upload history of about `bytes` bytes of compact JSON, in the data folder.
void write_history(std::size_t bytes) {
  const std::string folder = tyndle::data_dir();
  std::filesystem::create_directories(folder);
  std::ofstream out(folder + "/" + tyndle::HISTORY_FILE_NAME, std::ios::binary);
  out << "[\n";
  std::size_t written = 0;
  for (int i = 0; written < bytes; ++i) {
    std::string record = i == 0 ? "  " : ",\n  ";
    record += R"({"file": "/media/user/TESLADRIVE/TeslaCam/RecentClips/2024-05-0)" + std::to_string(i % 10) +
              "_12-00-00-front-" + std::to_string(i) + R"(.mp4", "size": )" + std::to_string(40000000 + i) +
              R"(, "uploaded_at": "2024-05-01T12:00:00+02:00", "sha256": ")" + std::string(64, 'a') +
              R"(", "session": "s-)" + std::to_string(i / 100) + "\"}";
    written += record.size();
    out << record;
  }
  out << "\n]\n";
}

// Sizes in characters of the text argument; the message adds its head.
struct Size {
  const char* label;
  long chars;
};
const Size kSizes[] = {{"1 kB", 1000},
                       {"1 MB", 1000000},
                       {"8 MB", 8000000},
                       {"16 MiB - 1 kB", 16L * 1024 * 1024 - 1024},
                       {"17 MiB (over)", 17L * 1024 * 1024}};

std::string page_html(int runs) {
  std::string sizes = "[";
  for (const Size& s : kSizes) sizes += "['" + std::string(s.label) + "', " + std::to_string(s.chars) + "], ";
  sizes += "]";
  return "<!doctype html><script>"
         "window.addEventListener('tyndleready', async () => {"
         "  const api = window.tyndle.api, out = {messages: {}, history: []};"
         "  for (const [label, n] of " +
         sizes +
         ") {"
         "    const text = 'x'.repeat(n);"
         "    out.messages[label] = [];"
         "    for (let r = 0; r < " +
         std::to_string(runs) +
         "; r++) {"
         "      await api.bench_watch(true);"
         "      const t = performance.now();"
         "      let outcome = 'answered';"
         "      try { await api.get_cpu_core_count(text); } catch (e) { outcome = e.name; }"
         "      const ms = performance.now() - t;"
         "      out.messages[label].push({ms, stall: await api.bench_watch(false), outcome});"
         "    }"
         "  }"
         "  for (let r = 0; r < " +
         std::to_string(runs) +
         "; r++) {"
         "    await api.bench_watch(true);"
         "    const t = performance.now();"
         "    const history = await api.get_upload_history();"
         "    const ms = performance.now() - t;"
         "    const stall = await api.bench_watch(false);"
         "    out.history.push({ms, stall, items: history.length, chars: JSON.stringify(history).length});"
         "  }"
         "  await api.bench_report(out);"
         "});</script>";
}

double median_of(const Json& rounds, const char* key) {
  std::vector<double> v;
  for (const auto& r : rounds) v.push_back(r[key].get<double>());
  return median(v);
}

void print(const Json& r, int runs) {
  std::printf("== main-loop stall from a real page, median of %d runs\n", runs);
  std::printf("%-16s %12s %16s %12s   %s\n", "message", "stall ms", "stall / 1 kB's", "page ms", "outcome");
  const double reference = median_of(r["messages"]["1 kB"], "stall");
  for (const Size& s : kSizes) {
    const Json& rounds = r["messages"][s.label];
    const double stall = median_of(rounds, "stall");
    std::printf("%-16s %12.1f %16.1f %12.1f   %s\n", s.label, stall, stall / reference, median_of(rounds, "ms"),
                rounds[0]["outcome"].get<std::string>().c_str());
  }
  const Json& history = r["history"];
  const double stall = median_of(history, "stall");
  std::printf("\n== get_upload_history reply of %.1f MB (%d records), not capped\n",
              history[0]["chars"].get<double>() / 1e6, history[0]["items"].get<int>());
  std::printf("stall %.1f ms (%.1fx the 1 kB message's), page %.1f ms\n", stall, stall / reference,
              median_of(history, "ms"));
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
  if (!tyndle::toolkit_init()) {
    std::printf("no display: run under xvfb-run -a\n");
    return 1;
  }
  tyndle::bench::run_in_scratch_home("bench_bridge_stall", [runs] {
    write_history(50000000);
    tyndle::Api api;
    const std::optional<Json> report = tyndle::bench::run_page(api.methods(), "bench_bridge_stall", page_html(runs), 1);
    if (report)
      print(*report, runs);
    else
      std::printf("the page never reported\n");
  });
}
