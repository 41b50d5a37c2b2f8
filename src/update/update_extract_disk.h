// The disk side of extracting an update archive: member names checked and
// split, and every entry made beneath the extraction folder's descriptor,
// one name component at a time, never through a link, so that nothing an
// archive holds can reach outside that folder.
//
// What may be made: folders (mode 0755), regular files (0755 when the
// archive gives any execute bit, 0644 otherwise), symbolic links whose
// target stays inside the top folder that holds them, and hard links to a
// file made earlier in the same folder. Modes are set, never taken from the
// archive, and no owner is ever set: every entry belongs to the user this
// process runs as. A name made twice is replaced, as tar does, except that a
// folder is never replaced by anything else.
//
// Refusals throw UpdateError with a text that names the member and reads on
// after the artifact's name ("holds 'Tyndle/x', ..."); a system call that
// fails for another reason throws OsError.
//
// Thread-safety: one object per extraction, used by one thread.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "util/unique_fd.h"

namespace tyndle {

// Folders below the extraction folder, at most: deeper trees could not be
// removed again (each level holds a descriptor while it is removed).
inline constexpr std::size_t kMaxExtractDepth = 64;

// A member's name as the archive gives it, split into its components.
struct MemberPath {
  std::string text;                     // as in the archive, for messages
  std::vector<std::string> components;  // no empty, "." or ".." among them
};

namespace detail {

// Whether `name` starts with "/" or holds a ".." component.
bool leads_out(std::string_view name);

// `name` split at "/", with empty and "." components dropped. Refuses a name
// that starts with "/" or holds "..", is deeper than kMaxExtractDepth, or
// would give a path of PATH_MAX bytes or more below `folder`. An empty result
// stands for the extraction folder itself.
MemberPath member_path(std::string_view name, const std::string& folder);

// Whether a symbolic link at `link` with the target `target` leads only to
// places inside the top folder that holds the link (for a link at the top,
// the extraction folder): a relative target whose ".." components all come
// first, no more of them than the link's folder is deep below its top
// folder. Links the target passes through are held to the same rule, so
// that none can lead further out.
bool link_stays_inside(const MemberPath& link, std::string_view target);

}  // namespace detail

class ExtractFolder {
 public:
  // Opens the existing folder at `path`. `on_new_folder` is called before
  // each parent folder that no member names is made, and may throw to stop.
  ExtractFolder(const std::string& path, std::function<void()> on_new_folder);
  ExtractFolder(const ExtractFolder&) = delete;
  ExtractFolder& operator=(const ExtractFolder&) = delete;

  void make_folder(const MemberPath& path);
  // The new file, open for writing, empty.
  UniqueFd make_file(const MemberPath& path, bool executable);
  void make_symlink(const MemberPath& path, const std::string& target);
  // `target` as the archive names it.
  void make_hard_link(const MemberPath& path, std::string_view target);

 private:
  // The folder that holds `path`, with its missing parents made when
  // `make`; without, -1 when one is missing or no folder.
  int parent_of(const MemberPath& path, bool make);
  // Makes room for a new entry at `leaf` in `dir`: an entry there that is no
  // folder is removed; a folder there is refused.
  void clear_for(int dir, const std::string& leaf, const MemberPath& path);

  std::string path_;
  UniqueFd root_;
  std::function<void()> on_new_folder_;
  std::vector<std::string> cached_parent_;  // the components of the folder held open below
  UniqueFd cached_fd_;
};

}  // namespace tyndle
