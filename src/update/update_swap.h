// Putting a new install folder in the place of the running one on Linux, so
// that the install path names a complete build at every instant: the two
// folders are exchanged in one step (renameat2 with RENAME_EXCHANGE), after
// the new one's files have reached the disk. Where the file system cannot
// exchange (EINVAL, EXDEV), the old folder is moved aside into a fresh
// ".halvek-old-…" folder and the new one moved in: two renames, with a
// moment between them in which the install path names nothing.
//
// Each swap works in folders of its own beside the installation
// ("halvek-update-…" for the extraction, ".halvek-old-…" for the two
// renames), each locked with flock for as long as a process of that swap
// holds its descriptor. A start that holds the single-instance lock removes
// the ones whose lock is free: what killed or failed swaps left. Such a
// folder may hold a tree that denies its owner writing (an artifact's
// read-only folders): each folder is made writable before it is emptied.
//
// Thread-safety: no shared state; a swap runs on one thread.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "util/data_file.h"
#include "util/unique_fd.h"

namespace tyndle {

inline constexpr const char* kUpdateFolderPrefix = "halvek-update-";
inline constexpr const char* kAsideFolderPrefix = ".halvek-old-";

// A fresh folder "<prefix>XXXXXX" (mode 0700) in `parent`, locked from the
// moment it exists until this object (and every process that inherited the
// descriptor, up to its exec) is gone. Throws OsError when it cannot be made.
class SwapFolder {
 public:
  SwapFolder(const std::string& parent, const char* prefix);
  SwapFolder(const SwapFolder&) = delete;
  SwapFolder& operator=(const SwapFolder&) = delete;

  const std::string& path() const { return path_; }
  // Removes the folder with everything in it (remove_tree); answers why it
  // could not, and what could not be removed stays.
  std::optional<std::string> remove() noexcept;

 private:
  std::string path_;
  UniqueFd lock_;
};

// Removes `folder` with everything in it (a file or a link at that path
// alone). Links are removed, never followed;
// a folder that denies its owner reading, writing or searching gets those
// rights first, so that a tree an artifact made read-only goes too. The walk
// keeps one folder open at a time, however deep the tree. None when the
// folder is gone (or was never there); otherwise the error of the first
// entry that could not be removed, as "[Errno 13] Permission denied:
// '<path>'", and everything else that could be removed is gone. A folder
// moved away while the walk is in it stops the walk there. Never throws.
std::optional<std::string> remove_tree(const std::string& folder) noexcept;

namespace detail {
// remove_tree, calling `listed` with the path of each folder as the walk has
// listed it, before it goes into the folders in it (where a test moves a
// folder away).
std::optional<std::string> remove_tree(const std::string& folder,
                                       const std::function<void(const std::string& path)>& listed) noexcept;
}  // namespace detail

// Writes every regular file and folder under `folder` to the disk (links are
// not followed). Throws OsError when one cannot be opened or synced.
void sync_tree(const std::string& folder);

// A swap that has happened: the new build at `install`, the old one at
// `displaced`.
struct Swap {
  std::string install, fresh, displaced;
  std::unique_ptr<SwapFolder> aside;  // the two renames' folder, when they were used
};

// Puts the folder `fresh` at `install`. Exchanged: the old build ends up at
// `fresh`. Two renames (the exchange refused with EINVAL or EXDEV, logged):
// at <aside>/<name>. The folders' parent is synced afterwards. Throws
// OsError when neither works; the installation is then as it was.
Swap swap_in(const std::string& install, const std::string& fresh, const FileCalls& calls,
             const std::function<void(const std::string& line)>& log);

// Puts the old build back at `install` and the new one where it came from
// (the two renames' folder stays, empty, for the caller to remove). False
// when that failed (the new build may stay installed).
bool undo_swap(Swap& swap, const FileCalls& calls) noexcept;

// When `executable` lies in an install folder that a swap moved away
// (<parent>/halvek-update-XXXXXX/<name>/<file>, or .halvek-old-XXXXXX in
// place of halvek-update-XXXXXX; " (deleted)" after it, as /proc shows a
// removed program, is ignored): <parent>/<name>/<file>, the program that
// took its place. None for every other path.
std::optional<std::string> replacement_of(const std::string& executable);

// A leftover that could not be removed, and why.
struct StuckLeftover {
  std::string folder, why;
};

struct LeftoverSweep {
  std::vector<std::string> removed;
  std::vector<StuckLeftover> stuck;
};

// Removes (remove_tree) every real folder in `parent`, owned by this user and
// named halvek-update-XXXXXX or .halvek-old-XXXXXX (six letters or digits),
// whose swap lock is free; answers the folders it removed and those it could
// not. Never throws; a parent that cannot be listed answers nothing.
LeftoverSweep remove_swap_leftovers(const std::string& parent) noexcept;

// The first folder that remove_swap_leftovers would remove now, or none:
// after a sweep, a leftover that cannot be removed. Throws only for want of
// memory.
std::optional<std::string> first_swap_leftover(const std::string& parent);

}  // namespace tyndle
