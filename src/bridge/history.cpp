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

#include "shell/paths.h"
#include "util/atomic_file.h"
#include "util/data_file.h"
#include "util/errors.h"
#include "util/json_text.h"
#include "util/number_text.h"

namespace tyndle {

namespace {

// _LOCK: one for the process, whichever object asks.
std::mutex history_lock;

constexpr mode_t kDataFolderMode = 0700;
// Narrowed by the umask, as every other file of the data folder.
constexpr mode_t kFileMode = 0666;
constexpr int kIndent = 2;
// The file's array is one level above the records, which may nest as deep as
// the bridge lets them in.
constexpr int kFileDepthLimit = kJsonDepthLimit + 1;

// A history larger than this is no history of ours; it is never read.
constexpr std::size_t kHistoryLimit = std::size_t{256} << 20;

// What reading the file found.
enum class Found {
  Records,     // an array, or no file (an empty one)
  Damaged,     // moved aside before the next record: no array in a file read whole, or no file of ours
  Unreadable,  // a regular file that could not be read just now; it stays, and nothing is written
};

struct Loaded {
  Json records = Json::array();
  Found found = Found::Records;
};

Loaded read_history(const std::string& path, const FileCalls& calls) {
  const DataFileText file = read_data_file(path, kHistoryLimit, calls);
  switch (file.status) {
    case DataFileStatus::Ok:
      break;
    case DataFileStatus::Missing:
      return {};
    case DataFileStatus::NotRegular:
    case DataFileStatus::TooLarge:
      return Loaded{Json::array(), Found::Damaged};
    case DataFileStatus::Failed:
      return Loaded{Json::array(), Found::Unreadable};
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
// leads to) aside without replacing an earlier one; answers whether it moved.
bool move_aside(const std::string& path, std::int64_t now_us, const FileCalls& calls) {
  const std::string base = path + ".bad-" + time_suffix(now_us);
  for (int n = 0; n < 100; ++n) {
    const std::string target = n == 0 ? base : base + "-" + std::to_string(n);
    try {
      move_without_replacing(path, target, calls);
      return true;
    } catch (const OsError& e) {
      if (e.code() != EEXIST) return false;
    }
  }
  return false;
}

}  // namespace

UploadHistory::UploadHistory(std::function<std::string()> data_folder, std::function<std::int64_t()> now_us,
                             FileCalls calls)
    : data_folder_(std::move(data_folder)), now_us_(std::move(now_us)), calls_(std::move(calls)) {}

std::string UploadHistory::data_folder_default() { return data_dir(); }

std::int64_t UploadHistory::now_us_default() {
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

namespace {

// _history_path: the folder is created here, so every operation makes it.
std::string history_path(const std::function<std::string()>& data_folder) {
  const std::string dir = data_folder();
  if (::mkdir(dir.c_str(), kDataFolderMode) != 0 && errno != EEXIST) throw OsError(errno, "", dir);
  return dir + "/" + HISTORY_FILE_NAME;
}

}  // namespace

Json UploadHistory::load_history() const {
  std::lock_guard<std::mutex> lock(history_lock);
  try {
    return read_history(history_path(data_folder_), calls_).records;
  } catch (const std::exception&) {
    return Json::array();
  }
}

void UploadHistory::record_upload(const Json& record) const {
  std::lock_guard<std::mutex> lock(history_lock);
  try {
    const std::string path = history_path(data_folder_);
    Loaded loaded = read_history(path, calls_);
    // Never write over a history that could not be read: a passing read error
    // or a damaged file would otherwise lose every earlier record.
    if (loaded.found == Found::Unreadable) return;
    if (loaded.found == Found::Damaged && !move_aside(path, now_us_(), calls_)) return;
    loaded.records.push_back(record);
    // The whole text exists before the file is touched, and it is on the disk
    // before it replaces the old file, so a power loss keeps one of the two.
    const std::string text = json_text_indented(loaded.records, kIndent);
    write_file_atomic(path, text, {.mode = kFileMode, .sync = true, .umask_narrows = true});
    // A process killed during its write left its temporary file; a history
    // rewritten whole at every record would leave one per killed write.
    remove_stale_temporary_files(path);
  } catch (const std::exception&) {
    // The record is lost; the upload it narrates still counts.
  }
}

void UploadHistory::clear_history() const {
  std::lock_guard<std::mutex> lock(history_lock);
  try {
    ::unlink(history_path(data_folder_).c_str());
  } catch (const std::exception&) {
  }
}

}  // namespace tyndle
