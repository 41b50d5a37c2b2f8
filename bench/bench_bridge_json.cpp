// Large objects from the page, in two parts.
//
// 1. record_event of one object of 10,000, 40,000 and 120,000 members the way
//    a page's call goes, without a window: the message's arguments parsed
//    from text, the call dispatched through the bridge object's table (the
//    event log line written to a scratch home folder) and the reply written.
//    Prints the time of each size (median of the runs), the ratio between
//    sizes (4x and 3x the members), and the ratio to nlohmann's own parse of
//    the same text into its sorted map, which keeps no order.
// 2. From a real page (a WebKitGTK window, the real bridge and bridge
//    object): the time of a small call (get_network_log) sent 50 ms after a
//    record_event of a 120,000-member object (2 MB of JSON), against that
//    small call's usual time in the same run, and the longest the main loop
//    went without running a 5 ms timer meanwhile.
//
//   xvfb-run -a build/release/bench/bench_bridge_json [runs=3]
// Without a display the second part is left out. Run it under
// `taskset -c 0,1` to see a 2-core machine.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench_bridge_page.h"
#include "bridge/api.h"
#include "platform/window_gtk.h"
#include "util/method_table.h"

namespace {

using Clock = std::chrono::steady_clock;
using tyndle::Json;

double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// The arguments of one record_event call as the page's script writes them:
// an array holding one object of `members` members, in no sorted order.
std::string arguments_text(int members) {
  std::string text = "[{";
  for (int i = members - 1; i >= 0; --i) {
    text += "\"field_";
    text += std::to_string(i);
    text += "\":";
    text += std::to_string(i * 7);
    if (i > 0) text += ',';
  }
  text += "}]";
  return text;
}

// One record_event call from its arguments' text to its reply's text.
double record_once(const tyndle::MethodTable& table, const std::string& text) {
  const auto t0 = Clock::now();
  Json args = tyndle::parse_json_limited(text);
  std::vector<Json> call_args;
  for (auto& a : args) call_args.push_back(std::move(a));
  const Json outcome = tyndle::call_to_result(table, "record_event", std::move(call_args));
  const std::string reply = outcome.dump();
  if (reply != R"({"ok":true,"value":null})") std::fprintf(stderr, "unexpected reply %s\n", reply.c_str());
  return ms_since(t0);
}

double library_parse_once(const std::string& text) {
  const auto t0 = Clock::now();
  const nlohmann::json parsed = nlohmann::json::parse(text);
  if (parsed.size() != 1) std::fprintf(stderr, "unexpected parse\n");
  return ms_since(t0);
}

void record_sizes(const tyndle::MethodTable& table, int runs) {
  std::printf("== record_event of one object, %d runs each (median)\n", runs);
  std::printf("%10s %12s %14s %16s\n", "members", "ours ms", "library ms", "ours / library");
  std::vector<double> times;
  for (const int members : {10000, 40000, 120000}) {
    const std::string text = arguments_text(members);
    std::vector<double> ours, library;
    for (int r = 0; r < runs; ++r) {
      ours.push_back(record_once(table, text));
      library.push_back(library_parse_once(text));
    }
    times.push_back(median(ours));
    std::printf("%10d %12.1f %14.1f %16.2f   (%zu bytes)\n", members, median(ours), median(library),
                median(ours) / median(library), text.size());
  }
  std::printf("4x the members (40k / 10k): %.2fx the time\n", times[1] / times[0]);
  std::printf("3x the members (120k / 40k): %.2fx the time\n", times[2] / times[1]);
  std::printf("12x the members (120k / 10k): %.2fx the time\n", times[2] / times[0]);
}

// The page of the second part; it reports through bench_report.
std::string page_html(int runs) {
  return "<!doctype html><script>"
         "window.addEventListener('tyndleready', async () => {"
         "  const api = window.tyndle.api, sleep = ms => new Promise(r => setTimeout(r, ms));"
         "  const big = {};"
         "  for (let i = 119999; i >= 0; i--) big['k' + String(i).padStart(6, '0')] = i;"
         "  const out = {usual: [], during: [], record: [], gap: [], bytes: JSON.stringify(big).length};"
         "  for (let r = 0; r < " +
         std::to_string(runs) +
         "; r++) {"
         "    for (let i = 0; i < 20; i++) {"
         "      const t = performance.now(); await api.get_network_log(); out.usual.push(performance.now() - t);"
         "    }"
         "    await api.bench_watch(true);"
         "    const t0 = performance.now();"
         "    const pending = api.record_event(big).then(() => performance.now() - t0);"
         "    await sleep(50);"
         "    const t1 = performance.now(); await api.get_network_log(); out.during.push(performance.now() - t1);"
         "    out.record.push(await pending);"
         "    out.gap.push(await api.bench_watch(false));"
         "  }"
         "  await api.bench_report(out);"
         "});</script>";
}

void page_rounds(const tyndle::Api& api, int runs) {
  std::printf("\n== from a real page: a small call 50 ms into a 120,000-member record_event, %d rounds\n", runs);
  if (!tyndle::toolkit_init()) {
    std::printf("no display: left out (run under xvfb-run -a)\n");
    return;
  }
  const std::optional<Json> report = tyndle::bench::run_page(api.methods(), "bench_bridge_json", page_html(runs), 5);
  if (!report) {
    std::printf("the page never reported\n");
    return;
  }
  const Json& r = *report;
  std::vector<double> usual;
  for (const auto& v : r["usual"]) usual.push_back(v.get<double>());
  const double usual_ms = median(usual);
  std::printf("object: %.2f MB of JSON; get_network_log usually %.1f ms (median of %zu)\n",
              r["bytes"].get<double>() / 1e6, usual_ms, usual.size());
  std::printf("%6s %14s %12s %16s %18s %22s\n", "round", "small call ms", "delay ms", "small / usual",
              "record_event ms", "longest loop gap ms");
  for (size_t i = 0; i < r["during"].size(); ++i) {
    const double during = r["during"][i].get<double>();
    std::printf("%6zu %14.1f %12.1f %16.1f %18.1f %22.1f\n", i + 1, during, during - usual_ms, during / usual_ms,
                r["record"][i].get<double>(), r["gap"][i].get<double>());
  }
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
  // The event log goes to a scratch home folder.
  tyndle::bench::run_in_scratch_home("bench_bridge_json", [runs] {
    tyndle::Api api;
    record_sizes(api.methods(), runs);
    page_rounds(api, runs);
  });
}
