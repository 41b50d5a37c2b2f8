// Writing a whole file so that a reader sees either the old file or the new
// one: the bytes go to a fresh temporary file in the same folder, which is
// then renamed over the target. A link planted at the target is replaced,
// never written through.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

namespace tyndle {

struct AtomicWriteOptions {
  mode_t mode = 0644;          // mode of the new file
  bool sync = false;           // fsync the file before the rename (state files)
  bool umask_narrows = false;  // the new file gets mode & ~umask, as open() gives it, not exactly `mode`
};

// Throws OsError when the temporary file cannot be made, written or renamed;
// the temporary file never stays behind (unless the process ends during the
// write: see remove_stale_temporary_files).
void write_file_atomic(const std::string& path, std::string_view bytes, AtomicWriteOptions options = {});

// Removes the temporary files that write_file_atomic left beside `path` in
// processes that no longer run (killed during a write). Files of a process
// that still runs, this one included, stay, and so does every other name.
// Never fails: what cannot be listed or removed stays.
void remove_stale_temporary_files(const std::string& path) noexcept;

// A fresh name for a temporary file beside `path`, of the form that
// remove_stale_temporary_files removes once its process is gone; a writer
// that makes its own temporary file (with O_EXCL) takes this, and tries
// another name, up to kTemporaryNameAttempts in all, when one is taken.
std::string temporary_name_for(const std::string& path);
// One clash is rare; sixteen in a row mean something else makes the names.
inline constexpr int kTemporaryNameAttempts = 16;

// Reads a whole regular file (links followed: /proc, /sys and installed
// files). Never blocks on what is no regular file: a FIFO, a device or a
// socket throws OsError with ENXIO, a folder EISDIR, at once. Throws OsError
// on every other failure.
std::string read_file(const std::string& path);

// Like read_file, but none when the file cannot be opened or read.
std::optional<std::string> read_file_if_readable(const std::string& path);

// Creates the folder and its missing parents, each new one with `mode`. An
// existing folder is fine; throws OsError when a folder cannot be made or the
// path names something else, ValueError for a path with a NUL byte.
void make_dirs(const std::string& path, mode_t mode);

}  // namespace tyndle
