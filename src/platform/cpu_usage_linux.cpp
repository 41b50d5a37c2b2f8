/*
 * Reads CPU facts from Linux text sources. parse_proc_stat turns the aggregate "cpu" line into
 * cumulative busy and total ticks, cpu_percent_between turns two such readings into a percentage,
 * and system_cpu_percent takes those two readings an interval apart. physical_core_count counts
 * distinct (package, core) pairs from the /sys topology files and falls back to /proc/cpuinfo only
 * when /sys yields none. usable_cpu_count reads the thread's affinity mask, widening the buffer
 * until the kernel accepts it, and falls back to the online count.
 */
#include "platform/cpu_usage_linux.h"

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <set>
#include <thread>
#include <utility>
#include <vector>

#include "util/atomic_file.h"
#include "util/errors.h"

namespace tyndle {

namespace {

// Parses a whole number with blanks and line ends around it, so "12\n" gives 12; any other
// leftover character, an empty text or an overflow gives nullopt.
std::optional<long> to_long(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\n' || s.back() == '\r'))
    s.remove_suffix(1);
  long v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

}  // namespace

CpuTimes parse_proc_stat(const std::string& text) {
  size_t pos = 0;
  while (pos < text.size()) {
    size_t eol = text.find('\n', pos);
    if (eol == std::string::npos) eol = text.size();
    std::string_view line(text.data() + pos, eol - pos);
    pos = eol + 1;
    // Only the aggregate line matches: per-core lines such as "cpu0 ..." have no space right after
    // "cpu".
    if (line.size() < 4 || line.substr(0, 4) != "cpu ") continue;
    std::vector<unsigned long long> fields;
    size_t i = 4;
    while (i < line.size()) {
      while (i < line.size() && line[i] == ' ') ++i;
      size_t j = i;
      while (j < line.size() && line[j] != ' ') ++j;
      if (j > i) {
        unsigned long long v = 0;
        auto [p, ec] = std::from_chars(line.data() + i, line.data() + j, v);
        if (ec != std::errc() || p != line.data() + j) throw ValueError("malformed cpu line in /proc/stat");
        fields.push_back(v);
      }
      i = j;
    }
    if (fields.size() < 4) throw ValueError("malformed cpu line in /proc/stat");
    // user nice system idle iowait irq softirq steal guest guest_nice
    CpuTimes t;
    // Only the first eight fields are summed, since guest and guest_nice are already inside user
    // and nice. Example: "cpu 10 0 5 80 5" gives total 100, idle 80+5=85 and busy 15.
    for (size_t k = 0; k < fields.size() && k < 8; ++k) t.total += fields[k];
    const unsigned long long idle = fields[3] + (fields.size() > 4 ? fields[4] : 0);
    t.busy = t.total - idle;
    return t;
  }
  throw ValueError("no cpu line in /proc/stat");
}

CpuTimes read_cpu_times(const std::string& path) { return parse_proc_stat(read_file(path)); }

double cpu_percent_between(const CpuTimes& before, const CpuTimes& after) {
  // A total that did not advance means no time passed. A busy count that went backwards is taken
  // as 0 rather than wrapping the unsigned difference. Example: total 1000→1200 and busy 300→350
  // give 50/200 = 25.
  if (after.total <= before.total) return 0.0;
  const double total = static_cast<double>(after.total - before.total);
  const double busy = after.busy >= before.busy ? static_cast<double>(after.busy - before.busy) : 0.0;
  const double pct = busy / total * 100.0;
  return pct > 100.0 ? 100.0 : pct;
}

double system_cpu_percent(std::chrono::milliseconds interval) {
  const CpuTimes before = read_cpu_times();
  std::this_thread::sleep_for(interval);
  return cpu_percent_between(before, read_cpu_times());
}

std::optional<int> physical_core_count(const std::string& sys_cpu_dir, const std::string& cpuinfo_path) {
  std::set<std::pair<long, long>> cores;
  if (DIR* d = ::opendir(sys_cpu_dir.c_str())) {
    while (const dirent* e = ::readdir(d)) {
      const std::string name = e->d_name;
      // Keeps only entries that are "cpu" followed by a number, such as cpu12. Siblings like
      // cpufreq or cpuidle fail to_long and are skipped.
      if (name.size() < 4 || name.compare(0, 3, "cpu") != 0 || !to_long(name.substr(3))) continue;
      const std::string base = sys_cpu_dir + "/" + name;
      // An offline CPU has no topology to speak of; cpu0 often lacks "online".
      if (auto online = read_file_if_readable(base + "/online"); online && to_long(*online) == 0L) continue;
      auto core = read_file_if_readable(base + "/topology/core_id");
      auto pkg = read_file_if_readable(base + "/topology/physical_package_id");
      if (!core || !pkg) continue;
      auto c = to_long(*core);
      auto p = to_long(*pkg);
      // Hyperthread siblings share a (package, core) pair, so the set counts each physical core
      // once.
      if (c && p) cores.emplace(*p, *c);
    }
    ::closedir(d);
  }
  if (!cores.empty()) return static_cast<int>(cores.size());

  auto text = read_file_if_readable(cpuinfo_path);
  if (!text) return std::nullopt;
  long phys = -1;
  long core = -1;
  auto flush = [&] {
    if (phys >= 0 && core >= 0) cores.emplace(phys, core);
    phys = core = -1;
  };
  size_t pos = 0;
  // The "<=" lets a text without a final newline still reach its last line. When pos reaches the
  // end, the line is empty, which flushes the last block.
  while (pos <= text->size()) {
    size_t eol = text->find('\n', pos);
    if (eol == std::string::npos) eol = text->size();
    std::string_view line(text->data() + pos, eol - pos);
    pos = eol + 1;
    if (line.empty()) {
      flush();
      continue;
    }
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view key = line.substr(0, colon);
    while (!key.empty() && (key.back() == ' ' || key.back() == '\t')) key.remove_suffix(1);
    if (key == "physical id") {
      if (auto v = to_long(line.substr(colon + 1))) phys = *v;
    } else if (key == "core id") {
      if (auto v = to_long(line.substr(colon + 1))) core = *v;
    }
  }
  // Flushes a block that ended without a blank line.
  flush();
  if (cores.empty()) return std::nullopt;
  return static_cast<int>(cores.size());
}

std::optional<int> logical_core_count() {
  const long n = ::sysconf(_SC_NPROCESSORS_ONLN);
  if (n <= 0) return std::nullopt;
  return static_cast<int>(n);
}

int usable_cpu_count() {
  // A mask wider than cpu_set_t (1024 CPUs) is refused with EINVAL: try wider ones.
  for (size_t cpus = CPU_SETSIZE; cpus <= (size_t{1} << 16); cpus *= 2) {
    // The set is stored as unsigned longs sized by CPU_ALLOC_SIZE. The byte count `size` is passed
    // both to the kernel and to CPU_COUNT_S.
    std::vector<unsigned long> bits(CPU_ALLOC_SIZE(cpus) / sizeof(unsigned long), 0);
    const size_t size = bits.size() * sizeof(unsigned long);
    auto* set = reinterpret_cast<cpu_set_t*>(bits.data());
    if (::sched_getaffinity(0, size, set) == 0) {
      const int n = CPU_COUNT_S(size, set);
      if (n > 0) return n;
      break;
    }
    // Any error other than a too-narrow mask ends the search, as does an empty mask, and the
    // online count is used instead.
    if (errno != EINVAL) break;
  }
  const auto online = logical_core_count();
  return online && *online > 0 ? *online : 1;
}

}  // namespace tyndle
