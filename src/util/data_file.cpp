#include "util/data_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <shared_mutex>
#include <thread>

#include "util/atomic_file.h"
#include "util/errors.h"

namespace tyndle {

namespace {

constexpr int kNeverBlock = O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY;

// The errno that stands for an entry of this type where a regular file was wanted.
int not_regular_error(mode_t mode) {
  if (S_ISLNK(mode)) return ELOOP;
  if (S_ISDIR(mode)) return EISDIR;
  return ENXIO;
}

// An open that failed: a link (ELOOP), a socket (ENXIO), a FIFO without a
// peer (ENXIO) and the like are told by the entry itself, so that a passing
// error (EMFILE, ENOMEM, EIO) is never taken for one, nor one for it.
DataFileHandle failed_open(const std::string& path, int err, DataFileAccess access) {
  DataFileHandle out;
  if (err == ENOENT && access == DataFileAccess::Read) {
    out.status = DataFileStatus::Missing;
    return out;
  }
  if (err == EEXIST && access == DataFileAccess::Create) {
    out.error = err;
    return out;
  }
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
    out.status = DataFileStatus::NotRegular;
    out.error = not_regular_error(st.st_mode);
    return out;
  }
  out.status = DataFileStatus::Failed;
  out.error = err;
  return out;
}

int open_flags(DataFileAccess access) {
  switch (access) {
    case DataFileAccess::Read:
      return O_RDONLY;
    case DataFileAccess::Replace:
      return O_WRONLY | O_CREAT;
    case DataFileAccess::Append:
      // Read access too, to look at the last byte.
      return O_RDWR | O_APPEND | O_CREAT;
    case DataFileAccess::Create:
      return O_RDWR | O_CREAT | O_EXCL;
  }
  return O_RDONLY;
}

int open_never_blocking(const std::string& path, DataFileAccess access, mode_t create_mode) {
  int fd;
  do {
    fd = ::open(path.c_str(), open_flags(access) | kNeverBlock, create_mode);
  } while (fd < 0 && errno == EINTR);
  // A log the owner may write but not read is still appended to.
  if (fd < 0 && errno == EACCES && access == DataFileAccess::Append) {
    do {
      fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | kNeverBlock, create_mode);
    } while (fd < 0 && errno == EINTR);
  }
  return fd;
}

// How long an append waits for another writer's entry before it writes
// without the lock.
constexpr int kLockWaitMs = 100;

// An advisory lock on the file for one entry: a reader sees a write in
// progress page by page, so without it another writer's half-written entry
// would look like a partial line. A holder that keeps the lock (any process
// of the user may take it) delays an entry by kLockWaitMs at most; the entry
// then goes in unlocked. The lock ends with the descriptor.
bool lock_briefly(int fd) {
  for (int waited_ms = 0;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return true;
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK || waited_ms >= kLockWaitMs) return false;
    ::usleep(1000);
    ++waited_ms;
  }
}

// Whether a file opened with `access` is written through.
bool writes(DataFileAccess access) { return access == DataFileAccess::Replace || access == DataFileAccess::Append; }

// Appends that may put a fresh file in place share this; the swap takes it
// alone. Without it, an append that opened the linked file just before
// another thread's swap would find it with one link left (the outside name)
// and write through it; and two appends that found the same linked file
// would each put a fresh file in place, the second dropping what the first
// wrote. Other processes that swap the same file need a lock file of their
// own (AppendOptions::lock_path).
std::shared_mutex fresh_file_lock;

// Puts an empty 0600 file in the place of the regular file at `path` when it
// still has more than one link; answers whether this call did. Throws
// OsError when the fresh file cannot be made or renamed.
bool put_fresh_file(const std::string& path) {
  const std::unique_lock<std::shared_mutex> alone(fresh_file_lock);
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink < 2) return false;
  write_file_atomic(path, "", {.mode = 0600});
  return true;
}

// Whether the file behind `fd` has bytes and does not end in a line feed.
bool ends_without_line_feed(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || st.st_size == 0) return false;
  char last = '\n';
  return ::pread(fd, &last, 1, st.st_size - 1) == 1 && last != '\n';
}

// The entry in one write to the file opened at `file`.
DataFileStatus write_entry(DataFileHandle file, std::string_view entry, const AppendOptions& options) {
  if (file.status != DataFileStatus::Ok) return file.status;
  std::string bytes;
  bytes.reserve(entry.size() + 1);
  (void)lock_briefly(file.fd.get());
  if (ends_without_line_feed(file.fd.get())) bytes += '\n';
  bytes += entry;
  // One write, so that entries of concurrent writers never interleave.
  const ssize_t n = ::write(file.fd.get(), bytes.data(), bytes.size());
  if (options.owner_only_after) (void)::fchmod(file.fd.get(), 0600);
  return n == static_cast<ssize_t>(bytes.size()) ? DataFileStatus::Ok : DataFileStatus::Failed;
}

}  // namespace

const FileCalls& real_file_calls() {
  static const FileCalls calls;
  return calls;
}

DataFileHandle open_data_file(const std::string& path, DataFileAccess access, mode_t create_mode) {
  const int fd = open_never_blocking(path, access, create_mode);
  if (fd < 0) return failed_open(path, errno, access);
  DataFileHandle out;
  out.fd.reset(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    out.error = errno;
    out.fd.reset();
    return out;
  }
  if (!S_ISREG(st.st_mode) || (writes(access) && st.st_nlink > 1)) {
    out.status = DataFileStatus::NotRegular;
    out.error = S_ISREG(st.st_mode) ? EMLINK : not_regular_error(st.st_mode);
    out.fd.reset();
    return out;
  }
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0 ||
      (access == DataFileAccess::Replace && ::ftruncate(fd, 0) != 0)) {
    out.error = errno;
    out.fd.reset();
    return out;
  }
  out.status = DataFileStatus::Ok;
  return out;
}

DataFileText read_data_file(const std::string& path, std::size_t limit, const FileCalls& calls) {
  DataFileText out;
  DataFileHandle file = open_data_file(path, DataFileAccess::Read);
  out.status = file.status;
  if (file.status == DataFileStatus::Failed) out.error = file.error;
  if (file.status != DataFileStatus::Ok) return out;
  struct stat st {};
  if (::fstat(file.fd.get(), &st) != 0) {
    out.status = DataFileStatus::Failed;
    out.error = errno;
    return out;
  }
  if (static_cast<std::uint64_t>(st.st_size) > limit) {
    out.status = DataFileStatus::TooLarge;
    return out;
  }
  out.text.reserve(static_cast<std::size_t>(st.st_size));
  char buffer[65536];
  for (;;) {
    // One byte past the cap is enough to tell that the file grew past it.
    const std::size_t room = limit - out.text.size();
    const std::size_t want = room < sizeof buffer ? room + 1 : sizeof buffer;
    const ssize_t n = calls.read(file.fd.get(), buffer, want);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      out.status = DataFileStatus::Failed;
      out.error = errno;
      out.text.clear();
      return out;
    }
    if (n == 0) break;
    if (static_cast<std::size_t>(n) > limit - out.text.size()) {
      out.status = DataFileStatus::TooLarge;
      out.text.clear();
      return out;
    }
    out.text.append(buffer, static_cast<std::size_t>(n));
  }
  return out;
}

DataFileLock lock_data_file(const std::string& lock_path, std::chrono::milliseconds wait) {
  DataFileLock lock;
  int fd;
  do {
    fd = ::open(lock_path.c_str(), O_RDONLY | O_CREAT | kNeverBlock, 0600);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    lock.error_ = errno;
    return lock;
  }
  UniqueFd owned(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    lock.error_ = errno;
    return lock;
  }
  if (!S_ISREG(st.st_mode)) {
    lock.error_ = not_regular_error(st.st_mode);
    return lock;
  }
  const auto until = std::chrono::steady_clock::now() + wait;
  auto pause = std::chrono::microseconds(500);
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) break;
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) {
      lock.error_ = errno;
      return lock;
    }
    if (std::chrono::steady_clock::now() >= until) {
      lock.contended_ = true;
      lock.error_ = EWOULDBLOCK;
      return lock;
    }
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::microseconds(10000));
  }
  lock.fd_ = std::move(owned);
  return lock;
}

AppendResult append_data_file(const std::string& path, std::string_view entry, AppendOptions options) {
  AppendResult out;
  // Held until the entry is written: a rewrite under the same lock renames
  // only while no entry is on its way into the file it replaces.
  const DataFileLock lock =
      options.lock_path.empty() ? DataFileLock() : lock_data_file(options.lock_path, kAppendLockWait);
  for (int attempt = 0;; ++attempt) {
    {
      // No fresh file of this process takes the place of the one opened
      // here before the entry is in it.
      const std::shared_lock<std::shared_mutex> shared(fresh_file_lock);
      DataFileHandle file = open_data_file(path, DataFileAccess::Append, options.create_mode);
      const bool linked = file.status == DataFileStatus::NotRegular && file.error == EMLINK;
      if (!linked || !options.fresh_if_linked || attempt > 0) {
        out.status = write_entry(std::move(file), entry, options);
        return out;
      }
    }
    try {
      out.replaced_linked = put_fresh_file(path);
    } catch (const OsError&) {
      out.status = DataFileStatus::Failed;
      return out;
    }
  }
}

void make_data_folder(const std::string& path, mode_t mode) {
  make_dirs(path, mode);
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | kNeverBlock);
  if (fd < 0) {
    const int err = errno;
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode))
      throw OsError(S_ISLNK(st.st_mode) ? ELOOP : EEXIST, "", path);
    throw OsError(err, "", path);
  }
  ::close(fd);
}

void move_without_replacing(const std::string& from, const std::string& to, const FileCalls& calls) {
  if (calls.renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return;
  const int refused = errno;
  if (refused != EINVAL && refused != ENOSYS) throw OsError(refused, "", to);
  // This file system replaces whatever a rename finds: claim the name with an
  // exclusive create first (an entry of the kind that a rename may replace),
  // so that nothing but our own claim is ever replaced.
  struct stat st {};
  const bool folder = ::lstat(from.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
  const int claimed = folder ? ::mkdir(to.c_str(), 0700)
                             : ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (claimed < 0) {
    const int err = errno;
    throw OsError(err, "", to);
  }
  if (!folder) ::close(claimed);
  if (::rename(from.c_str(), to.c_str()) == 0) return;
  const int err = errno;
  (void)(folder ? ::rmdir(to.c_str()) : ::unlink(to.c_str()));
  throw OsError(err, "", to);
}

}  // namespace tyndle
