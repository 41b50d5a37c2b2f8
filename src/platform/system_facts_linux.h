// Linux system facts for drive detection: the mounted partitions of physical
// devices and the disk usage of a mount point.
//
// Thread-safety: no state; safe from any thread.
#pragma once

#include <string>
#include <vector>

#include "platform/partition.h"

namespace tyndle::platform {

// The mounts of /proc/self/mounts whose file system type needs a block
// device (not "nodev" in /proc/filesystems), in mount order; a mount point
// mounted again later keeps its place but shows the later, visible mount.
// Throws OsError when the mount table cannot be read.
std::vector<Partition> mounted_partitions();

// Same selection from given texts of a mount table and /proc/filesystems.
std::vector<Partition> select_physical_mounts(const std::string& mounts_path, const std::string& filesystems_text);

// statvfs of `path`. Throws OsError when it fails.
DiskUsage disk_usage(const std::string& path);

}  // namespace tyndle::platform
