#include "update/update_swap.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>

#include "util/errors.h"
#include "util/quoted_repr.h"

namespace tyndle {

namespace fs = std::filesystem;

namespace {

std::string parent_of(const std::string& path) { return fs::path(path).parent_path().string(); }
std::string name_of(const std::string& path) { return fs::path(path).filename().string(); }

UniqueFd open_folder(const std::string& path) {
  return UniqueFd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

void sync_folder(const std::string& path) {
  const UniqueFd fd = open_folder(path);
  if (!fd || ::fsync(fd.get()) != 0) throw OsError(errno, "cannot write to the disk", path);
}

// "<prefix>" followed by exactly six letters or digits, as mkdtemp makes them.
bool is_swap_name(const std::string& name) {
  for (const char* prefix : {kUpdateFolderPrefix, kAsideFolderPrefix}) {
    const std::size_t n = std::strlen(prefix);
    if (name.size() != n + 6 || name.compare(0, n, prefix) != 0) continue;
    bool ok = true;
    for (std::size_t i = n; i < name.size(); ++i) ok = ok && std::isalnum(static_cast<unsigned char>(name[i]));
    if (ok) return true;
  }
  return false;
}

bool exchange_refused(int err) { return err == EINVAL || err == EXDEV || err == ENOSYS || err == EOPNOTSUPP; }

// The names in an open folder, "." and ".." left out; none when it cannot be
// listed (errno set).
std::optional<std::vector<std::string>> names_in(int folder) {
  const int listing_fd = ::fcntl(folder, F_DUPFD_CLOEXEC, 0);
  if (listing_fd < 0) return std::nullopt;
  const std::unique_ptr<DIR, int (*)(DIR*)> listing(::fdopendir(listing_fd), &::closedir);
  if (!listing) {
    const int e = errno;
    ::close(listing_fd);
    errno = e;
    return std::nullopt;
  }
  std::vector<std::string> names;
  errno = 0;
  while (const dirent* entry = ::readdir(listing.get())) {
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
    errno = 0;
  }
  if (errno != 0) return std::nullopt;
  return names;
}

// One removal of a tree, walked down and up again through one open folder at
// a time: ".." leads back up, checked against the folder the walk came from.
class TreeRemoval {
 public:
  TreeRemoval(const std::string& top, const std::function<void(const std::string&)>& listed)
      : top_(top), listed_(listed) {}

  std::optional<std::string> run() {
    struct stat st;
    if (::lstat(top_.c_str(), &st) != 0) {
      if (errno != ENOENT) note(errno, top_);
      return failure_;
    }
    if (!S_ISDIR(st.st_mode)) {
      if (::unlink(top_.c_str()) != 0) note(errno, top_);
      return failure_;
    }
    UniqueFd here = open_folder_within(AT_FDCWD, top_, top_);
    if (!here) return failure_;
    if (!push(here.get(), top_)) return failure_;
    while (!levels_.empty()) {
      Level& level = levels_.back();
      if (!level.pending.empty()) {
        const std::string name = std::move(level.pending.back());
        level.pending.pop_back();
        UniqueFd child = open_folder_within(here.get(), name, path_of(name));
        if (child && push(child.get(), name)) here = std::move(child);
        continue;
      }
      if (levels_.size() == 1) {
        here.reset();
        if (::rmdir(top_.c_str()) != 0) note(errno, top_);
        break;
      }
      UniqueFd up(::openat(here.get(), "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      const Level& above = levels_[levels_.size() - 2];
      if (!up || ::fstat(up.get(), &st) != 0 || st.st_dev != above.dev || st.st_ino != above.ino) {
        // Moved away meanwhile: the names still to remove would be taken
        // from wherever it went.
        if (!failure_) failure_ = quoted_repr(path_of("")) + " was moved while it was being removed";
        break;
      }
      const std::string name = level.name;
      const std::string path = path_of("");
      levels_.pop_back();
      if (::unlinkat(up.get(), name.c_str(), AT_REMOVEDIR) != 0) note(errno, path);
      here = std::move(up);
    }
    return failure_;
  }

 private:
  // A folder on the walk's way down: its name in the one above, who it is,
  // and the folders in it still to empty.
  struct Level {
    std::string name;
    dev_t dev = 0;
    ino_t ino = 0;
    std::vector<std::string> pending;
  };

  void note(int err, const std::string& path) {
    if (!failure_) failure_ = OsError(err, "", path).what();
  }

  // The path of `name` in the folder the walk is in ("" for that folder).
  std::string path_of(const std::string& name) const {
    std::string path = top_;
    for (std::size_t i = 1; i < levels_.size(); ++i) path += "/" + levels_[i].name;
    return name.empty() ? path : path + "/" + name;
  }

  // The folder `name` in `at`, opened without following a link, after its
  // owner's rights on it are completed: an artifact may deny them, and
  // nothing in it could be listed or removed without them. A rights change
  // that is refused (another user's folder) shows as the open's failure.
  UniqueFd open_folder_within(int at, const std::string& name, const std::string& path) {
    struct stat st;
    if (::fstatat(at, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      note(errno, path);
      return UniqueFd();
    }
    if ((st.st_mode & S_IRWXU) != S_IRWXU)
      (void)::fchmodat(at, name.c_str(), (st.st_mode | S_IRWXU) & 07777, AT_SYMLINK_NOFOLLOW);
    UniqueFd fd(::openat(at, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) note(errno, path);
    return fd;
  }

  // Removes what can go at once from the folder just opened: every entry
  // but the folders that are not empty, which wait in its level.
  bool push(int folder, const std::string& name) {
    struct stat st;
    if (::fstat(folder, &st) != 0) {
      note(errno, path_of(levels_.empty() ? "" : name));
      return false;
    }
    levels_.push_back({levels_.empty() ? std::string() : name, st.st_dev, st.st_ino, {}});
    const auto names = names_in(folder);
    if (!names) {
      note(errno, path_of(""));
      return true;  // nothing pending: the walk goes up again
    }
    if (listed_) listed_(path_of(""));
    for (const auto& entry : *names) {
      if (::fstatat(folder, entry.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno != ENOENT) note(errno, path_of(entry));
      } else if (!S_ISDIR(st.st_mode)) {
        if (::unlinkat(folder, entry.c_str(), 0) != 0 && errno != ENOENT) note(errno, path_of(entry));
      } else if (::unlinkat(folder, entry.c_str(), AT_REMOVEDIR) != 0) {
        if (errno == ENOTEMPTY || errno == EEXIST)
          levels_.back().pending.push_back(entry);
        else if (errno != ENOENT)
          note(errno, path_of(entry));
      }
    }
    return true;
  }

  const std::string top_;
  const std::function<void(const std::string&)>& listed_;
  std::vector<Level> levels_;
  std::optional<std::string> failure_;
};

}  // namespace

namespace detail {

std::optional<std::string> remove_tree(const std::string& folder,
                                       const std::function<void(const std::string& path)>& listed) noexcept {
  try {
    return TreeRemoval(folder, listed).run();
  } catch (...) {
    // Memory only: every system call's failure is a result. The text is
    // short enough to need no memory of its own.
    return std::string("out of memory");
  }
}

}  // namespace detail

std::optional<std::string> remove_tree(const std::string& folder) noexcept { return detail::remove_tree(folder, {}); }

SwapFolder::SwapFolder(const std::string& parent, const char* prefix) {
  std::string templ = parent + "/" + prefix + "XXXXXX";
  if (::mkdtemp(templ.data()) == nullptr) throw OsError(errno, "cannot create the update folder", templ);
  path_ = templ;
  lock_ = open_folder(path_);
  // Nothing but a swap of ours makes these folders, and only while it holds
  // the single-instance lock: no clean-up can come between mkdtemp and flock.
  if (!lock_ || ::flock(lock_.get(), LOCK_EX | LOCK_NB) != 0) {
    const int e = errno;
    (void)::rmdir(path_.c_str());
    throw OsError(e, "cannot lock the update folder", path_);
  }
}

std::optional<std::string> SwapFolder::remove() noexcept { return remove_tree(path_); }

void sync_tree(const std::string& folder) {
  std::vector<std::string> folders{folder};
  for (std::size_t i = 0; i < folders.size(); ++i) {
    const std::string here = folders[i];
    const std::unique_ptr<DIR, int (*)(DIR*)> listing(::opendir(here.c_str()), &::closedir);
    if (!listing) throw OsError(errno, "cannot read the folder", here);
    while (const dirent* entry = ::readdir(listing.get())) {
      const std::string name = entry->d_name;
      if (name == "." || name == "..") continue;
      const std::string path = here + "/" + name;
      struct stat st;
      if (::lstat(path.c_str(), &st) != 0) throw OsError(errno, "cannot write to the disk", here);
      if (S_ISDIR(st.st_mode)) {
        folders.push_back(path);
      } else if (S_ISREG(st.st_mode)) {
        const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        if (!fd || ::fsync(fd.get()) != 0) throw OsError(errno, "cannot write to the disk", here);
      }
    }
    sync_folder(here);
  }
}

Swap swap_in(const std::string& install, const std::string& fresh, const FileCalls& calls,
             const std::function<void(const std::string& line)>& log) {
  Swap swap{install, fresh, fresh, nullptr};
  if (calls.renameat2(AT_FDCWD, fresh.c_str(), AT_FDCWD, install.c_str(), RENAME_EXCHANGE) != 0) {
    const int err = errno;
    if (!exchange_refused(err)) throw OsError(err, "cannot exchange the install folder for the new one", install);
    log("the file system cannot exchange two folders in one step (" + std::string(std::strerror(err)) +
        ") \xE2\x80\x94 swapping them with two renames");
    swap.aside = std::make_unique<SwapFolder>(parent_of(install), kAsideFolderPrefix);
    swap.displaced = swap.aside->path() + "/" + name_of(install);
    const auto remove_aside = [&] {
      if (const auto why = swap.aside->remove()) log("cannot remove " + swap.aside->path() + ": " + *why);
    };
    if (::rename(install.c_str(), swap.displaced.c_str()) != 0) {
      const int e = errno;
      remove_aside();
      throw OsError(e, "cannot move the install folder aside", install);
    }
    if (::rename(fresh.c_str(), install.c_str()) != 0) {
      const int e = errno;
      if (::rename(swap.displaced.c_str(), install.c_str()) == 0) remove_aside();
      throw OsError(e, "cannot move the new build into place", install);
    }
  }
  // The swap itself on the disk too, before anything relies on it.
  sync_folder(parent_of(install));
  if (parent_of(fresh) != parent_of(install)) sync_folder(parent_of(fresh));
  return swap;
}

bool undo_swap(Swap& swap, const FileCalls& calls) noexcept {
  if (!swap.aside)
    return calls.renameat2(AT_FDCWD, swap.fresh.c_str(), AT_FDCWD, swap.install.c_str(), RENAME_EXCHANGE) == 0;
  if (::rename(swap.install.c_str(), swap.fresh.c_str()) != 0) return false;
  return ::rename(swap.displaced.c_str(), swap.install.c_str()) == 0;
}

std::optional<std::string> replacement_of(const std::string& executable) {
  std::string exe = executable;
  constexpr std::string_view deleted = " (deleted)";
  if (exe.ends_with(deleted)) exe.resize(exe.size() - deleted.size());
  if (exe.empty() || exe.front() != '/') return std::nullopt;
  const fs::path path(exe);
  const fs::path install = path.parent_path();
  const fs::path swap_folder = install.parent_path();
  if (!is_swap_name(swap_folder.filename().string()) || install.filename().empty()) return std::nullopt;
  return (swap_folder.parent_path() / install.filename() / path.filename()).string();
}

namespace {

// The folders in `parent` that look like a swap's, in the order listed.
std::vector<std::string> swap_folder_names(const std::string& parent) {
  std::vector<std::string> names;
  const std::unique_ptr<DIR, int (*)(DIR*)> listing(::opendir(parent.c_str()), ::closedir);
  if (!listing) return names;
  while (const dirent* entry = ::readdir(listing.get()))
    if (is_swap_name(entry->d_name)) names.emplace_back(entry->d_name);
  return names;
}

// A real folder of this user whose swap lock is free: what a swap that no
// longer runs left. The lock stays taken while the descriptor lives.
UniqueFd open_leftover(const std::string& path) {
  UniqueFd fd = open_folder(path);
  struct stat st;
  if (!fd || ::fstat(fd.get(), &st) != 0 || st.st_uid != ::geteuid()) return UniqueFd();
  // Held: a swap of a process that still runs (or its relaunch, until it starts).
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) return UniqueFd();
  return fd;
}

}  // namespace

LeftoverSweep remove_swap_leftovers(const std::string& parent) noexcept {
  LeftoverSweep sweep;
  try {
    for (const auto& name : swap_folder_names(parent)) {
      const std::string path = parent + "/" + name;
      const UniqueFd lock = open_leftover(path);
      if (!lock) continue;
      if (auto why = remove_tree(path))
        sweep.stuck.push_back({path, std::move(*why)});
      else
        sweep.removed.push_back(path);
    }
  } catch (...) {
    // Only memory can run out here: every failing system call is a folder
    // that stays, and one that stays is tried again at the next start.
  }
  return sweep;
}

std::optional<std::string> first_swap_leftover(const std::string& parent) {
  for (const auto& name : swap_folder_names(parent)) {
    const std::string path = parent + "/" + name;
    if (open_leftover(path)) return path;
  }
  return std::nullopt;
}

}  // namespace tyndle
