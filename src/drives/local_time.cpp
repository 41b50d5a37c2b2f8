/*
 * Converts between epoch seconds and local calendar time, and parses the fixed clip-name and date
 * formats. Parsing checks separators by position, reads digit runs, then rejects impossible dates.
 * epoch_to_local goes through localtime_r. local_to_epoch inverts it by comparing the target's
 * wall_seconds with local_wall of candidate instants, both counted as UTC-style seconds built on
 * days_from_civil.
 */
#include "drives/local_time.h"

#include <time.h>

#include <algorithm>

#include "util/errors.h"

namespace tyndle {

namespace {

// No bounds check: callers have already fixed the string length, so every index read here exists.
bool digits(std::string_view s, size_t from, size_t count, int& out) {
  int v = 0;
  for (size_t i = from; i < from + count; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  out = v;
  return true;
}

int days_in_month(int y, int m) {
  static const int d[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // Gregorian rule: 2000 gives 29, 1900 gives 28.
  if (m == 2 && ((y % 4 == 0 && y % 100 != 0) || y % 400 == 0)) return 29;
  return d[m - 1];
}

bool valid_date(const LocalDateTime& t) {
  // The month range is tested before days_in_month, which indexes d[m - 1] and needs 1..12.
  return t.year >= 1 && t.month >= 1 && t.month <= 12 && t.day >= 1 && t.day <= days_in_month(t.year, t.month);
}

std::int64_t wall_seconds(const LocalDateTime& t) {
  return days_from_civil(t.year, t.month, t.day) * 86400 + t.hour * 3600 + t.minute * 60 + t.second;
}

// The local wall-clock reading of epoch seconds `u`, itself counted as if it
// were UTC seconds.
std::int64_t local_wall(std::int64_t u) {
  const LocalDateTime t = epoch_to_local(u);
  return wall_seconds(t);
}

}  // namespace

std::int64_t days_from_civil(int y, int m, int d) {
  // Counts years from March, so a leap day falls at the end of the shifted year.
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  // Day of the year counted from March 1; January maps to month 10, giving (153*10+2)/5 = 306.
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + static_cast<unsigned>(d) - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // Trace for 1970-01-01: y=1969, era=4, yoe=369, doe=135080, and 4*146097+135080-719468 = 0.
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

std::optional<LocalDateTime> parse_clip_time(std::string_view s) {
  if (s.size() != 19) return std::nullopt;
  if (s[4] != '-' || s[7] != '-' || s[10] != '_' || s[13] != '-' || s[16] != '-') return std::nullopt;
  LocalDateTime t;
  if (!digits(s, 0, 4, t.year) || !digits(s, 5, 2, t.month) || !digits(s, 8, 2, t.day) || !digits(s, 11, 2, t.hour) ||
      !digits(s, 14, 2, t.minute) || !digits(s, 17, 2, t.second))
    return std::nullopt;
  if (!valid_date(t) || t.hour > 23 || t.minute > 59 || t.second > 59) return std::nullopt;
  return t;
}

std::optional<LocalDateTime> parse_date(std::string_view s) {
  if (s.size() != 10 || s[4] != '-' || s[7] != '-') return std::nullopt;
  LocalDateTime t;
  if (!digits(s, 0, 4, t.year) || !digits(s, 5, 2, t.month) || !digits(s, 8, 2, t.day)) return std::nullopt;
  if (!valid_date(t)) return std::nullopt;
  return t;
}

LocalDateTime epoch_to_local(std::int64_t seconds, int microsecond) {
  const time_t tt = static_cast<time_t>(seconds);
  struct tm tm {};
  if (::localtime_r(&tt, &tm) == nullptr) throw ValueError("timestamp out of range for platform localtime()");
  LocalDateTime t;
  t.year = tm.tm_year + 1900;
  t.month = tm.tm_mon + 1;
  t.day = tm.tm_mday;
  t.hour = tm.tm_hour;
  t.minute = tm.tm_min;
  // A leap second reads as 60 in tm_sec and is clamped so the result stays within 0..59.
  t.second = std::min(tm.tm_sec, 59);
  t.microsecond = microsecond;
  return t;
}

std::int64_t local_to_epoch(const LocalDateTime& t) {
  // Solve local_wall(u) == w for u. Two offsets are tried, the one in force
  // at a first guess and the one a day earlier; the earlier solution wins
  // when both fit (a repeated hour), and in a skipped hour the offset before
  // the change is used.
  constexpr std::int64_t kFold = 24 * 3600;
  const std::int64_t w = wall_seconds(t);
  // Offset at the first guess: the local reading of w minus w itself.
  const std::int64_t a = local_wall(w) - w;
  const std::int64_t u1 = w - a;
  const std::int64_t t1 = local_wall(u1);
  std::int64_t b;
  if (t1 == w) {
    const std::int64_t u2 = u1 - kFold;
    b = local_wall(u2) - u2;
    if (a == b) return u1;
  } else {
    b = t1 - u1;
  }
  const std::int64_t u2 = w - b;
  const std::int64_t t2 = local_wall(u2);
  if (t2 == w) return u2;
  if (t1 == w) return u1;
  return std::max(u1, u2);
}

}  // namespace tyndle
