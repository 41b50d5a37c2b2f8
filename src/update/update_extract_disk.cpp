/*
 * Creates the members of an archive inside one folder through descriptor-relative calls, so that
 * no path is resolved through a link. member_path splits a member name into components and refuses
 * names that lead out, nest too deep or are too long. ExtractFolder then walks those components
 * from its root descriptor without following links, makes missing folders after reporting each
 * through on_new_folder, and keeps the last parent folder's descriptor cached. Before a file or
 * link is made, a non-folder entry already at the name is removed, while an existing folder is
 * never replaced.
 */
#include "update/update_extract_disk.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "util/errors.h"
#include "util/quoted_repr.h"

namespace tyndle {

namespace {

// Everything is created 0700 and set to one of these by fchmod, which the umask does not affect.
constexpr mode_t kFolderMode = 0755;
constexpr mode_t kExecutableMode = 0755;
constexpr mode_t kFileMode = 0644;

// With O_NOFOLLOW and O_DIRECTORY, opening a link fails with ELOOP and a non-folder with ENOTDIR;
// parent_of tells those apart from a missing entry.
constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

UpdateError refused(const MemberPath& path, const std::string& why) {
  return UpdateError("holds " + quoted_repr(path.text) + ", " + why);
}

// Empty and "." components are dropped, so "a//./b/" gives {"a", "b"}; ".." is kept for leads_out
// to find.
std::vector<std::string> split(std::string_view text) {
  std::vector<std::string> parts;
  std::size_t at = 0;
  while (at <= text.size()) {
    std::size_t end = text.find('/', at);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view part = text.substr(at, end - at);
    if (!part.empty() && part != ".") parts.emplace_back(part);
    at = end + 1;
  }
  return parts;
}

// What is at `leaf` in `dir`, its link not followed; st_mode 0 when nothing is.
struct stat entry_at(int dir, const std::string& leaf) {
  struct stat st {};
  if (::fstatat(dir, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno != ENOENT) throw OsError(errno, "cannot examine", leaf);
    // Zero is no file type, so callers test st_mode to see that nothing is there.
    st.st_mode = 0;
  }
  return st;
}

}  // namespace

namespace detail {

// Any ".." component counts, even in "a/../b", which would end inside.
bool leads_out(std::string_view name) {
  if (name.starts_with("/")) return true;
  const auto parts = split(name);
  return std::find(parts.begin(), parts.end(), "..") != parts.end();
}

MemberPath member_path(std::string_view name, const std::string& folder) {
  MemberPath path{std::string(name), split(name)};
  if (leads_out(name)) throw refused(path, "whose name leads out of the folder it is extracted into");
  // The length of folder + "/" + each component, as the member would be reached from the folder's
  // path.
  std::size_t length = folder.size();
  for (const auto& part : path.components) length += 1 + part.size();
  if (path.components.size() > kMaxExtractDepth)
    throw refused(path, "nested deeper than " + std::to_string(kMaxExtractDepth) + " folders");
  // PATH_MAX includes the terminating NUL, hence >=.
  if (length >= PATH_MAX) throw refused(path, "whose name is too long to extract");
  return path;
}

bool link_stays_inside(const MemberPath& link, std::string_view target) {
  if (target.empty() || target.starts_with("/")) return false;
  // Its folder's depth below its top folder; a link at the top is held to
  // the extraction folder.
  const std::size_t depth = link.components.size() >= 2 ? link.components.size() - 2 : 0;
  std::size_t climbs = 0;
  bool descending = false;
  for (const auto& part : split(target)) {
    if (part != "..") {
      descending = true;
    } else if (descending || ++climbs > depth) {
      return false;
    }
  }
  return true;
}

}  // namespace detail

ExtractFolder::ExtractFolder(const std::string& path, std::function<void()> on_new_folder)
    : path_(path), root_(::open(path.c_str(), kFolderFlags)), on_new_folder_(std::move(on_new_folder)) {
  // The folder is opened with kFolderFlags, so a link at `path` fails here.
  if (!root_) throw OsError(errno, "cannot open the update folder", path);
}

// The descriptor returned belongs to this object (root_ or the cache) and stays valid until a call
// for another parent; with make false, -1 means a part is missing, a link or no folder.
int ExtractFolder::parent_of(const MemberPath& path, bool make) {
  const std::vector<std::string> wanted(path.components.begin(), path.components.end() - 1);
  if (wanted.empty()) return root_.get();
  if (cached_fd_ && wanted == cached_parent_) return cached_fd_.get();
  // Dropped before the walk, so a failure part-way leaves no stale cache.
  cached_fd_.reset();
  cached_parent_.clear();
  UniqueFd dir;
  for (const auto& part : wanted) {
    const int at = dir ? dir.get() : root_.get();
    UniqueFd next(::openat(at, part.c_str(), kFolderFlags));
    if (!next && errno == ENOENT && make) {
      // Charged before mkdirat, so a budget refusal comes before the folder exists; it is raised
      // to kFolderMode only after opening it without following links.
      on_new_folder_();
      if (::mkdirat(at, part.c_str(), 0700) != 0) throw OsError(errno, "cannot create the folder", part);
      next.reset(::openat(at, part.c_str(), kFolderFlags));
      if (next && ::fchmod(next.get(), kFolderMode) != 0) throw OsError(errno, "cannot set the mode of", part);
    }
    // A link or a file where a folder is needed: writing through it could
    // reach anywhere.
    const bool no_folder = errno == ELOOP || errno == ENOTDIR;
    // A hard-link lookup gets -1 and refuses with its own message.
    if (!next && !make && (errno == ENOENT || no_folder)) return -1;
    if (!next && no_folder) throw refused(path, "which lies under " + quoted_repr(part) + ", no folder");
    if (!next) throw OsError(errno, "cannot open the folder", part);
    dir = std::move(next);
  }
  // Only a walk that reached every part is cached.
  cached_parent_ = wanted;
  cached_fd_ = std::move(dir);
  return cached_fd_.get();
}

void ExtractFolder::clear_for(int dir, const std::string& leaf, const MemberPath& path) {
  const struct stat st = entry_at(dir, leaf);
  if (st.st_mode == 0) return;
  // A folder may hold members already made, so it is refused rather than removed.
  if (S_ISDIR(st.st_mode)) throw refused(path, "which would replace a folder of the same name");
  if (::unlinkat(dir, leaf.c_str(), 0) != 0) throw OsError(errno, "cannot replace", leaf);
}

void ExtractFolder::make_folder(const MemberPath& path) {
  // A name with no components, such as "." or "./", names the extraction folder itself, which
  // exists.
  if (path.components.empty()) return;
  const int dir = parent_of(path, true);
  const std::string& leaf = path.components.back();
  if (::mkdirat(dir, leaf.c_str(), 0700) != 0) {
    if (errno != EEXIST) throw OsError(errno, "cannot create the folder", leaf);
    // Named twice, or first made as a parent of another member: the folder
    // stays; anything else there makes way for it.
    if (!S_ISDIR(entry_at(dir, leaf).st_mode)) {
      if (::unlinkat(dir, leaf.c_str(), 0) != 0) throw OsError(errno, "cannot replace", leaf);
      if (::mkdirat(dir, leaf.c_str(), 0700) != 0) throw OsError(errno, "cannot create the folder", leaf);
    }
  }
  // The mode is set even when the folder already existed, so each folder ends at kFolderMode.
  const UniqueFd made(::openat(dir, leaf.c_str(), kFolderFlags));
  if (!made || ::fchmod(made.get(), kFolderMode) != 0) throw OsError(errno, "cannot set the mode of", leaf);
}

UniqueFd ExtractFolder::make_file(const MemberPath& path, bool executable) {
  if (path.components.empty()) throw refused(path, "a file in the place of the folder it is extracted into");
  const int dir = parent_of(path, true);
  const std::string& leaf = path.components.back();
  clear_for(dir, leaf, path);
  // O_EXCL after clear_for makes the create fail, rather than open it, when an entry appeared at
  // the name in between.
  UniqueFd file(::openat(dir, leaf.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!file) throw OsError(errno, "cannot create the file", leaf);
  if (::fchmod(file.get(), executable ? kExecutableMode : kFileMode) != 0)
    throw OsError(errno, "cannot set the mode of", leaf);
  return file;
}

void ExtractFolder::make_symlink(const MemberPath& path, const std::string& target) {
  if (path.components.empty()) throw refused(path, "a link in the place of the folder it is extracted into");
  // Checked before parent_of, so a refused link makes no folders.
  if (!detail::link_stays_inside(path, target))
    throw refused(path, "a link to " + quoted_repr(target) + ", which leads out of its top folder");
  const int dir = parent_of(path, true);
  const std::string& leaf = path.components.back();
  clear_for(dir, leaf, path);
  if (::symlinkat(target.c_str(), dir, leaf.c_str()) != 0) throw OsError(errno, "cannot create the link", leaf);
}

void ExtractFolder::make_hard_link(const MemberPath& path, std::string_view target_name) {
  const auto refuse = [&](const char* why) {
    return refused(path, "a hard link to " + quoted_repr(target_name) + ", which " + why);
  };
  if (detail::leads_out(target_name)) throw refuse("leads out of the folder it is extracted into");
  const MemberPath target{std::string(target_name), split(target_name)};
  if (path.components.empty() || target.components.empty() || path.components == target.components)
    throw refuse("is no file extracted before it");
  // The target is found the way every member is, never through a link, and
  // must be a file that this extraction made: the folder started empty.
  const int found = parent_of(target, false);
  if (found < 0) throw refuse("is no file extracted before it");
  // parent_of for the link's own path below may replace the cached descriptor that found came
  // from; the dup keeps the target's folder open past that.
  const UniqueFd target_dir(::dup(found));
  if (!target_dir) throw OsError(errno, "cannot open the folder of", target.text);
  if (!S_ISREG(entry_at(target_dir.get(), target.components.back()).st_mode))
    throw refuse("is no file extracted before it");
  const int dir = parent_of(path, true);
  const std::string& leaf = path.components.back();
  clear_for(dir, leaf, path);
  // Flags 0: linkat does not follow the target, which was just seen to be a regular file.
  if (::linkat(target_dir.get(), target.components.back().c_str(), dir, leaf.c_str(), 0) != 0)
    throw OsError(errno, "cannot create the hard link", leaf);
}

}  // namespace tyndle
