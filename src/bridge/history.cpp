#include "bridge/history.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <optional>

#include "shell/diag_log.h"
#include "shell/logsafe.h"
#include "shell/paths.h"
#include "util/atomic_file.h"
#include "util/data_file.h"
#include "util/errors.h"
#include "util/json_text.h"
#include "util/number_text.h"

namespace tyndle {

namespace {

// One lock for the process, whichever UploadHistory asks.
std::mutex history_lock;

// The advisory lock between processes on the lock file at `path`, held
// while the answer lives. Throws OsError when the lock file cannot be used (a
// link or a FIFO in its place, among others) or another holder keeps the
// lock past `wait` (EWOULDBLOCK: stopped, or not ours); the caller then
// changes nothing.
DataFileLock lock_between_processes(const std::string& path, std::chrono::milliseconds wait) {
  DataFileLock lock = lock_data_file(path, wait);
  if (!lock.held())
    throw OsError(lock.error(), lock.contended() ? "cannot take the lock" : "cannot open the lock", path);
  return lock;
}

constexpr mode_t kDataFolderMode = 0700;
// How many names a damaged history may take beside earlier damaged copies of
// the same microsecond ("…Z", "…Z-1", …): plenty for any real clock.
constexpr int kMaxAsideNames = 100;
// Narrowed by the umask, as every other file of the data folder.
constexpr mode_t kFileMode = 0666;
constexpr int kIndent = 2;
// The file's array is one level above the records, which may nest as deep as
// the bridge lets them in.
constexpr int kFileDepthLimit = kJsonDepthLimit + 1;

// Adds the length of `value`'s text in the file to `size`, as the indented
// writer lays it out when `depth` containers hold it (a record is at depth 1,
// inside the file's array); answers false as soon as the size passes
// kRecordTextLimit. It counts instead of writing because the indented text of
// a deep value can be hundreds of times the size of its message. Throws
// ValueError past kRecordDepthLimit or for a text that is not UTF-8.
bool add_text_size(const Json& value, int depth, std::size_t& size) {
  if (!value.is_array() && !value.is_object()) {
    size += json_text(value).size();
    return size <= kRecordTextLimit;
  }
  if (depth > kRecordDepthLimit)
    throw ValueError("upload record nested too deeply: more than " + std::to_string(kRecordDepthLimit) + " levels");
  if (value.empty()) {
    size += 2;
    return size <= kRecordTextLimit;
  }
  const std::size_t item_indent = static_cast<std::size_t>(depth + 1) * kIndent;
  size += 1;  // the opener
  bool first = true;
  for (auto it = value.begin(); it != value.end(); ++it) {
    size += (first ? 0 : 1) + 1 + item_indent;  // the comma, the line end, the indent
    first = false;
    if (value.is_object()) size += json_text(Json(it.key())).size() + 2;
    if (size > kRecordTextLimit || !add_text_size(it.value(), depth + 1, size)) return false;
  }
  size += 1 + static_cast<std::size_t>(depth) * kIndent + 1;  // the line end, the indent, the closer
  return size <= kRecordTextLimit;
}

// Refuses a record that the history must not take.
void check_record(const Json& record) {
  std::size_t size = 0;
  if (!add_text_size(record, 1, size))
    throw ValueError("upload record too large: its text would pass " + std::to_string(kRecordTextLimit) + " bytes");
}

// What reading the file found.
enum class Found {
  Records,     // an array, or no file (an empty one)
  Damaged,     // moved aside before the next record: no array in a file read whole, or no file of ours
  Unreadable,  // a regular file that could not be read just now; it stays, and nothing is written
};

struct Loaded {
  Json records = Json::array();
  Found found = Found::Records;
  int error = 0;  // errno, when Unreadable
};

// A history larger than the limit is no history of ours; it is never read.
Loaded read_history(const std::string& path, std::size_t limit, const FileCalls& calls) {
  const DataFileText file = read_data_file(path, limit, calls);
  switch (file.status) {
    case DataFileStatus::Ok:
      break;
    case DataFileStatus::Missing:
      return {};
    case DataFileStatus::NotRegular:
    case DataFileStatus::TooLarge:
      return Loaded{Json::array(), Found::Damaged};
    case DataFileStatus::Failed:
      return Loaded{Json::array(), Found::Unreadable, file.error};
  }
  if (file.text.empty()) return {};
  try {
    Json parsed = parse_json_limited(file.text, kFileDepthLimit);
    if (parsed.is_array()) return Loaded{std::move(parsed), Found::Records};
  } catch (const ValueError&) {
    // Only a text that is no JSON counts as damage; running out of memory
    // while parsing is a passing failure and leaves the file alone.
  }
  return Loaded{Json::array(), Found::Damaged};
}

// "20261217T025101.123456Z": UTC, sortable, free of characters that some
// file systems refuse.
std::string time_suffix(std::int64_t now_us) {
  const std::time_t secs = static_cast<std::time_t>(now_us / 1000000);
  std::tm tm{};
  ::gmtime_r(&secs, &tm);
  std::string out;
  const auto field = [&out](long value, size_t width) {
    std::string digits;
    append_int(digits, value);
    if (digits.size() < width) out.append(width - digits.size(), '0');
    out += digits;
  };
  field(tm.tm_year + 1900L, 4);
  field(tm.tm_mon + 1, 2);
  field(tm.tm_mday, 2);
  out += 'T';
  field(tm.tm_hour, 2);
  field(tm.tm_min, 2);
  field(tm.tm_sec, 2);
  out += '.';
  field(static_cast<long>(now_us % 1000000), 6);
  out += 'Z';
  return out;
}

// Moves a damaged history (a link or a special file itself, never what it
// leads to) aside without replacing an earlier one. Throws OsError when it
// cannot.
void move_aside(const std::string& path, std::int64_t now_us, const FileCalls& calls) {
  const std::string base = path + ".bad-" + time_suffix(now_us);
  for (int n = 0; n < kMaxAsideNames; ++n) {
    const std::string target = n == 0 ? base : base + "-" + std::to_string(n);
    try {
      move_without_replacing(path, target, calls);
      return;
    } catch (const OsError& e) {
      if (e.code() != EEXIST) throw OsError(e.code(), "cannot move the damaged history aside", target);
    }
  }
  throw OsError(EEXIST, "cannot move the damaged history aside", base);
}

// A history that is there but cannot be read for a passing reason.
[[noreturn]] void throw_unreadable(const std::string& path, const Loaded& loaded) {
  throw OsError(loaded.error, "cannot read the history", path);
}

// One line in the diagnostic log for what did not happen, and why: the page
// is told nothing (an upload counts whether its record arrives or not), so
// this line is how a supporter learns why records are missing.
void log_failure(std::string_view what, const std::exception& e) {
  diag("upload history: " + std::string(what) + ": " + log_piece(error_repr(e)));
}

}  // namespace

UploadHistory::UploadHistory(std::function<std::string()> data_folder, std::function<std::int64_t()> now_us,
                             FileCalls calls, HistoryLimits limits)
    : data_folder_(std::move(data_folder)), now_us_(std::move(now_us)), calls_(std::move(calls)), limits_(limits) {}

std::string UploadHistory::data_folder_default() { return data_dir(); }

std::int64_t UploadHistory::now_us_default() {
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

namespace {

// The folder is created here, so every operation makes it.
std::string history_path(const std::function<std::string()>& data_folder) {
  const std::string dir = data_folder();
  if (::mkdir(dir.c_str(), kDataFolderMode) != 0 && errno != EEXIST) throw OsError(errno, "", dir);
  return dir + "/" + HISTORY_FILE_NAME;
}

std::string lock_path(const std::string& history) { return history + ".lock"; }

enum class Appended { Written, Full };

// The record at the end of the history, under both locks. Throws when the
// history could not be read or, damaged, moved aside: nothing is written then.
Appended append_record(const std::string& path, const Json& record, std::int64_t now_us, const FileCalls& calls,
                       std::size_t limit) {
  Loaded loaded = read_history(path, limit, calls);
  // Never write over a history that could not be read: a passing read error
  // or a damaged file would otherwise lose every earlier record.
  if (loaded.found == Found::Unreadable) throw_unreadable(path, loaded);
  if (loaded.found == Found::Damaged) move_aside(path, now_us, calls);
  loaded.records.push_back(record);
  // The whole text exists before the file is touched, and it is on the disk
  // before it replaces the old file, so a power loss keeps one of the two.
  const std::string text = json_text_indented(loaded.records, kIndent);
  if (text.size() > limit) return Appended::Full;
  write_file_atomic(path, text, {.mode = kFileMode, .sync = true, .umask_narrows = true});
  // A process killed during its write left its temporary file; a history
  // rewritten whole at every record would leave one per killed write.
  remove_stale_temporary_files(path);
  return Appended::Written;
}

}  // namespace

Json UploadHistory::load_history() const {
  std::lock_guard<std::mutex> lock(history_lock);
  try {
    const std::string path = history_path(data_folder_);
    Loaded loaded = read_history(path, limits_.file_bytes, calls_);
    if (loaded.found == Found::Unreadable) throw_unreadable(path, loaded);
    return std::move(loaded.records);
  } catch (const std::exception& e) {
    // The page shows an empty history.
    log_failure("not read", e);
    return Json::array();
  }
}

void UploadHistory::record_upload(const Json& record) const {
  check_record(record);
  bool full = false;
  {
    std::lock_guard<std::mutex> lock(history_lock);
    try {
      const std::string path = history_path(data_folder_);
      const DataFileLock others = lock_between_processes(lock_path(path), limits_.lock_wait);
      full = append_record(path, record, now_us_(), calls_, limits_.file_bytes) == Appended::Full;
    } catch (const std::exception& e) {
      // The record is lost; the upload it narrates still counts.
      log_failure("a record was lost", e);
    }
  }
  if (full)
    throw ValueError("upload history full: the record would take its file past " + std::to_string(limits_.file_bytes) +
                     " bytes");
}

void UploadHistory::clear_history() const {
  std::lock_guard<std::mutex> lock(history_lock);
  try {
    const std::string path = history_path(data_folder_);
    const DataFileLock others = lock_between_processes(lock_path(path), limits_.lock_wait);
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) throw OsError(errno, "cannot remove the history", path);
  } catch (const std::exception& e) {
    log_failure("not cleared", e);
  }
}

}  // namespace tyndle
