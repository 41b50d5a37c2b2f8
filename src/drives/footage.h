// The footage of a dashcam drive: the scan of its RecentClips folder.
//
// The scan reads listings and file status only, never file contents, and
// answers every expected condition in its ScanResult: an unusable drive or
// one without RecentClips gives the empty result. The preparation of the
// upload set from the scanned minutes is in prepare.h.
//
// Thread-safety: no shared state; any thread may call these at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "util/json.h"

namespace tyndle {

inline constexpr int MAX_AGE_DAYS = 31;
inline constexpr const char* VIDEO_EXT = ".mp4";
inline constexpr const char* RECENT_FOLDER_NAME = "recentclips";

// {"eligible": [], "skipped": {"too_old": 0, "encrypted": 0, "no_valid_sei": 0},
//  "total_scanned": 0}; a fresh copy at every call.
Json empty_scan();

// The ScanResult of the clips below the drive's RecentClips folder, at most
// kMaxWalkDepth levels below it. `now` is the clock the 31-day age limit is
// measured from. Names that are not valid UTF-8 are left out of the search
// and the scan, with one diagnostic-log line per folder that had any.
Json scan_footage(const std::string& drive_path, const std::vector<std::string>& roots,
                  std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

// The first folder named RecentClips (any case) below the drive folder open
// at `drive_fd` (the descriptor stays the caller's), top-down and
// breadth-first within a folder, never inside hidden, SentryClips or
// SavedClips folders, never through a link and never more than
// kMaxWalkDepth (listing.h) levels down; its path is `drive_path` joined with
// the names on the way. Holds no descriptor per level. scan_footage searches
// from the checked drive folder opened beneath its root.
std::optional<std::string> find_recent_clips_root(int drive_fd, const std::string& drive_path);

// Capture time of a clip: the local time in the first 19 characters of its
// name, else its modification time (`mtime_sec`, `mtime_nsec`), truncated.
std::int64_t clip_ts(const std::string& name, std::int64_t mtime_sec, long mtime_nsec);

// `name` without its last extension; leading dots never start one, so
// ".hidden" is its own stem.
std::string stem_of(const std::string& name);

// (minute, camera) of "<YYYY-MM-DD_HH-MM-SS>-<camera>.<ext>", or nullopt.
std::optional<std::pair<std::string, std::string>> minute_and_camera(const std::string& name);

// A FootageItem {name, path, size, size_bytes, type, ts, minute: null, camera: null}.
Json eligible_item(const std::string& name, const std::string& path, std::int64_t size_bytes,
                   const std::string& file_type, std::int64_t ts);

}  // namespace tyndle
