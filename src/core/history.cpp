#include "core/history.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <optional>

#include "core/paths.h"
#include "core/storage/number_text.h"
#include "util/atomic_file.h"
#include "util/errors.h"
#include "util/json_text.h"

namespace tyndle::core {

namespace {

// _LOCK: one for the process, whichever object asks.
std::mutex history_lock;

constexpr mode_t kDataFolderMode = 0700;
constexpr int kIndent = 2;
// The file's array is one level above the records, which may nest as deep as
// the bridge lets them in.
constexpr int kFileDepthLimit = kJsonDepthLimit + 1;

// What reading the file found.
struct Loaded {
  Json records = Json::array();
  bool damaged = false;  // there is a file, but no array could be read from it
};

Loaded read_history(const std::string& path) {
  std::string text;
  try {
    text = read_file(path);
  } catch (const OsError& e) {
    return Loaded{Json::array(), e.code() != ENOENT};
  }
  if (text.empty()) return {};
  try {
    Json parsed = parse_json_limited(text, kFileDepthLimit);
    if (parsed.is_array()) return Loaded{std::move(parsed), false};
  } catch (const ValueError&) {
  }
  return Loaded{Json::array(), true};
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
    storage::append_int(digits, value);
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

// Moves a damaged history aside without replacing an earlier one; answers
// whether it moved.
bool move_aside(const std::string& path, std::int64_t now_us) {
  const std::string base = path + ".bad-" + time_suffix(now_us);
  for (int n = 0; n < 100; ++n) {
    const std::string target = n == 0 ? base : base + "-" + std::to_string(n);
    if (::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) return true;
    if (errno != EEXIST) return false;
  }
  return false;
}

}  // namespace

UploadHistory::UploadHistory(std::function<std::string()> data_folder, std::function<std::int64_t()> now_us)
    : data_folder_(std::move(data_folder)), now_us_(std::move(now_us)) {}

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
    return read_history(history_path(data_folder_)).records;
  } catch (const std::exception&) {
    return Json::array();
  }
}

void UploadHistory::record_upload(const Json& record) const {
  std::lock_guard<std::mutex> lock(history_lock);
  try {
    const std::string path = history_path(data_folder_);
    Loaded loaded = read_history(path);
    // Never write over a history that could not be read: a passing read error
    // or a damaged file would otherwise lose every earlier record.
    if (loaded.damaged && !move_aside(path, now_us_())) return;
    loaded.records.push_back(record);
    // The whole text exists before the file is touched, and it is on the disk
    // before it replaces the old file, so a power loss keeps one of the two.
    const std::string text = util::json_text_indented(loaded.records, kIndent);
    write_file_atomic(path, text, {.sync = true});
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

}  // namespace tyndle::core
