/*
 * Decides whether a Windows partition counts as external, from its options text and the system
 * drive's letter.
 */
#include "platform/partitions_windows.h"

#include "util/basics.h"

namespace tyndle {

bool windows_options_exclude(const std::string& opts) {
  const std::string lower = ascii_lower(opts);
  return lower.find("cdrom") != std::string::npos || lower.find("remote") != std::string::npos ||
         lower.find("ramdisk") != std::string::npos;
}

bool windows_partition_is_external(const Partition& partition, const std::optional<std::string>& system_drive) {
  if (windows_options_exclude(partition.opts)) return false;
  const std::string sys = system_drive.value_or("C:");
  // An empty SystemDrive names no letter, so nothing is the system drive.
  if (sys.empty()) return true;
  if (partition.device.empty()) return true;
  // Only first characters are compared: device "d:\" against "D:" is the system drive, so not
  // external.
  return ascii_upper(partition.device[0]) != ascii_upper(sys[0]);
}

}  // namespace tyndle
