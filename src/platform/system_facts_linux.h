// Linux system facts: for drive detection, the mounted partitions of physical
// devices and the disk usage of a mount point; for the bridge's machine facts,
// the network byte counters and the hardware address of a network interface.
//
// Thread-safety: no state; safe from any thread.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "platform/partition.h"

namespace tyndle {

// The mounts of /proc/self/mounts whose file system type needs a block
// device (not "nodev" in /proc/filesystems), in mount order; a mount point
// mounted again later keeps its place but shows the later, visible mount.
// Throws OsError when the mount table cannot be read.
std::vector<Partition> mounted_partitions();

// Same selection from given texts of a mount table and /proc/filesystems.
std::vector<Partition> select_physical_mounts(const std::string& mounts_path, const std::string& filesystems_text);

// statvfs of `path`. Throws OsError when it fails.
DiskUsage disk_usage(const std::string& path);

// The cumulative byte counters of one network interface.
struct InterfaceBytes {
  std::uint64_t received = 0;
  std::uint64_t sent = 0;
  bool operator==(const InterfaceBytes&) const = default;
};

// Counters by interface name, loopback ("lo") left out.
using NetCounters = std::map<std::string, InterfaceBytes>;

// The counters of a /proc/net/dev text. Lines without an interface name and
// a full set of 64-bit counters are skipped (the two header lines among
// them). Throws ValueError when no interface line at all can be read, loopback
// included, so that "no counters" never passes for "no traffic".
NetCounters parse_net_dev(const std::string& text);

// The live counters. Throws OsError when the file cannot be read, ValueError
// as parse_net_dev.
NetCounters read_net_counters(const std::string& path = "/proc/net/dev");

// The hardware address of the machine as a 48-bit number (first octet in the
// top byte), from the interfaces under `sys_class_net`. Only interfaces that
// sit on a bus (they have a "device" entry) and carry a 6-octet Ethernet-type
// address that is neither all zero nor multicast count; a permanent address is
// taken before one the system assigned at random, and among equals the first
// interface name in byte order, so the answer stays the same from call to
// call and across restarts. With no such interface the answer is a random
// number with the multicast bit (bit 40) set, as a time-based UUID's node
// would be. Throws OsError when the folder cannot be listed.
std::uint64_t hardware_address(const std::string& sys_class_net = "/sys/class/net");

}  // namespace tyndle
