#include "bridge/event_log.h"

#include <chrono>
#include <cstdlib>
#include <ctime>

#include "shell/diag_log.h"
#include "shell/paths.h"
#include "util/atomic_file.h"
#include "util/data_file.h"
#include "util/errors.h"
#include "util/json_text.h"
#include "util/number_text.h"

namespace tyndle {

namespace {

constexpr mode_t kFolderMode = 0700;
constexpr mode_t kFileMode = 0644;

void append_padded(std::string& out, long value, int width) {
  std::string digits;
  append_int(digits, value);
  if (static_cast<int>(digits.size()) < width) out.append(static_cast<size_t>(width) - digits.size(), '0');
  out += digits;
}

std::string parent_of(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

std::string event_time_text(std::int64_t epoch_us) {
  std::int64_t secs = epoch_us / 1000000;
  long micros = static_cast<long>(epoch_us % 1000000);
  if (micros < 0) {
    micros += 1000000;
    --secs;
  }
  const std::time_t t = static_cast<std::time_t>(secs);
  std::tm tm{};
  if (::localtime_r(&t, &tm) == nullptr) throw ValueError("time out of range");
  std::string out;
  append_padded(out, tm.tm_year + 1900L, 4);
  out += '-';
  append_padded(out, tm.tm_mon + 1, 2);
  out += '-';
  append_padded(out, tm.tm_mday, 2);
  out += 'T';
  append_padded(out, tm.tm_hour, 2);
  out += ':';
  append_padded(out, tm.tm_min, 2);
  out += ':';
  append_padded(out, tm.tm_sec, 2);
  if (micros != 0) {
    out += '.';
    append_padded(out, micros, 6);
  }
  const long offset = tm.tm_gmtoff;
  out += offset < 0 ? '-' : '+';
  const long abs_offset = std::labs(offset);
  append_padded(out, abs_offset / 3600, 2);
  out += ':';
  append_padded(out, abs_offset / 60 % 60, 2);
  // An offset with seconds (only some TZ rules give one) keeps them rather
  // than naming a different moment.
  if (abs_offset % 60 != 0) {
    out += ':';
    append_padded(out, abs_offset % 60, 2);
  }
  return out;
}

EventLog::EventLog(std::string path, std::function<std::int64_t()> now_us)
    : path_(std::move(path)), now_us_(std::move(now_us)) {}

std::string EventLog::default_path() { return data_dir() + "/" + EVENT_LOG_NAME; }

std::int64_t EventLog::now_us_default() {
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

void EventLog::record(const Json& event) const noexcept {
  try {
    make_dirs(parent_of(path_), kFolderMode);
    if (!event.is_object()) return;
    Json entry = Json::object();
    entry["at"] = event_time_text(now_us_());
    for (auto it = event.begin(); it != event.end(); ++it) entry[it.key()] = it.value();
    std::string line = json_text(entry);
    line += '\n';
    // One write, never through a link or into a FIFO, and never continuing a
    // line that an earlier short write left without its end. A file with
    // another name elsewhere is left to that name: the log goes on in a
    // fresh one.
    const AppendResult result = append_data_file(path_, line, {.create_mode = kFileMode, .fresh_if_linked = true});
    if (result.replaced_linked)
      diag(std::string(EVENT_LOG_NAME) +
           " had more than one link: a fresh file took its place, the other names keep the old");
  } catch (...) {
    // The flow the event narrates goes on without it.
  }
}

}  // namespace tyndle
