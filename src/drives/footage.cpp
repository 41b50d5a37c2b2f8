/*
 * Finds the newest dashcam clips on a drive. scan_footage checks the drive path against the roots,
 * opens it beneath its root and hands the descriptor to find_recent_clips_root, which walks by
 * relative paths from that one descriptor until it meets a RecentClips folder. scan_folder then
 * walks that folder recursively, collecting into one ScanState shared across the recursion. Each
 * .mp4 clip's modification time, taken as a naive local wall-clock key, is compared with a cutoff
 * 31 calendar days before `now`: older clips are only counted, newer ones become FootageItems.
 * Every early failure answers empty_scan().
 */
#include "drives/footage.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <set>
#include <tuple>

#include "drives/containment.h"
#include "drives/drives.h"
#include "drives/listing.h"
#include "drives/local_time.h"
#include "util/basics.h"

namespace tyndle {

namespace {

bool hidden(const std::string& name) { return !name.empty() && name[0] == '.'; }

// The last extension as os.path.splitext sees it: leading dots never start one.
size_t extension_dot(const std::string& name) {
  // Only the last dot can start an extension, and only if some character before it is not a dot:
  // "a.b.mp4" gives 3, while ".mp4" and "..mp4" give npos, so such names have no extension and are
  // never clips.
  const size_t dot = name.rfind('.');
  if (dot == std::string::npos) return std::string::npos;
  for (size_t i = 0; i < dot; ++i)
    if (name[i] != '.') return dot;
  return std::string::npos;
}

std::string extension_of(const std::string& name) {
  const size_t dot = extension_dot(name);
  return dot == std::string::npos ? std::string() : name.substr(dot);
}

// Epoch seconds truncated toward zero, as a float modification time would be.
std::int64_t truncate_mtime(std::int64_t sec, long nsec) { return (sec < 0 && nsec > 0) ? sec + 1 : sec; }

// Naive local wall-clock instants compare as (days, seconds of day, microseconds).
using WallKey = std::tuple<std::int64_t, int, int>;

// days_from_civil turns the date into a day count, so tuple order is chronological order and
// subtracting from the first element moves whole calendar days while keeping the time of day.
WallKey wall_key(const LocalDateTime& t) {
  return {days_from_civil(t.year, t.month, t.day), t.hour * 3600 + t.minute * 60 + t.second, t.microsecond};
}

WallKey mtime_wall(std::int64_t sec, long nsec) {
  std::int64_t s = sec;
  // Nanoseconds are rounded to the nearest microsecond with a carry: nsec 999999600 gives
  // (999999600 + 500) / 1000 = 1000000, so the second goes up by one and us becomes 0.
  int us = static_cast<int>((nsec + 500) / 1000);
  if (us >= 1000000) {
    s += 1;
    us -= 1000000;
  }
  return wall_key(epoch_to_local(s, us));
}

// One state for the whole walk: `seen` spans every folder, so a clip name met again in a later
// folder is not counted twice; the first copy in walk order wins.
struct ScanState {
  const std::vector<std::string>& roots;
  WallKey cutoff;
  Json eligible = Json::array();
  std::int64_t too_old = 0;
  std::int64_t total = 0;
  std::set<std::string> seen;
};

// Recursion stops at kMaxWalkDepth below RecentClips.
void scan_folder(const std::string& folder, int depth, ScanState& s) {
  // Each folder is reopened beneath its root by path; a folder that cannot be opened or read is
  // skipped without a trace.
  auto split = split_folder(folder, s.roots);
  if (!split) return;
  log_left_out_names(folder, split->left_out_subdirs + split->left_out_files);
  const auto& subdirs = split->subdirs;
  auto& files = split->files;
  std::vector<std::string> kept;
  // split_folder counts a link to a folder as a subfolder, so a subfolder is entered only when
  // safe_external_path accepts its joined path, besides being visible and within the depth limit.
  for (const auto& name : subdirs)
    if (!hidden(name) && depth < kMaxWalkDepth && safe_external_path(join_path(folder, name), s.roots))
      kept.push_back(name);
  // Sorting makes the walk order, and so which duplicate name wins, independent of the file
  // system's listing order.
  std::sort(kept.begin(), kept.end());
  std::sort(files.begin(), files.end());

  for (const auto& name : files) {
    if (hidden(name)) continue;
    // The extension is lowercased first, so "CLIP.MP4" is a clip too.
    if (lower_text(extension_of(name)) != VIDEO_EXT) continue;
    if (s.seen.count(name)) continue;
    const auto safe_file = safe_external_path(join_path(folder, name), s.roots, true);
    if (!safe_file) continue;
    struct stat st;
    if (::stat(safe_file->c_str(), &st) != 0) continue;
    // A name is marked seen only after stat succeeds, so a copy that cannot be examined does not
    // block a later one with the same name.
    s.seen.insert(name);
    s.total += 1;
    // Only times strictly before the cutoff are too old; a clip exactly at the cutoff is eligible.
    if (mtime_wall(st.st_mtim.tv_sec, st.st_mtim.tv_nsec) < s.cutoff) {
      s.too_old += 1;
      continue;
    }
    Json item = eligible_item(name, *safe_file, static_cast<std::int64_t>(st.st_size), "recent",
                              clip_ts(name, st.st_mtim.tv_sec, st.st_mtim.tv_nsec));
    // Names that do not parse keep the null minute and camera that eligible_item set.
    if (const auto mc = minute_and_camera(name)) {
      item["minute"] = mc->first;
      item["camera"] = mc->second;
    }
    s.eligible.push_back(std::move(item));
  }
  // Subfolders are entered only after every file of this folder, giving a depth-first walk in
  // sorted order.
  for (const auto& name : kept) scan_folder(join_path(folder, name), depth + 1, s);
}

}  // namespace

// Built anew at each call, so a caller may fill it; encrypted and no_valid_sei stay 0 in every
// scan_footage result.
Json empty_scan() {
  Json skipped = Json::object();
  skipped["too_old"] = 0;
  skipped["encrypted"] = 0;
  skipped["no_valid_sei"] = 0;
  Json r = Json::object();
  r["eligible"] = Json::array();
  r["skipped"] = std::move(skipped);
  r["total_scanned"] = 0;
  return r;
}

// The search for RecentClips, iterative and with no descriptor held per
// level: each folder is opened from the start folder's descriptor, never
// through a link, listed and closed again before the walk goes on. Folders
// more than kMaxWalkDepth levels below the start are not entered.
std::optional<std::string> find_recent_clips_root(int top_fd, const std::string& top_path) {
  // A stack entry holds only names: the path below the start and the subfolders still to visit,
  // with the index of the next one.
  struct Pending {
    std::vector<std::string> rel;  // components below the start folder
    std::vector<std::string> subdirs;
    size_t next = 0;
  };
  std::vector<Pending> stack;
  std::optional<std::string> found;

  auto visit = [&](std::vector<std::string> rel) {
    // The start folder is duplicated rather than wrapped, so that closing `dir` never closes the
    // caller's descriptor.
    UniqueFd dir(rel.empty() ? ::fcntl(top_fd, F_DUPFD_CLOEXEC, 0)
                             : detail::open_walk_nofollow(top_fd, rel, O_RDONLY | O_DIRECTORY | O_NONBLOCK));
    if (!dir) return;  // a folder that cannot be opened or listed is skipped
    const auto split = split_folder(dir.get());
    // Closed right after the listing, so at most one descriptor is open besides the caller's at
    // any time.
    dir.reset();
    if (!split) return;
    std::string path = top_path;
    for (const auto& c : rel) path = join_path(path, c);
    log_left_out_names(path, split->left_out_subdirs);

    std::vector<std::string> subdirs;
    for (const auto& name : split->subdirs)
      if (!hidden(name)) subdirs.push_back(name);
    // Every subfolder of this folder is name-checked before any is entered, so a match here beats
    // any deeper one; the comparison ignores case.
    for (const auto& name : subdirs) {
      if (lower_text(name) == RECENT_FOLDER_NAME) {
        found = join_path(path, name);
        return;
      }
    }
    // A folder kMaxWalkDepth levels down still has its subfolder names checked, but none of them
    // is entered.
    if (rel.size() >= static_cast<size_t>(kMaxWalkDepth)) return;
    // SentryClips and SavedClips are dropped only after the name check, so they are never
    // descended into.
    std::erase_if(subdirs, [](const std::string& name) {
      const std::string lower = lower_text(name);
      return lower == "sentryclips" || lower == "savedclips";
    });
    stack.push_back({std::move(rel), std::move(subdirs), 0});
  };

  visit({});
  while (!found && !stack.empty()) {
    Pending& top = stack.back();
    if (top.next == top.subdirs.size()) {
      stack.pop_back();
      continue;
    }
    std::vector<std::string> rel = top.rel;
    // `next` advances before the visit, so when the child's entries are used up the parent resumes
    // at the following sibling.
    rel.push_back(top.subdirs[top.next++]);
    visit(std::move(rel));  // may grow the stack: `top` is not used after this
  }
  return found;
}

std::int64_t clip_ts(const std::string& name, std::int64_t mtime_sec, long mtime_nsec) {
  // The 19 characters are the timestamp part of a clip name; if parse_clip_time refuses them, the
  // modification time is used instead.
  if (name.size() >= 19) {
    if (const auto t = parse_clip_time(std::string_view(name).substr(0, 19))) return local_to_epoch(*t);
  }
  // Truncation toward zero: sec -2 with nsec 500000000 stands for -1.5 and gives -1.
  return truncate_mtime(mtime_sec, mtime_nsec);
}

std::string stem_of(const std::string& name) {
  const size_t dot = extension_dot(name);
  return dot == std::string::npos ? name : name.substr(0, dot);
}

std::optional<std::pair<std::string, std::string>> minute_and_camera(const std::string& name) {
  const std::string stem = stem_of(name);
  // The stem must start with a parseable 19-character timestamp, then a '-', then at least one
  // character: the first 19 characters are the minute, everything after position 20 the camera.
  if (stem.size() < 19 || !parse_clip_time(std::string_view(stem).substr(0, 19))) return std::nullopt;
  if (stem.size() < 21 || stem[19] != '-') return std::nullopt;
  return std::make_pair(stem.substr(0, 19), stem.substr(20));
}

Json eligible_item(const std::string& name, const std::string& path, std::int64_t size_bytes,
                   const std::string& file_type, std::int64_t ts) {
  Json item = Json::object();
  item["name"] = name;
  item["path"] = path;
  item["size"] = fmt_size(static_cast<double>(size_bytes));
  item["size_bytes"] = size_bytes;
  item["type"] = file_type;
  item["ts"] = ts;
  item["minute"] = nullptr;
  item["camera"] = nullptr;
  return item;
}

Json scan_footage(const std::string& drive_path, const std::vector<std::string>& roots,
                  std::chrono::system_clock::time_point now) {
  const auto safe_path = safe_external_path(drive_path, roots);
  if (!safe_path) return empty_scan();
  // The search opens the checked folder itself without following a link.
  const auto dir_fd = open_beneath_root(*safe_path, roots, OpenKind::Directory);
  if (!dir_fd) return empty_scan();
  const auto recent_root = find_recent_clips_root(dir_fd.get(), *safe_path);
  if (!recent_root) return empty_scan();

  // The same local wall-clock time 31 calendar days back, no offset correction.
  const auto since_epoch = now.time_since_epoch();
  // floor keeps the microsecond part within 0..999999 even for instants before the epoch.
  const auto secs = std::chrono::floor<std::chrono::seconds>(since_epoch);
  const int us = static_cast<int>(std::chrono::duration_cast<std::chrono::microseconds>(since_epoch - secs).count());
  const LocalDateTime local_now = epoch_to_local(secs.count(), us);
  WallKey cutoff = wall_key(local_now);
  // Only the day count moves: a local now on day D at 14:00:00.5 gives the cutoff key (D-31,
  // 50400, 500000).
  std::get<0>(cutoff) -= MAX_AGE_DAYS;

  ScanState s{roots, cutoff, Json::array(), 0, 0, {}};
  scan_folder(*recent_root, 0, s);

  Json result = empty_scan();
  result["eligible"] = std::move(s.eligible);
  // The scan fills only too_old; the other skip counts stay at empty_scan's 0.
  result["skipped"]["too_old"] = s.too_old;
  result["total_scanned"] = s.total;
  return result;
}

}  // namespace tyndle
