// Path containment: every path the page sends is confined to the detected
// drive roots before anything reads it, and is then opened without following
// any link below its root.
//
// safe_external_path answers the resolved path of an existing entry that lies
// under a root both as written and after resolution, with no symbolic link
// anywhere below the root (a root itself is trusted: platforms present mount
// points through links of their own). A text answer only says that the path
// was fine a moment ago. So every reader of a page path does two things:
// it passes the path through safe_external_path and works only on the
// answer, and it opens that answer with open_beneath_root, which walks from
// the root's descriptor and refuses any link met on the way, so that a folder
// swapped for a link after the check cannot lead outside the drive. The two
// are separate calls because a reader may do work between them: the upload
// checks before it waits at the CPU gate and opens after it.
//
// Thread-safety: no state; any thread may call these at once.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "util/platform_kind.h"
#include "util/unique_fd.h"

namespace tyndle {

using tyndle::UniqueFd;

// The resolved path of `path` when it exists, lies under one of `roots` both
// as written (made absolute against the working folder) and resolved, has no
// symbolic link below that root and, with `regular_file`, is a regular file;
// otherwise nullopt. Throws ValueError for a path holding a NUL character.
std::optional<std::string> safe_external_path(const std::string& path, const std::vector<std::string>& roots,
                                              bool regular_file = false);

// True when the entry at `path` is a symbolic link or cannot be examined.
bool is_link_like(const std::string& path);

// Whether path `a` lies under path `b` (or equals it), compared component by
// component: "/x/USB2/f" does not lie under "/x/USB". On Windows letter case
// is ignored and both "/" and "\" separate components. safe_external_path
// compares by this rule.
bool lies_under(const std::string& a, const std::string& b, PlatformKind platform = current_platform());

enum class OpenKind { RegularFile, Directory };

// Opens `checked` (an answer of safe_external_path for the same roots) for
// reading, starting at the descriptor of the first root whose resolved form
// holds it and refusing every symbolic link below that root (openat2 with
// RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS; a component-by-component O_NOFOLLOW
// walk where openat2 is unavailable). The descriptor is close-on-exec and was
// opened non-blocking, so a FIFO cannot hold the caller; RegularFile confirms
// a regular file with fstat, Directory a folder. Answers -1 (errno set) when
// no root holds the path or anything on the way fails.
UniqueFd open_beneath_root(const std::string& checked, const std::vector<std::string>& roots, OpenKind kind);

namespace detail {
// The fallback walk of open_beneath_root: from `dir_fd`, each of the relative
// components (no "." or "..") opened with O_NOFOLLOW, the last one with
// `flags`. Exposed so that tests run it where openat2 works too.
int open_walk_nofollow(int dir_fd, const std::vector<std::string>& components, int flags);
}  // namespace detail

}  // namespace tyndle
