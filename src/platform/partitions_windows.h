// Windows: which partitions count as external drives. Plain decision logic,
// run and tested on every system.
//
// Thread-safety: no state.
#pragma once

#include <optional>
#include <string>

#include "platform/partition.h"

namespace tyndle {

// External unless the options text (lower-cased) holds "cdrom", "remote" or
// "ramdisk", or the device's drive letter equals, ignoring case, the first
// character of `system_drive` (the SystemDrive variable; "C:" when unset).
// An empty SystemDrive makes every other partition external.
bool windows_partition_is_external(const Partition& partition, const std::optional<std::string>& system_drive);

// Whether the options text alone already excludes the partition (checked
// before anything else about it is read).
bool windows_options_exclude(const std::string& opts);

}  // namespace tyndle
