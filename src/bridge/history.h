// The upload history: the page's record of every confirmed upload, one JSON
// array in "upload_history.json" in the data folder, oldest first. Records are
// the page's own values, stored and handed back unchanged.
//
// A record that nests deeper than kRecordDepthLimit levels, or whose text in
// the file would pass kRecordTextLimit bytes, is refused with a ValueError, and
// so is a record that would take the file past the size that a read accepts
// (256 MiB): no record can make the history unreadable. Nothing is written
// then. No other failure is reported to the caller: an unreadable history reads
// as empty, and a write that fails loses the record; each such failure leaves
// one line in the diagnostic log with the error's kind and text ("upload
// history: a record was lost: OSError(...)"). The file is always replaced whole
// (temporary file, then rename, mode 0666 narrowed by the umask), so a failed
// write leaves the old history; temporary files of writers that were killed are
// removed at the next successful write. The file is opened without following a
// link and without blocking. A damaged history is moved aside to
// "upload_history.json.bad-<time>" (never over an earlier one) before a new
// record replaces it; damaged means a file read whole that holds no array, a
// file over 256 MiB, or a link, FIFO, folder or other special file in the
// file's place (the entry itself is moved, never what a link leads to). A
// regular file that cannot be read for a passing reason (out of descriptors or
// memory, an I/O error, no permission) stays as it is and nothing is written.
// When the move fails, nothing is written either.
//
// Thread-safety: one process-wide lock serialises every operation of every
// UploadHistory object, file access included. Between processes (the program
// and tyndle-call), a record or a clear also holds an advisory lock (flock)
// on "upload_history.json.lock" beside the file from its read to its rename,
// so that no process's record is lost; the lock file is opened as every file
// of the data folder is (never through a link, 0600) and stays. When another
// process keeps the lock past the limits' wait (10 s), or a link or special
// file stands in its place, that record or clear changes nothing. A load
// takes no lock: the file is only ever replaced whole.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "util/data_file.h"
#include "util/json.h"

namespace tyndle {

inline constexpr const char* HISTORY_FILE_NAME = "upload_history.json";
inline constexpr int kRecordDepthLimit = 32;
inline constexpr std::size_t kRecordTextLimit = std::size_t{1} << 20;

struct HistoryLimits {
  // The largest file a read takes; past it the file counts as damaged, and a
  // record that would make the file larger is refused.
  std::size_t file_bytes = std::size_t{256} << 20;
  // How long a record or a clear waits for another process's lock.
  std::chrono::milliseconds lock_wait{10000};
};

class UploadHistory {
 public:
  // `data_folder` names the folder that holds the file; it is asked anew for
  // each operation and that one folder is created when missing (never its
  // parents). `now` gives the time in a moved-aside file's name; `calls` the
  // reads and the move aside, which a test may make fail.
  explicit UploadHistory(std::function<std::string()> data_folder = data_folder_default,
                         std::function<std::int64_t()> now_us = now_us_default, FileCalls calls = real_file_calls(),
                         HistoryLimits limits = {});

  // The history, oldest first; [] when there is none or it cannot be read.
  Json load_history() const;
  // Appends `record` and rewrites the file before returning. Throws
  // ValueError, having written nothing, for a record past the limits above.
  void record_upload(const Json& record) const;
  // Deletes the file; a missing file is fine.
  void clear_history() const;

  static std::string data_folder_default();
  static std::int64_t now_us_default();

 private:
  std::function<std::string()> data_folder_;
  std::function<std::int64_t()> now_us_;
  FileCalls calls_;
  HistoryLimits limits_;
};

}  // namespace tyndle
