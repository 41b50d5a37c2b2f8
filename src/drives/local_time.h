// Local wall-clock time as clip names and day logs use it: reading
// "%Y-%m-%d_%H-%M-%S" strictly, and turning a local date and time into epoch
// seconds with a fixed rule for the hours that clock changes repeat or skip.
// Follows TZ as the C library does (callers tzset() after changing it).
// Thread-safety: localtime_r only; safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace tyndle {

struct LocalDateTime {
  int year = 1970, month = 1, day = 1, hour = 0, minute = 0, second = 0;
  int microsecond = 0;
};

// Exactly "YYYY-MM-DD_HH-MM-SS" (19 characters, all digits where digits are
// due) forming a real calendar date and time of day (seconds 0..59).
std::optional<LocalDateTime> parse_clip_time(std::string_view text);

// Exactly "YYYY-MM-DD", a real calendar date.
std::optional<LocalDateTime> parse_date(std::string_view text);

// Epoch seconds of a local wall-clock time. A time that occurs twice reads as
// its first occurrence; one that a clock change skips reads with the offset
// in force before the change.
std::int64_t local_to_epoch(const LocalDateTime& t);

// The local date and time of epoch seconds plus microseconds. Throws
// ValueError when the C library cannot convert it.
LocalDateTime epoch_to_local(std::int64_t seconds, int microsecond = 0);

// Days since 1970-01-01 of a proleptic Gregorian date.
std::int64_t days_from_civil(int year, int month, int day);

}  // namespace tyndle
