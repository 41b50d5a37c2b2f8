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

}  // namespace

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

void SwapFolder::remove() noexcept {
  std::error_code ec;
  fs::remove_all(path_, ec);
}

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
    if (::rename(install.c_str(), swap.displaced.c_str()) != 0) {
      const int e = errno;
      swap.aside->remove();
      throw OsError(e, "cannot move the install folder aside", install);
    }
    if (::rename(fresh.c_str(), install.c_str()) != 0) {
      const int e = errno;
      if (::rename(swap.displaced.c_str(), install.c_str()) == 0) swap.aside->remove();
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
  if (::rename(swap.displaced.c_str(), swap.install.c_str()) != 0) return false;
  swap.aside->remove();
  return true;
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

std::vector<std::string> remove_swap_leftovers(const std::string& parent) noexcept {
  std::vector<std::string> removed;
  try {
    std::vector<std::string> names;
    {
      const std::unique_ptr<DIR, int (*)(DIR*)> listing(::opendir(parent.c_str()), ::closedir);
      if (!listing) return removed;
      while (const dirent* entry = ::readdir(listing.get()))
        if (is_swap_name(entry->d_name)) names.emplace_back(entry->d_name);
    }
    for (const auto& name : names) {
      const std::string path = parent + "/" + name;
      const UniqueFd fd = open_folder(path);
      struct stat st;
      if (!fd || ::fstat(fd.get(), &st) != 0 || st.st_uid != ::geteuid()) continue;
      // Held: a swap of a process that still runs (or its relaunch, until it starts).
      if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) continue;
      std::error_code ec;
      fs::remove_all(path, ec);
      if (!ec) removed.push_back(path);
    }
  } catch (...) {
    // Only memory can run out here: every failing system call is a folder
    // that stays. The caller logs each folder removed; one that stays is
    // tried again at the next start.
  }
  return removed;
}

}  // namespace tyndle
