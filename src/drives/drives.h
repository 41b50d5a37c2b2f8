// Drive detection and browsing: which mounted partitions are external drives,
// the drive roots that confine every page path (see containment.h), and the
// listing, layout check and readability probe the page uses to look at a
// drive.
//
// Nothing is remembered between calls: every get_drives/external_roots call
// asks the platform afresh, so an unplugged drive stops being a root at the
// next request. Expected failures (a refused path, an unreadable folder) are
// results; errors outside the guarded steps propagate.
//
// Thread-safety: no state; any number of bridge threads may call at once.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/partition.h"
#include "util/json.h"

namespace tyndle {

// A byte count as text: one decimal and a unit in steps of 1024 ("512.0 B",
// "1.5 KB", ..., "1024.0 PB").
std::string fmt_size(double size);

// `value` rounded to `decimals` places on its exact binary value, ties to
// even (37.25 -> 37.2, 37.35 -> 37.4).
double round_half_even(double value, int decimals);

// What drive detection asks of the operating system. host_drive_platform()
// gives this machine's; tests hand in another system's.
struct DrivePlatform {
  std::string os_name;  // "Linux", "Darwin", "Windows"; anything else: no drive is external
  std::function<std::vector<Partition>()> partitions;                         // may throw
  std::function<DiskUsage(const std::string& mountpoint)> usage;              // throws on failure
  std::function<std::optional<std::string>(const std::string& name)> getenv;  // Windows: SystemDrive
  std::function<bool(const std::string& device)> is_external_mac;             // macOS: diskutil
};

DrivePlatform host_drive_platform();

// Whether one partition counts as external on `platform`: on Linux a mount
// point under /media/ or /mnt/; on macOS one under /Volumes/ that diskutil
// calls external; on Windows one that is neither the system drive nor a CD,
// remote or RAM disk (windows_partition_is_external); on any other system
// none.
bool partition_is_external(const DrivePlatform& platform, const Partition& partition);

// The DriveItem label: the mount point without trailing "/", then the part
// after its last "/"; the device name when that is empty.
std::string drive_label(const std::string& mountpoint, const std::string& device);

// Array of DriveItem {path, name, device, total, used, free, percent}, in the
// platform's partition order. A partition whose usage cannot be read is left
// out; an error listing the partitions propagates.
Json get_drives(const DrivePlatform& platform = host_drive_platform());

// The `path` of every get_drives item, in order: the drive roots.
std::vector<std::string> external_roots(const DrivePlatform& platform = host_drive_platform());

// Browsing. Each first passes `path` through safe_external_path against
// `roots`; a refused path gives an empty array, "unreadable" or false. The
// listings leave out names that are not valid UTF-8 (one diagnostic-log line
// per folder that had any), and list_all_files walks at most kMaxWalkDepth
// (listing.h) levels below `path`.
Json list_files(const std::string& path, const std::vector<std::string>& roots);
Json list_all_files(const std::string& path, const std::vector<std::string>& roots);
Json check_tesla_structure(const std::string& path, const std::vector<std::string>& roots);
bool is_drive_readable(const std::string& path, const std::vector<std::string>& roots);

// One FileItem {name, path, is_dir, size, size_bytes, type, modified} from an
// entry's size and modification time.
Json file_item(const std::string& name, const std::string& path, long long size_bytes, long long mtime_sec,
               bool is_dir);

// "clip.mp4" -> "MP4 File", "README" / "notes." / ".profile" -> "File".
std::string file_type_label(const std::string& name);

}  // namespace tyndle
