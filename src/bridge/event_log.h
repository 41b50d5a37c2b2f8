// The event log: an append-only file, "event_log.jsonl" in the data folder,
// of the events the page narrates, one JSON object per line. Nothing reads it
// back. Each line starts with "at", the local time of recording with its UTC
// offset ("2026-03-05T14:07:09.120400+01:00"; no fraction when the
// microseconds are zero; UTC as "+00:00"), followed by the event's members.
//
// Recording never fails and reports nothing: an entry that cannot be written
// is lost, and so is one whose file is a link, a FIFO or another special file
// (nothing is followed, created or replaced there). A file with more than one
// link is never written through: a fresh 0600 file takes its place by rename,
// and a line in the diagnostic log says so. A line always starts on a line of
// its own, also after an earlier write was cut short. Thread-safety:
// no lock; each record is one write to a file opened for appending, so lines
// of concurrent records land whole.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "util/json.h"

namespace tyndle {

inline constexpr const char* EVENT_LOG_NAME = "event_log.jsonl";

// The time stamp of a moment (microseconds since the epoch) in local time
// as TZ gives it. Throws ValueError when the C library cannot convert it.
std::string event_time_text(std::int64_t epoch_us);

class EventLog {
 public:
  // `path`: the log file; fixed for the object's life.
  explicit EventLog(std::string path, std::function<std::int64_t()> now_us = now_us_default);

  // <data folder>/event_log.jsonl. Throws when the home folder is unknown.
  static std::string default_path();
  static std::int64_t now_us_default();

  // Creates the log's folder and its missing parents, then appends the line
  // for `event`. An event that is not an object writes nothing. An event's
  // own "at" takes the time stamp's value and keeps the first place.
  void record(const Json& event) const noexcept;

 private:
  std::string path_;
  std::function<std::int64_t()> now_us_;
};

}  // namespace tyndle
