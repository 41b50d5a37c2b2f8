// CPU facts of this machine: the system-wide utilisation over an interval
// (from /proc/stat), the physical and logical core counts (from /sys, with
// /proc/cpuinfo as the fallback) and the CPUs this thread may run on. The readers take their source paths so that
// tests can hand them recorded trees.
//
// Thread-safety: no state; any thread may call these at once.
#pragma once

#include <chrono>
#include <optional>
#include <string>

namespace tyndle {

// Cumulative CPU time of all cores together, in clock ticks.
struct CpuTimes {
  unsigned long long busy = 0;
  unsigned long long total = 0;
};

// The "cpu" line of a /proc/stat text. Idle and iowait count as not busy;
// guest time is already inside user and nice and is not counted twice.
// Throws ValueError when the text has no such line.
CpuTimes parse_proc_stat(const std::string& text);

// Reads /proc/stat (or `path`). Throws OsError when it cannot be read.
CpuTimes read_cpu_times(const std::string& path = "/proc/stat");

// Utilisation in percent between two readings; 0 when no time passed.
double cpu_percent_between(const CpuTimes& before, const CpuTimes& after);

// System-wide utilisation in percent, measured over `interval` by blocking
// the calling thread. Throws OsError when /proc/stat cannot be read.
double system_cpu_percent(std::chrono::milliseconds interval);

// Physical cores: distinct (package, core) pairs of the online CPUs under
// `sys_cpu_dir` (/sys/devices/system/cpu), else distinct ("physical id",
// "core id") pairs of `cpuinfo_path`. nullopt when neither tells.
std::optional<int> physical_core_count(const std::string& sys_cpu_dir = "/sys/devices/system/cpu",
                                       const std::string& cpuinfo_path = "/proc/cpuinfo");

// Logical cores online; nullopt when the system cannot tell.
std::optional<int> logical_core_count();

// The CPUs that the calling thread may run on: its affinity mask, as taskset
// or a cpuset leaves it, which a new thread inherits. The online count when
// the mask cannot be read, and at least 1.
int usable_cpu_count();

}  // namespace tyndle
