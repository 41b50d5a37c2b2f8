#include "platform/partitions_windows.h"

#include <cctype>

namespace tyndle {

namespace {
char upper(char c) { return static_cast<char>(std::toupper(static_cast<unsigned char>(c))); }
}  // namespace

bool windows_options_exclude(const std::string& opts) {
  std::string lower;
  lower.reserve(opts.size());
  for (char c : opts) lower.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  return lower.find("cdrom") != std::string::npos || lower.find("remote") != std::string::npos ||
         lower.find("ramdisk") != std::string::npos;
}

bool windows_partition_is_external(const Partition& partition, const std::optional<std::string>& system_drive) {
  if (windows_options_exclude(partition.opts)) return false;
  const std::string sys = system_drive.value_or("C:");
  // An empty SystemDrive names no letter, so nothing is the system drive.
  if (sys.empty()) return true;
  if (partition.device.empty()) return true;
  return upper(partition.device[0]) != upper(sys[0]);
}

}  // namespace tyndle
