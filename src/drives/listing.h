// Folder listings through descriptors that open_beneath_root handed out, so
// that a listing reads exactly the folder that passed the containment check.
// Thread-safety: no state.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "drives/containment.h"

namespace tyndle {

struct DirEntry {
  std::string name;
  unsigned char d_type = 0;  // DT_* as the file system reports it; DT_UNKNOWN when it does not
};

// The entries of the folder open at `dir_fd` ("." and ".." left out), in the
// file system's order. Takes ownership of the descriptor. nullopt (errno set)
// when reading fails.
std::optional<std::vector<DirEntry>> read_dir(UniqueFd dir_fd);

// The same for a descriptor that stays the caller's, so that it can still
// open or examine the entries after the listing.
std::optional<std::vector<DirEntry>> read_dir_at(int dir_fd);

// The entry names of a folder, in the file system's order, split into
// subfolders and everything else. A link counts as what it leads to, so a
// link to a folder lands among the subfolders: a walk must refuse links
// before it descends (safe_external_path, open_subdir). An entry that cannot
// be examined counts as a file.
//
// Names that are not valid UTF-8 are left out and only counted (hidden ones
// not even that): the page could only see them with U+FFFD in place of the
// bad bytes, and such a name would then name no file, or a different one.
struct FolderSplit {
  std::vector<std::string> subdirs;
  std::vector<std::string> files;
  std::size_t left_out_subdirs = 0;
  std::size_t left_out_files = 0;
};

// How many levels below its start folder a walk of a drive enters at most:
// far deeper than any real drive, and shallow enough that a crafted chain of
// folders costs a bounded amount of time, memory and stack per entry.
inline constexpr int kMaxWalkDepth = 64;

// The folder open at `dir_fd` (the descriptor stays the caller's); nullopt
// (errno set) when it cannot be read.
std::optional<FolderSplit> split_folder(int dir_fd);

// The checked folder opened with open_beneath_root; nullopt (errno set) when
// it cannot be opened or read.
std::optional<FolderSplit> split_folder(const std::string& checked, const std::vector<std::string>& roots);

// Opens the entry `name` of the folder at `dir_fd` as a folder, never
// through a link. -1 with errno on failure.
UniqueFd open_subdir(int dir_fd, const std::string& name);

// Whether the entry is a folder, links not followed; d_type first, fstatat
// when the file system does not say. A vanished entry is no folder; other
// errors answer nullopt with errno set.
std::optional<bool> entry_is_dir_nofollow(int dir_fd, const DirEntry& entry);

// Whether a name is valid UTF-8 (what a listing may show).
bool utf8_name(std::string_view name);

// Drops the entries whose names are not valid UTF-8 and answers how many
// that were not hidden it dropped.
std::size_t drop_non_utf8(std::vector<DirEntry>& entries);

// One diagnostic-log line for `folder` when `count` names were left out of
// its listing; nothing when `count` is 0. Never fails.
void log_left_out_names(const std::string& folder, std::size_t count);

// Lower- and upper-cased text with the full Unicode mappings; bytes that are
// not UTF-8 are left as they are, ASCII letters mapped.
std::string lower_text(const std::string& s);
std::string upper_text(const std::string& s);

}  // namespace tyndle
