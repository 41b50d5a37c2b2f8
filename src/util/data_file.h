// Opening a file of the user's data folder. The folder is the user's own, so
// a link, a FIFO, a device, a socket or a huge file can stand where one of our
// files should be. Every reader and writer of a file there opens it here: the
// last path component is never followed, no open blocks (a FIFO without a
// peer, a device), only a regular file is used, and a read stops at the
// caller's cap. Folders in the path above the file are followed as usual.
//
// Nothing is ever written through a file with more than one link: another
// name for it may lie outside the folder (a hard link, a folder restored from
// a hard-link snapshot). A write counts such a file as special, and an append
// may put a fresh file in its place instead.
//
// Results tell apart what a caller may treat differently: nothing there, an
// entry that is not a regular file, a file past the cap, an error of the
// system (out of descriptors or memory, an I/O error, no permission), and the
// text itself. Only a programming error throws.
//
// Thread-safety: any thread may call these at once. An append locks its file,
// and its lock file when it names one, only for its one write.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdio>
#include <functional>
#include <string>
#include <string_view>

#include "util/unique_fd.h"

namespace tyndle {

enum class DataFileStatus {
  Ok,          // read whole, opened or written whole
  Missing,     // nothing at the path (reading only)
  NotRegular,  // a link (never followed), FIFO, device, socket or folder; for a write also a
               // file with more than one link
  TooLarge,    // more bytes than the caller's cap (reading only)
  Failed,      // the system refused or failed; `error` says why
};

// The system calls that a test may make fail; the real ones by default.
struct FileCalls {
  std::function<ssize_t(int fd, void* buffer, std::size_t length)> read = ::read;
  std::function<int(int from_dir, const char* from, int to_dir, const char* to, unsigned flags)> renameat2 =
      ::renameat2;
};
const FileCalls& real_file_calls();

struct DataFileText {
  DataFileStatus status = DataFileStatus::Missing;
  std::string text;  // the whole file, when status is Ok
  int error = 0;     // errno, when status is Failed
};

// The whole regular file at `path` when it holds at most `limit` bytes.
// TooLarge is told from the file's size before anything is read, or when the
// file grows past `limit` during the read; the text is then dropped.
DataFileText read_data_file(const std::string& path, std::size_t limit, const FileCalls& calls = real_file_calls());

enum class DataFileAccess {
  Read,     // read only
  Replace,  // write only, created with the mode when missing, emptied once it is known to be a regular file
  Append,   // every write lands at the end; created with the mode when missing
  Create,   // read and write, a new file: Failed with EEXIST when anything stands at the path
};

struct DataFileHandle {
  DataFileStatus status = DataFileStatus::Failed;
  UniqueFd fd;    // open and blocking, when status is Ok
  int error = 0;  // errno when Failed; for NotRegular ELOOP (a link), EISDIR (a folder), EMLINK (a file
                  // with more than one link, for a write) or ENXIO (anything else)
};

// Opens the regular file at `path`. A new file gets `create_mode` narrowed by
// the umask. A link, FIFO or other special file is never opened through
// (nothing is created behind a dangling link) and yields NotRegular; so does
// a file with more than one link for Replace and Append (it is not emptied).
DataFileHandle open_data_file(const std::string& path, DataFileAccess access, mode_t create_mode = 0600);

// An exclusive advisory lock (flock) on a lock file of the data folder, held
// until the object goes. Lock files are never written.
class DataFileLock {
 public:
  DataFileLock() = default;
  bool held() const { return fd_.valid(); }
  // Not held because another holder kept it for the whole wait (rather than
  // because the lock file cannot be used at all).
  bool contended() const { return contended_; }
  // Why it is not held: EWOULDBLOCK when contended, else the error of the
  // open or the lock (ELOOP for a link, EISDIR or ENXIO for what is no
  // regular file); 0 when held.
  int error() const { return error_; }

 private:
  friend DataFileLock lock_data_file(const std::string&, std::chrono::milliseconds);
  UniqueFd fd_;
  bool contended_ = false;
  int error_ = 0;
};

// Takes the lock on the regular file at `lock_path` (created 0600 when
// missing), waiting up to `wait` for another holder. A lock that cannot be
// had comes back not held: contended when another holder kept it, not
// contended when a link or special file stands in its place or the system
// refuses.
DataFileLock lock_data_file(const std::string& lock_path, std::chrono::milliseconds wait);

// How long an append waits for its lock file: a holder keeps it only for one
// entry or for the short last step of a rewrite.
inline constexpr std::chrono::milliseconds kAppendLockWait{5000};

struct AppendOptions {
  mode_t create_mode = 0600;      // of a new file, narrowed by the umask
  bool owner_only_after = false;  // set the file to 0600 after the write, whatever the umask or an earlier mode
  // A file with more than one link gets a fresh empty file (0600) put in its
  // place by rename, and the entry goes there; without this nothing is
  // written (NotRegular). The other names keep the old file as it was.
  bool fresh_if_linked = false;
  // When not empty: a lock file (see lock_data_file) held around the open and
  // the write, so that a rewrite of the file that takes the same lock never
  // drops the entry. An append waits kAppendLockWait for it, then writes
  // without it.
  std::string lock_path = {};
};

struct AppendResult {
  DataFileStatus status = DataFileStatus::Failed;
  bool replaced_linked = false;  // a fresh file took the place of one with more than one link
};

// Appends `entry` to the regular file at `path` (created when missing) in one
// write. When the file does not end in a line feed (an entry cut short by a
// full disk, an old file), the write begins with one, so that an entry never
// continues a partial line. For that look at the last byte, the file is held
// under an advisory lock (flock) for the one write, so that another writer's
// entry in progress is never taken for a partial line; a lock that another
// process keeps delays the entry by 100 ms at most, and it is then written
// unlocked. Answers Ok when the whole entry was written, NotRegular when
// something else stands there (nothing is written), Failed otherwise (a short
// write leaves its part in the file).
AppendResult append_data_file(const std::string& path, std::string_view entry, AppendOptions options = {});

// Creates the folder (with its missing parents, each new one with `mode`) and
// checks that the folder itself is a folder and not a link to one. Throws
// OsError when it cannot be made or something else stands there (ELOOP for a
// link, EEXIST for anything else), ValueError for a path with a NUL byte.
void make_data_folder(const std::string& path, mode_t mode);

// Moves `from` to `to` only when nothing is at `to`; a link is moved itself.
// Where the file system cannot refuse to replace (renameat2 answers EINVAL or
// ENOSYS), `to` is first claimed with an exclusive create and then replaced.
// Throws OsError when it cannot move (code EEXIST when `to` is taken); `from`
// then stays where it was and nothing of ours is left at `to`.
void move_without_replacing(const std::string& from, const std::string& to, const FileCalls& calls = real_file_calls());

}  // namespace tyndle
