/*
 * Reads Linux system facts from procfs and sysfs text. select_physical_mounts walks a mount table
 * with getmntent_r, keeps only mounts whose type /proc/filesystems lists without "nodev" (or
 * "fuseblk"), and lets a later mount of a point replace the earlier one in place. disk_usage turns
 * statvfs block counts into bytes, and parse_net_dev splits /proc/net/dev lines at the colon.
 * hardware_address ranks the Ethernet interfaces under /sys/class/net by Candidate order and falls
 * back to a random number. Calls share no state.
 */
#include "platform/system_facts_linux.h"

#include <dirent.h>
#include <mntent.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string_view>
#include <tuple>

#include "util/atomic_file.h"
#include "util/errors.h"

namespace tyndle {

namespace {

// File system types that need no block device: proc, sysfs, tmpfs, overlay...
std::set<std::string> nodev_types(const std::string& filesystems_text) {
  // Each line is "nodev\tname" or "\tname"; a line without a tab is skipped, and the first field
  // must be exactly "nodev".
  std::set<std::string> out;
  std::string_view rest(filesystems_text);
  while (!rest.empty()) {
    const size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    // After a last line with no newline, rest becomes empty and the loop ends.
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    const size_t tab = line.find('\t');
    if (tab == std::string_view::npos) continue;
    if (line.substr(0, tab) == "nodev") out.insert(std::string(line.substr(tab + 1)));
  }
  return out;
}

// The "\t" and "\n" around the type keep a prefix such as "ext" from matching "ext4".
bool known_physical(const std::string& filesystems_text, const std::string& fstype) {
  // A type the kernel lists without "nodev" needs a device; fuse block file
  // systems (exFAT and NTFS drivers in user space) report "fuseblk".
  return filesystems_text.find("\t" + fstype + "\n") != std::string::npos || fstype == "fuseblk";
}

std::string_view trim(std::string_view s) {
  const size_t b = s.find_first_not_of(" \t\r\n");
  if (b == std::string_view::npos) return {};
  // Example: "  eth0 " gives b = 2 and a last non-space at 5, so the length is 4 and the result is
  // "eth0".
  return s.substr(b, s.find_last_not_of(" \t\r\n") - b + 1);
}

// The 16 counters after the interface name; none when a field is missing or
// not a 64-bit decimal number.
std::optional<std::vector<std::uint64_t>> counter_fields(std::string_view rest) {
  std::vector<std::uint64_t> out;
  while (true) {
    rest = trim(rest);
    if (rest.empty()) break;
    // The last field has no blank after it, so npos is clamped to the text's end.
    const size_t end = std::min(rest.find_first_of(" \t"), rest.size());
    std::uint64_t v = 0;
    const auto res = std::from_chars(rest.data(), rest.data() + end, v);
    // A sign, a letter or a value above 64 bits rejects the whole line.
    if (res.ec != std::errc() || res.ptr != rest.data() + end) return std::nullopt;
    out.push_back(v);
    rest.remove_prefix(end);
  }
  if (out.size() != 16) return std::nullopt;
  return out;
}

struct Candidate {
  bool random_address;  // assigned at random by the system, not the hardware's own
  std::string name;
  std::uint64_t address;
  bool operator<(const Candidate& o) const {
    // False sorts first, so permanent addresses come before random ones, then names in byte order;
    // the address is not compared.
    return std::tie(random_address, name) < std::tie(o.random_address, o.name);
  }
};

std::optional<std::uint64_t> parse_mac(std::string_view text) {
  text = trim(text);
  if (text.size() != 17) return std::nullopt;
  std::uint64_t value = 0;
  for (int i = 0; i < 6; ++i) {
    // In "aa:bb:cc:dd:ee:ff" octet i starts at 3i and its colon sits at 3i - 1.
    if (i > 0 && text[static_cast<size_t>(i) * 3 - 1] != ':') return std::nullopt;
    unsigned octet = 0;
    const char* p = text.data() + i * 3;
    const auto res = std::from_chars(p, p + 2, octet, 16);
    if (res.ec != std::errc() || res.ptr != p + 2) return std::nullopt;
    // Shifting each octet in leaves the first in bits 40 to 47, so kMulticastBit is the first
    // octet's low bit.
    value = (value << 8) | octet;
  }
  return value;
}

std::string small_file(const std::string& path) { return read_file_if_readable(path).value_or(""); }

constexpr std::uint64_t kMulticastBit = std::uint64_t{1} << 40;
constexpr std::string_view kEtherType = "1";  // ARPHRD_ETHER: wired and wireless Ethernet

// The interface as a candidate; none when it is virtual or has no usable address.
std::optional<Candidate> candidate(const std::string& dir, const std::string& name) {
  const std::string base = dir + "/" + name;
  struct stat st;
  // lstat tests the "device" entry itself without following it; virtual interfaces have none.
  if (::lstat((base + "/device").c_str(), &st) != 0) return std::nullopt;
  if (trim(small_file(base + "/type")) != kEtherType) return std::nullopt;
  const auto address = parse_mac(small_file(base + "/address"));
  if (!address || *address == 0 || (*address & kMulticastBit)) return std::nullopt;
  // 0 is the hardware's permanent address; a missing file reads as permanent.
  const std::string assign_text = small_file(base + "/addr_assign_type");
  // assign_text stays a named string because trim returns a view into it.
  const std::string_view assign = trim(assign_text);
  return Candidate{!assign.empty() && assign != "0", name, *address};
}

}  // namespace

std::vector<Partition> select_physical_mounts(const std::string& mounts_path, const std::string& filesystems_text) {
  FILE* f = ::setmntent(mounts_path.c_str(), "re");
  if (f == nullptr) throw OsError(errno, "", mounts_path);
  const auto nodev = nodev_types(filesystems_text);
  std::vector<Partition> out;
  struct mntent ent;
  char buf[8192];
  // ent's strings point into buf and change on the next read, so p is built from them at once.
  while (::getmntent_r(f, &ent, buf, sizeof buf) != nullptr) {
    Partition p{ent.mnt_fsname, ent.mnt_dir, ent.mnt_type, ent.mnt_opts};
    if (p.device.empty() || nodev.count(p.fstype) || !known_physical(filesystems_text, p.fstype)) continue;
    bool replaced = false;
    for (auto& q : out) {
      // A later mount at the same point hides the earlier one, so it takes over the earlier one's
      // position.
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
  // f_frsize is the unit of f_blocks; when it is 0, f_bsize is used.
  const std::uint64_t frsize = sv.f_frsize ? sv.f_frsize : sv.f_bsize;
  u.total = static_cast<std::uint64_t>(sv.f_blocks) * frsize;
  u.free = static_cast<std::uint64_t>(sv.f_bavail) * frsize;
  u.used = static_cast<std::uint64_t>(sv.f_blocks - sv.f_bfree) * frsize;
  // The share a user sees: blocks kept back for root count as neither.
  const double denom = static_cast<double>(u.used) + static_cast<double>(u.free);
  // Example: 100 blocks, f_bfree 20, f_bavail 15 give used 80, free 15 and percent 80 / 95 ≈ 84.2.
  u.percent = denom > 0 ? static_cast<double>(u.used) / denom * 100.0 : 0.0;
  return u;
}

NetCounters parse_net_dev(const std::string& text) {
  NetCounters out;
  bool any = false;
  std::string_view rest(text);
  while (!rest.empty()) {
    const size_t nl = rest.find('\n');
    const std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    // Interface names hold no colon; a long name runs straight into it.
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string_view name = trim(line.substr(0, colon));
    const auto fields = counter_fields(line.substr(colon + 1));
    if (name.empty() || !fields) continue;
    // Set before loopback is skipped, so a text with only "lo" is not an error.
    any = true;
    if (name == "lo") continue;
    // Field 0 is bytes received and field 8 bytes transmitted.
    out[std::string(name)] = InterfaceBytes{(*fields)[0], (*fields)[8]};
  }
  if (!any) throw ValueError("no network counters in the text");
  return out;
}

NetCounters read_net_counters(const std::string& path) { return parse_net_dev(read_file(path)); }

std::uint64_t hardware_address(const std::string& sys_class_net) {
  // The deleter closes the directory on every way out of the function.
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(sys_class_net.c_str()), ::closedir);
  if (!dir) throw OsError(errno, "", sys_class_net);
  std::optional<Candidate> best;
  while (const dirent* e = ::readdir(dir.get())) {
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    auto c = candidate(sys_class_net, name);
    // Only a strictly smaller candidate replaces best, so of two equal ones the first read is
    // kept.
    if (c && (!best || *c < *best)) best = std::move(c);
  }
  if (best) return best->address;
  std::random_device rd;
  const std::uint64_t r = (std::uint64_t{rd()} << 32) | rd();
  // The low 48 bits are kept and bit 40 is set, which no accepted interface address has, since
  // candidate rejects multicast.
  return (r & 0xFFFFFFFFFFFFull) | kMulticastBit;
}

}  // namespace tyndle
