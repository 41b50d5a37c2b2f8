// The network log at the sizes users meet, in two parts.
//
// 1. Memory: the program's memory after `entries` log_backend_call entries
//    of 5 MB each (an upload's metadata with a 2.5-million-element array, as
//    the bridge's table gets it), against the same process with an empty log
//    just before. Prints the resident size and malloc's bytes in use, both
//    before and after, and the growth per entry. The same for two shapes
//    that keep the most an entry may keep (texts just under the cut, many
//    small members).
// 2. CPU: the open, idle Network Log window (the real page, bridge and Api)
//    with an empty log (the reference), then with 300 entries of 4 KB URLs
//    twice: in the first `seconds` after their rows have shown, while the
//    web engine settles, and in the `seconds` after those. Each is the CPU
//    time of this process and of every process it started (the web
//    engine's) over `seconds` of wall time, as a share of one core. Then the
//    time from a new entry's record to its row, five times. The first
//    window holds the one-off cost of the first rendering (and of the web
//    engine's overlay scroll bar fading out once the page can scroll).
//
//   taskset -c 0,1 xvfb-run -a build/release/bench/bench_network_log [seconds=60] [entries=300]
// Without a display the second part is left out; `seconds` 0 leaves it out
// too, `entries` 0 leaves out the first.
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bridge/api.h"
#include "bridge/network_log.h"
#include "platform/window_gtk.h"
#include "support/window_util.h"
#include "util/json.h"
#include "util/method_table.h"

namespace {

using Clock = std::chrono::steady_clock;
using tyndle::Json;

const std::string kTitle = "Halvek Desktop \xE2\x80\x94 Network Log";

std::string read_text(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// ---- memory

struct Memory {
  double rss_mb = 0;     // VmRSS
  double in_use_mb = 0;  // malloc's bytes in use, mapped blocks included
};

Memory memory_now() {
  ::malloc_trim(0);
  Memory m;
  const std::string status = read_text("/proc/self/status");
  const auto at = status.find("VmRSS:");
  if (at != std::string::npos) m.rss_mb = std::strtod(status.c_str() + at + 6, nullptr) / 1024.0;
  const struct mallinfo2 info = ::mallinfo2();
  m.in_use_mb = static_cast<double>(info.uordblks + info.hblkhd) / (1024.0 * 1024.0);
  return m;
}

// One entry as the page logs it after an upload call, with a 5 MB array.
std::string five_mb_entry_text() {
  std::string text =
      R"({"method":"POST","status":200,"durationMs":812.5,"url":"https://backend.example/v1/uploads/confirm",)"
      R"("body":[)";
  constexpr int kElements = 2'500'000;
  text.reserve(text.size() + 2 * kElements + 2);
  for (int i = 0; i < kElements; ++i) text += i == 0 ? "0" : ",0";
  text += "]}";
  return text;
}

// Entries shaped to keep as much as the log lets an entry keep: texts just
// under the cut, or as many small members as fit.
std::string largest_kept_entry_text(bool small_members) {
  std::string text = "{";
  for (int i = 0; i < (small_members ? 100'000 : 200); ++i) {
    if (i > 0) text += ',';
    text += "\"m" + std::to_string(i) + "\":";
    text += small_members ? "0" : "\"" + std::string(8000, 'x') + "\"";
  }
  return text + "}";
}

void memory_of(const tyndle::MethodTable& api, const char* shape, const std::string& text, int entries) {
  const Json entry = tyndle::parse_json_limited(text);
  const Memory empty = memory_now();
  const auto t0 = Clock::now();
  for (int i = 0; i < entries; ++i) {
    std::vector<Json> args;
    args.push_back(entry);  // what parsing the page's message makes
    const Json outcome = tyndle::call_to_result(api, "log_backend_call", std::move(args));
    if (!outcome["ok"].get<bool>()) std::printf("refused: %s\n", outcome.dump().c_str());
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  const Memory full = memory_now();
  const Json log = tyndle::dispatch(api, "get_network_log", {});
  std::printf("\n%s: %.2f MB of JSON each; the log holds %zu entries; recording took %.1f s\n", shape,
              text.size() / 1e6, log.size(), seconds);
  std::printf("%22s %12s %12s %12s %14s\n", "", "empty log", "full log", "growth", "per entry");
  std::printf("%22s %12.1f %12.1f %12.1f %14.3f\n", "resident MB", empty.rss_mb, full.rss_mb,
              full.rss_mb - empty.rss_mb, (full.rss_mb - empty.rss_mb) / std::max(entries, 1));
  std::printf("%22s %12.1f %12.1f %12.1f %14.3f\n", "malloc in use MB", empty.in_use_mb, full.in_use_mb,
              full.in_use_mb - empty.in_use_mb, (full.in_use_mb - empty.in_use_mb) / std::max(entries, 1));
  std::printf("full / empty (resident): %.2fx\n", full.rss_mb / empty.rss_mb);
  tyndle::dispatch(api, "clear_network_log", {});
}

void memory_part(const tyndle::MethodTable& api, int entries) {
  std::printf("== memory: %d log_backend_call entries of each shape\n", entries);
  memory_of(api, "a 2.5-million-element array", five_mb_entry_text(), entries);
  memory_of(api, "200 texts of 8,000 bytes", largest_kept_entry_text(false), entries);
  memory_of(api, "100,000 members", largest_kept_entry_text(true), entries);
}

// ---- CPU

// CPU seconds (user and system) of a process, and its name.
struct ProcessTime {
  std::string name;
  double seconds = 0;
};

bool process_time(int pid, ProcessTime& out, int* parent = nullptr) {
  const std::string stat = read_text("/proc/" + std::to_string(pid) + "/stat");
  const auto open = stat.find('('), close = stat.rfind(')');
  if (open == std::string::npos || close == std::string::npos) return false;
  out.name = stat.substr(open + 1, close - open - 1);
  std::istringstream fields(stat.substr(close + 2));
  std::vector<std::string> f;
  for (std::string s; fields >> s;) f.push_back(s);
  if (f.size() < 13) return false;
  // After the name: state (field 3), ppid (4), ..., utime (14), stime (15).
  if (parent != nullptr) *parent = std::atoi(f[1].c_str());
  out.seconds = (std::strtod(f[11].c_str(), nullptr) + std::strtod(f[12].c_str(), nullptr)) /
                static_cast<double>(::sysconf(_SC_CLK_TCK));
  return true;
}

// This process and every process below it, by pid.
std::map<int, ProcessTime> process_tree_times() {
  std::map<int, ProcessTime> all, tree;
  std::map<int, int> parent_of;
  for (const auto& dir : std::filesystem::directory_iterator("/proc")) {
    const std::string name = dir.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    ProcessTime t;
    int parent = 0;
    if (process_time(std::stoi(name), t, &parent)) {
      all[std::stoi(name)] = t;
      parent_of[std::stoi(name)] = parent;
    }
  }
  const int self = ::getpid();
  for (const auto& [pid, t] : all) {
    for (int p = pid; p > 1; p = parent_of.count(p) ? parent_of[p] : 0)
      if (p == self) {
        tree[pid] = t;
        break;
      }
  }
  return tree;
}

struct CpuShare {
  double total = 0;  // percent of one core
  std::map<std::string, double> by_name;
};

CpuShare measure_cpu(int seconds) {
  const auto before = process_tree_times();
  const auto t0 = Clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  const auto after = process_tree_times();
  const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
  CpuShare share;
  for (const auto& [pid, t] : after) {
    const auto was = before.find(pid);
    const double used = t.seconds - (was == before.end() ? 0 : was->second.seconds);
    const double percent = 100.0 * used / wall;
    share.total += percent;
    share.by_name[pid == ::getpid() ? "program" : t.name] += percent;
  }
  return share;
}

void print_share(const char* label, const CpuShare& s) {
  std::printf("%-34s %7.2f%%  (", label, s.total);
  bool first = true;
  for (const auto& [name, percent] : s.by_name) {
    std::printf("%s%s %.2f%%", first ? "" : ", ", name.c_str(), percent);
    first = false;
  }
  std::printf(")\n");
}

std::string url_of(int n) {
  std::string url = "https://uploads.example/bucket/clip-" + std::to_string(n) + ".mp4?X-Amz-Signature=";
  url.resize(4096, static_cast<char>('a' + n % 26));
  return url;
}

void log_entry(const tyndle::MethodTable& api, int n) {
  tyndle::dispatch(api, "log_backend_call",
                   {Json{{"method", "PUT"}, {"status", 200}, {"durationMs", 40 + n % 900}, {"url", url_of(n)}}});
}

// Times from a new entry's record to its row at the top, in ms.
std::vector<double> new_entry_times(const tyndle::MethodTable& api, int first, int count) {
  std::vector<double> times;
  for (int n = first; n < first + count; ++n) {
    std::this_thread::sleep_for(std::chrono::milliseconds(230 * (n - first + 1)));  // fall at different phases
    const auto t0 = Clock::now();
    log_entry(api, n);
    const std::string check =
        "const td = document.querySelector('#rows td.url'); return String(!!td && td.textContent.startsWith(" +
        Json(url_of(n).substr(0, 60)).dump() + "))";
    bool shown = false;
    while (!shown && Clock::now() - t0 < std::chrono::seconds(30))
      shown = tyndle::test::page_call(kTitle, check) == "true";
    times.push_back(shown ? std::chrono::duration<double, std::milli>(Clock::now() - t0).count() : -1);
  }
  return times;
}

void window_part(const tyndle::MethodTable& api, int seconds) {
  std::printf("\n== CPU of the open, idle Network Log window over %d s each\n", seconds);
  if (!tyndle::toolkit_init()) {
    std::printf("no display: left out (run under xvfb-run -a)\n");
    return;
  }
  // A hidden stand-in for the main window keeps the loop running.
  tyndle::WindowOptions main;
  main.title = "main";
  main.html = "<p>main</p>";
  main.hidden = true;
  tyndle::Window::create(main);
  CpuShare empty, settling, full;
  std::vector<double> latency;
  double first_rows_ms = 0;
  bool shown = false;
  tyndle::run_event_loop(false, std::nullopt, [&] {
    tyndle::dispatch(api, "open_network_log_window", {});
    tyndle::test::page_wait_for(kTitle, "return String(!!(window.tyndle && window.tyndle.ready))", "true",
                                std::chrono::seconds(30));
    std::this_thread::sleep_for(std::chrono::seconds(3));
    empty = measure_cpu(seconds);
    const auto logged = Clock::now();
    for (int n = 0; n < 300; ++n) log_entry(api, n);
    shown = tyndle::test::page_wait_for(kTitle, "return document.querySelectorAll('#rows tr').length", "300",
                                        std::chrono::seconds(120));
    first_rows_ms = std::chrono::duration<double, std::milli>(Clock::now() - logged).count();
    settling = measure_cpu(seconds);
    full = measure_cpu(seconds);
    latency = new_entry_times(api, 300, 5);
    for (tyndle::Window* w : tyndle::windows()) w->destroy();
  });
  if (shown)
    std::printf("the 300 rows showed %.0f ms after they were logged\n", first_rows_ms);
  else
    std::printf("the 300 rows never showed\n");
  print_share("empty log (reference)", empty);
  print_share("300 entries, right after showing", settling);
  print_share("300 entries of 4 KB URLs, idle", full);
  std::printf("300 entries / empty: %.2fx\n", full.total / std::max(empty.total, 0.01));
  std::printf("a new entry's row shows after (ms):");
  for (double ms : latency) std::printf(" %.0f", ms);
  std::printf("   (polls every 700 ms)\n");
}

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::max(0, std::atoi(argv[1])) : 60;
  const int entries = argc > 2 ? std::max(0, std::atoi(argv[2])) : 300;
  // The Api's files (the event log, the upload history) go to a scratch home folder.
  char scratch[] = "/tmp/bench_network_log.XXXXXX";
  if (::mkdtemp(scratch) == nullptr) return 1;
  ::setenv("HOME", scratch, 1);
  int status = 0;
  try {
    tyndle::Api api(tyndle::open_window);
    if (entries > 0) memory_part(api.methods(), entries);
    if (seconds > 0) window_part(api.methods(), seconds);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_network_log: %s\n", e.what());
    status = 1;
  }
  std::error_code ignored;
  std::filesystem::remove_all(scratch, ignored);
  std::fflush(stdout);
  // The toolkit's threads may still hold the loop's objects; no teardown.
  std::_Exit(status);
}
