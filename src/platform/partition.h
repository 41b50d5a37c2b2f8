// A mounted partition and its disk usage, as the platform layers report them
// to drive detection. Plain data; shared by every backend.
#pragma once

#include <cstdint>
#include <string>

namespace tyndle {

struct Partition {
  std::string device;      // "/dev/sdb1", "/dev/disk4s1", "E:\"
  std::string mountpoint;  // exactly as the platform reports it
  std::string fstype;
  std::string opts;  // the platform's options text ("rw,nosuid", "rw,fixed", "cdrom")
};

struct DiskUsage {
  std::uint64_t total = 0;
  std::uint64_t used = 0;
  std::uint64_t free = 0;  // available to an unprivileged user
  double percent = 0.0;    // used / (used + free) * 100, unrounded
};

}  // namespace tyndle
