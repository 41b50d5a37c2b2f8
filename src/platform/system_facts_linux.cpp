#include "platform/system_facts_linux.h"

#include <mntent.h>
#include <sys/statvfs.h>

#include <cerrno>
#include <cstdio>
#include <set>
#include <string_view>

#include "util/atomic_file.h"
#include "util/errors.h"

namespace tyndle::platform {

namespace {

// File system types that need no block device: proc, sysfs, tmpfs, overlay...
std::set<std::string> nodev_types(const std::string& filesystems_text) {
  std::set<std::string> out;
  std::string_view rest(filesystems_text);
  while (!rest.empty()) {
    const size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    const size_t tab = line.find('\t');
    if (tab == std::string_view::npos) continue;
    if (line.substr(0, tab) == "nodev") out.insert(std::string(line.substr(tab + 1)));
  }
  return out;
}

bool known_physical(const std::string& filesystems_text, const std::string& fstype) {
  // A type the kernel lists without "nodev" needs a device; fuse block file
  // systems (exFAT and NTFS drivers in user space) report "fuseblk".
  return filesystems_text.find("\t" + fstype + "\n") != std::string::npos || fstype == "fuseblk";
}

}  // namespace

std::vector<Partition> select_physical_mounts(const std::string& mounts_path, const std::string& filesystems_text) {
  FILE* f = ::setmntent(mounts_path.c_str(), "re");
  if (f == nullptr) throw OsError(errno, "", mounts_path);
  const auto nodev = nodev_types(filesystems_text);
  std::vector<Partition> out;
  struct mntent ent;
  char buf[8192];
  while (::getmntent_r(f, &ent, buf, sizeof buf) != nullptr) {
    Partition p{ent.mnt_fsname, ent.mnt_dir, ent.mnt_type, ent.mnt_opts};
    if (p.device.empty() || nodev.count(p.fstype) || !known_physical(filesystems_text, p.fstype)) continue;
    bool replaced = false;
    for (auto& q : out) {
      if (q.mountpoint == p.mountpoint) {
        q = p;
        replaced = true;
        break;
      }
    }
    if (!replaced) out.push_back(std::move(p));
  }
  ::endmntent(f);
  return out;
}

std::vector<Partition> mounted_partitions() {
  return select_physical_mounts("/proc/self/mounts", read_file("/proc/filesystems"));
}

DiskUsage disk_usage(const std::string& path) {
  struct statvfs sv;
  if (::statvfs(path.c_str(), &sv) != 0) throw OsError(errno, "", path);
  DiskUsage u;
  const std::uint64_t frsize = sv.f_frsize ? sv.f_frsize : sv.f_bsize;
  u.total = static_cast<std::uint64_t>(sv.f_blocks) * frsize;
  u.free = static_cast<std::uint64_t>(sv.f_bavail) * frsize;
  u.used = static_cast<std::uint64_t>(sv.f_blocks - sv.f_bfree) * frsize;
  // The share a user sees: blocks kept back for root count as neither.
  const double denom = static_cast<double>(u.used) + static_cast<double>(u.free);
  u.percent = denom > 0 ? static_cast<double>(u.used) / denom * 100.0 : 0.0;
  return u;
}

}  // namespace tyndle::platform
