/*
 * Lists folders through descriptors so the folder read is the one that was opened. read_dir owns
 * its descriptor and hands it to a DIR stream, read_dir_at lists through a duplicate so the caller
 * keeps its own, and split_folder classifies each entry, looking past links when the type is
 * unknown, and counts non-UTF-8 names instead of listing them. The remaining helpers open
 * subfolders without following links, classify entries without following them, and map case with
 * GLib.
 */
#include "drives/listing.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <glib.h>

#include "shell/diag_log.h"
#include "util/basics.h"
#include "util/quoted_repr.h"

namespace tyndle {

namespace {
bool hidden_name(std::string_view name) { return !name.empty() && name[0] == '.'; }
}  // namespace

std::optional<std::vector<DirEntry>> read_dir(UniqueFd dir_fd) {
  if (!dir_fd) return std::nullopt;
  DIR* dir = ::fdopendir(dir_fd.get());
  if (dir == nullptr) return std::nullopt;
  // Released only after fdopendir succeeds: from here closedir closes the descriptor, while on
  // failure UniqueFd still closes it.
  dir_fd.release();
  std::vector<DirEntry> out;
  for (;;) {
    // readdir answers null both at the end and on error; only an errno set during this call tells
    // the two apart.
    errno = 0;
    const dirent* e = ::readdir(dir);
    if (e == nullptr) {
      // Saved before closedir, which may change errno, so the caller sees readdir's error.
      const int err = errno;
      ::closedir(dir);
      if (err != 0) {
        errno = err;
        return std::nullopt;
      }
      return out;
    }
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    out.push_back({name, e->d_type});
  }
}

std::optional<std::vector<DirEntry>> read_dir_at(int dir_fd) {
  return read_dir(UniqueFd(::fcntl(dir_fd, F_DUPFD_CLOEXEC, 0)));
}

std::optional<FolderSplit> split_folder(int dir_fd) {
  const auto entries = read_dir_at(dir_fd);
  if (!entries) return std::nullopt;
  FolderSplit out;
  for (const auto& e : *entries) {
    bool is_dir = e.d_type == DT_DIR;
    // fstatat with flags 0 follows links, so a link to a folder lands among the subfolders; an
    // entry whose stat fails counts as a file.
    if (e.d_type == DT_UNKNOWN || e.d_type == DT_LNK) {
      struct stat st;
      is_dir = ::fstatat(dir_fd, e.name.c_str(), &st, 0) == 0 && S_ISDIR(st.st_mode);
    }
    // The type is settled before the UTF-8 check so the count lands in the right bucket; hidden
    // names are dropped without counting.
    if (!utf8_name(e.name)) {
      if (!hidden_name(e.name)) ++(is_dir ? out.left_out_subdirs : out.left_out_files);
      continue;
    }
    (is_dir ? out.subdirs : out.files).push_back(e.name);
  }
  return out;
}

bool utf8_name(std::string_view name) {
  return g_utf8_validate(name.data(), static_cast<gssize>(name.size()), nullptr);
}

std::size_t drop_non_utf8(std::vector<DirEntry>& entries) {
  std::size_t dropped = 0;
  std::erase_if(entries, [&dropped](const DirEntry& e) {
    if (utf8_name(e.name)) return false;
    if (!hidden_name(e.name)) ++dropped;
    return true;
  });
  return dropped;
}

void log_left_out_names(const std::string& folder, std::size_t count) {
  if (count == 0) return;
  diag("left out " + std::to_string(count) + (count == 1 ? " name that is" : " names that are") +
       " not valid UTF-8 in " + quoted_repr(folder));
}

std::optional<FolderSplit> split_folder(const std::string& checked, const std::vector<std::string>& roots) {
  // dir is closed on return; split_folder(int) listed through its own duplicate.
  const UniqueFd dir = open_beneath_root(checked, roots, OpenKind::Directory);
  if (!dir) return std::nullopt;
  return split_folder(dir.get());
}

UniqueFd open_subdir(int dir_fd, const std::string& name) {
  // O_NOFOLLOW makes the open fail when `name` is a link, and O_DIRECTORY when it is no folder.
  return UniqueFd(::openat(dir_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
}

std::optional<bool> entry_is_dir_nofollow(int dir_fd, const DirEntry& entry) {
  // A reported DT_LNK is answered false, since only DT_DIR counts.
  if (entry.d_type != DT_UNKNOWN) return entry.d_type == DT_DIR;
  struct stat st;
  if (::fstatat(dir_fd, entry.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    // An entry removed between listing and stat counts as no folder rather than an error.
    if (errno == ENOENT) return false;
    return std::nullopt;
  }
  return S_ISDIR(st.st_mode);
}

namespace {
template <class Fn>
std::string map_case(const std::string& s, Fn fn, char (*ascii)(char)) {
  // Valid UTF-8 gets GLib's full mapping, whose result may differ in byte length and must be freed
  // with g_free; other text is mapped byte by byte in ASCII.
  if (g_utf8_validate(s.data(), static_cast<gssize>(s.size()), nullptr)) {
    gchar* mapped = fn(s.data(), static_cast<gssize>(s.size()));
    std::string out(mapped);
    g_free(mapped);
    return out;
  }
  std::string out = s;
  for (char& c : out) c = ascii(c);
  return out;
}
}  // namespace

std::string lower_text(const std::string& s) { return map_case(s, g_utf8_strdown, ascii_lower); }

std::string upper_text(const std::string& s) { return map_case(s, g_utf8_strup, ascii_upper); }

}  // namespace tyndle
