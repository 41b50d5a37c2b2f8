/*
 * Lists external drives and their contents as JSON for the page. host_drive_platform bundles the
 * real OS queries into a DrivePlatform. get_drives filters that platform's partitions to external
 * ones, and external_roots turns the result into the root list that every other call takes.
 * list_files, check_tesla_structure and is_drive_readable pass the page path through
 * safe_external_path and then open the answer with open_beneath_root. list_all_files checks its
 * start folder and re-checks each entry it walks. Most refusals give an empty array, false, or a
 * reason text rather than an exception.
 */
#include "drives/drives.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <map>
#include <stdexcept>
#include <system_error>

#include "drives/containment.h"
#include "drives/listing.h"
#include "platform/diskutil_macos.h"
#include "platform/partitions_windows.h"
#include "platform/system_facts_linux.h"
#include "util/basics.h"
#include "util/errors.h"
#include "util/platform_kind.h"

namespace tyndle {

namespace {

std::string fixed(double value, int decimals) {
  // The fixed form of a double near its maximum has over 300 digits. If even this buffer is too
  // small, to_chars reports an error code and the call throws.
  char buf[512];
  const auto r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed, decimals);
  if (r.ec != std::errc()) throw ValueError("number cannot be formatted");
  return std::string(buf, r.ptr);
}

bool starts_with(const std::string& s, const char* prefix) { return s.rfind(prefix, 0) == 0; }

const char* host_os_name() {
  switch (current_platform()) {
    case PlatformKind::MacOS:
      return "Darwin";
    case PlatformKind::Windows:
      return "Windows";
    case PlatformKind::Linux:
      return "Linux";
  }
  // Only reached for a value outside the three enumerators.
  return "";
}

}  // namespace

std::string fmt_size(double size) {
  // Each step divides by 1024 until the value is below 1024. For example, 1536 becomes 1.5 at
  // "KB", giving "1.5 KB", and 1023 gives "1023.0 B". Anything of 1024 TB or more is shown in PB.
  for (const char* unit : {"B", "KB", "MB", "GB", "TB"}) {
    if (size < 1024.0) return fixed(size, 1) + " " + unit;
    size /= 1024.0;
  }
  return fixed(size, 1) + " PB";
}

// Example: 0.25 is exact in binary, so it is a true tie and gives "0.2". 0.35 is stored slightly
// below 0.35, so it gives "0.3".
double round_half_even(double value, int decimals) {
  // Formatting with a precision rounds the exact binary value, ties to even.
  const std::string text = fixed(value, decimals);
  double out = 0;
  std::from_chars(text.data(), text.data() + text.size(), out);
  return out;
}

DrivePlatform host_drive_platform() {
  DrivePlatform p;
  p.os_name = host_os_name();
  // Each query is a callable, so a DrivePlatform built elsewhere can substitute any one of them.
  p.partitions = [] { return mounted_partitions(); };
  p.usage = [](const std::string& m) { return disk_usage(m); };
  p.getenv = [](const std::string& name) -> std::optional<std::string> {
    const char* v = std::getenv(name.c_str());
    if (v == nullptr) return std::nullopt;
    return std::string(v);
  };
  p.is_external_mac = [](const std::string& device) { return is_external_mac(device); };
  return p;
}

bool partition_is_external(const DrivePlatform& p, const Partition& part) {
  if (p.os_name == "Darwin") {
    // diskutil runs only for mount points that can be external at all.
    return starts_with(part.mountpoint, "/Volumes/") && p.is_external_mac(part.device);
  }
  // Windows passes the SystemDrive environment value, or nullopt when that variable is unset.
  if (p.os_name == "Windows") return windows_partition_is_external(part, p.getenv("SystemDrive"));
  // Linux decides by mount prefix alone: "/media/x" and "/mnt/x" count as external, while
  // "/run/media/x" does not.
  if (p.os_name == "Linux") return starts_with(part.mountpoint, "/media/") || starts_with(part.mountpoint, "/mnt/");
  return false;
}

// Trailing slashes are stripped first, so "/Volumes/USB/" gives "USB". "/" strips to nothing and
// falls back to the device name.
std::string drive_label(const std::string& mountpoint, const std::string& device) {
  std::string m = mountpoint;
  while (!m.empty() && m.back() == '/') m.pop_back();
  const size_t slash = m.find_last_of('/');
  std::string name = slash == std::string::npos ? m : m.substr(slash + 1);
  return name.empty() ? device : name;
}

Json get_drives(const DrivePlatform& p) {
  Json out = Json::array();
  // A failure to list the partitions is the call's failure.
  const auto partitions = p.partitions();
  for (const auto& part : partitions) {
    if (!partition_is_external(p, part)) continue;
    try {
      const auto u = p.usage(part.mountpoint);
      Json item = Json::object();
      item["path"] = part.mountpoint;
      item["name"] = drive_label(part.mountpoint, part.device);
      item["device"] = part.device;
      item["total"] = fmt_size(static_cast<double>(u.total));
      item["used"] = fmt_size(static_cast<double>(u.used));
      item["free"] = fmt_size(static_cast<double>(u.free));
      // Percent is rounded to one decimal with ties to even; the size fields are formatted text.
      item["percent"] = round_half_even(u.percent, 1);
      out.push_back(std::move(item));
    } catch (const std::exception&) {
      // One drive whose usage cannot be read never hides the others.
      continue;
    }
  }
  return out;
}

std::vector<std::string> external_roots(const DrivePlatform& p) {
  std::vector<std::string> roots;
  // Roots come from get_drives, so a drive whose usage cannot be read is not a root for any other
  // call either.
  for (const auto& item : get_drives(p)) roots.push_back(item["path"].get<std::string>());
  return roots;
}

// The label is the text after the last dot, passed through upper_text, plus " File". A leading-dot
// name such as ".hidden", or a trailing dot as in "a.", gives plain "File". "a.tar.gz" uses only
// "gz".
std::string file_type_label(const std::string& name) {
  const size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0 || dot + 1 == name.size()) return "File";
  return upper_text(name.substr(dot + 1)) + " File";
}

Json file_item(const std::string& name, const std::string& path, long long size_bytes, long long mtime_sec,
               bool is_dir) {
  struct tm tm_local {};
  const time_t t = static_cast<time_t>(mtime_sec);
  // An unrepresentable time throws here, and list_files does not catch it.
  if (::localtime_r(&t, &tm_local) == nullptr) throw ValueError("modification time out of range");
  char modified[64];
  // The two spaces between date and time are part of the output. Only the n characters that
  // strftime wrote are copied.
  const size_t n = ::strftime(modified, sizeof modified, "%Y-%m-%d  %H:%M", &tm_local);
  Json item = Json::object();
  item["name"] = name;
  item["path"] = path;
  item["is_dir"] = is_dir;
  // Folders get an empty size text, 0 bytes and the type "Folder".
  item["size"] = is_dir ? std::string() : fmt_size(static_cast<double>(size_bytes));
  item["size_bytes"] = is_dir ? 0LL : size_bytes;
  item["type"] = is_dir ? std::string("Folder") : file_type_label(name);
  item["modified"] = std::string(modified, n);
  return item;
}

Json list_files(const std::string& path, const std::vector<std::string>& roots) {
  Json out = Json::array();
  const auto checked = safe_external_path(path, roots);
  if (!checked) return out;
  const UniqueFd dir = open_beneath_root(*checked, roots, OpenKind::Directory);
  if (!dir) return out;
  auto entries = read_dir_at(dir.get());
  if (!entries) return out;
  log_left_out_names(*checked, drop_non_utf8(*entries));

  struct Keyed {
    DirEntry entry;
    bool not_dir;
    std::string lower;
  };
  std::vector<Keyed> keyed;
  keyed.reserve(entries->size());
  for (auto& e : *entries) {
    // If any entry cannot be classified, the whole listing comes back empty.
    const auto is_dir = entry_is_dir_nofollow(dir.get(), e);
    if (!is_dir) return out;  // the sort itself failed: an empty listing
    keyed.push_back({e, !*is_dir, lower_text(e.name)});
  }
  // Folders come before files, then names sort by their lowercase form. Because the sort is
  // stable, names equal apart from case keep read_dir order. Example: file "b", file "A" and
  // folder "z" sort as z, A, b.
  std::stable_sort(keyed.begin(), keyed.end(), [](const Keyed& a, const Keyed& b) {
    if (a.not_dir != b.not_dir) return !a.not_dir;
    return a.lower < b.lower;
  });

  for (const auto& k : keyed) {
    const std::string& name = k.entry.name;
    // Hidden names take part in the sort but are left out of the output.
    if (!name.empty() && name[0] == '.') continue;
    struct stat st;
    // A link, or an entry that cannot be examined, is left out.
    if (::fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || S_ISLNK(st.st_mode)) continue;
    const bool is_dir = S_ISDIR(st.st_mode);
    out.push_back(file_item(name, join_path(*checked, name), static_cast<long long>(st.st_size),
                            static_cast<long long>(st.st_mtim.tv_sec), is_dir));
  }
  return out;
}

namespace {

// Recursion stops at kMaxWalkDepth, so the stack, the path texts and the
// containment check of each entry stay bounded however deep the drive goes.
void walk_all_files(const std::string& folder, const std::vector<std::string>& roots, int depth, Json& out) {
  auto split = split_folder(folder, roots);
  if (!split) return;  // a folder that cannot be listed is skipped with its subtree
  log_left_out_names(folder, split->left_out_subdirs + split->left_out_files);
  // Links to folders count as subfolders here; they are pruned below.
  auto& subdirs = split->subdirs;
  auto& files = split->files;
  std::sort(subdirs.begin(), subdirs.end());
  std::sort(files.begin(), files.end());

  std::vector<std::string> kept;
  for (const auto& name : subdirs) {
    // Depth 0 is the checked start folder. A folder at kMaxWalkDepth still lists its files, but
    // none of its subfolders are entered.
    if (name[0] == '.' || depth >= kMaxWalkDepth) continue;
    // safe_external_path refuses any link below the root, which is how links to folders are
    // pruned.
    if (safe_external_path(join_path(folder, name), roots)) kept.push_back(name);
  }
  for (const auto& name : files) {
    if (name[0] == '.') continue;
    // regular_file is true here, and the resolved answer, not the joined name, is what gets
    // stat'ed and reported as the path.
    const auto accepted = safe_external_path(join_path(folder, name), roots, true);
    if (!accepted) continue;
    struct stat st;
    if (::stat(accepted->c_str(), &st) != 0) continue;
    out.push_back(file_item(name, *accepted, static_cast<long long>(st.st_size),
                            static_cast<long long>(st.st_mtim.tv_sec), false));
  }
  // Subfolders are entered only after all of this folder's files are added. The output is
  // therefore this folder's sorted files, then each kept subtree in name order.
  for (const auto& name : kept) walk_all_files(join_path(folder, name), roots, depth + 1, out);
}

}  // namespace

Json list_all_files(const std::string& path, const std::vector<std::string>& roots) {
  Json out = Json::array();
  const auto checked = safe_external_path(path, roots);
  if (!checked) return out;
  walk_all_files(*checked, roots, 0, out);
  return out;
}

Json check_tesla_structure(const std::string& path, const std::vector<std::string>& roots) {
  auto result = [](bool ok, const char* reason) {
    Json r = Json::object();
    r["ok"] = ok;
    r["reason"] = reason ? Json(reason) : Json(nullptr);
    return r;
  };
  const auto checked = safe_external_path(path, roots);
  if (!checked) return result(false, "unreadable");
  const UniqueFd dir = open_beneath_root(*checked, roots, OpenKind::Directory);
  if (!dir) return result(false, "unreadable");
  const auto entries = read_dir_at(dir.get());
  if (!entries) return result(false, "unreadable");

  std::map<std::string, DirEntry> by_lower;
  // Names differing only in case, such as "TeslaCam" and "teslacam", collide on the same key.
  for (const auto& e : *entries) by_lower[lower_text(e.name)] = e;  // a later entry replaces an earlier one
  const auto tesla = by_lower.find("teslacam");
  if (tesla == by_lower.end()) return result(false, "no_teslacam");
  const auto tesla_is_dir = entry_is_dir_nofollow(dir.get(), tesla->second);
  // Unlike the inner checks, a failure to classify the TeslaCam entry throws an OsError carrying
  // errno instead of returning "unreadable".
  if (!tesla_is_dir) throw OsError(errno, "", join_path(*checked, tesla->second.name));
  if (!*tesla_is_dir) return result(false, "no_teslacam");

  const UniqueFd tesla_fd = open_subdir(dir.get(), tesla->second.name);
  if (!tesla_fd) return result(false, "unreadable");
  const auto inner = read_dir_at(tesla_fd.get());
  if (!inner) return result(false, "unreadable");
  for (const auto& e : *inner) {
    const auto is_dir = entry_is_dir_nofollow(tesla_fd.get(), e);
    if (!is_dir) return result(false, "unreadable");
    // Only a directory named RecentClips in any letter case counts; a file with that name does
    // not, and the first match ends the loop.
    if (*is_dir && lower_text(e.name) == "recentclips") return result(true, nullptr);
  }
  return result(false, "no_recentclips");
}

bool is_drive_readable(const std::string& path, const std::vector<std::string>& roots) {
  const auto checked = safe_external_path(path, roots);
  if (!checked) return false;
  // The answer is true only when read_dir gives a listing of the folder opened beneath its root.
  return read_dir(open_beneath_root(*checked, roots, OpenKind::Directory)).has_value();
}

}  // namespace tyndle
