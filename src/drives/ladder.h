// The eligibility ladder of one recording minute: the limits, read once from
// the page's thresholds into typed values, the comparisons made as the
// page's own rules make them (booleans are 0 and 1, integers exact, a value
// that is no number fails with TypeError once compared), and the verdict of
// the minute's GPS telemetry.
//
// Thread-safety: no state; any thread may call these at once.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "metadata/sei.h"
#include "util/json.h"

namespace tyndle {

inline constexpr int MIN_SEI_ROWS_PER_MINUTE = 100;
inline constexpr int MIN_SPEED_KMH = 5;
inline constexpr int MAX_SPEED_KMH = 65;
inline constexpr int NIGHT_START_TIME = 22;
inline constexpr int NIGHT_END_TIME = 5;

// Python's name of a page value's type ("NoneType", "bool", "int", "float",
// "str", "list" or "dict"), as the page's errors name them.
const char* py_type_name(const Json& v);

// A value of the ladder as Python compares it. A value that is no number
// keeps only its type name, for the error that comparing it raises.
struct Number {
  const char* type_name = "int";  // Python's name of the value's type
  bool is_number = true;
  bool integral = true;  // `i` holds the value exactly; else `d` holds it
  std::int64_t i = 0;
  double d = 0;

  static constexpr Number of(std::int64_t v) { return {"int", true, true, v, 0}; }
  static constexpr Number of(double v) { return {"float", true, false, 0, v}; }
  // A page value: booleans are the integers 0 and 1; anything but a boolean
  // or a number is no number.
  static Number of(const Json& v);

  double as_double() const { return integral ? static_cast<double>(i) : d; }
};

enum class Compare { AtLeast, Below, AtMost };  // >=, <, <=

// a <op> b. Throws TypeError "'<op>' not supported between instances of
// '<type of a>' and '<type of b>'" when either is no number.
bool compare(const Number& a, Compare op, const Number& b);

struct Limits {
  Number min_speed = Number::of(std::int64_t{MIN_SPEED_KMH});
  Number max_speed = Number::of(std::int64_t{MAX_SPEED_KMH});
  Number night_start = Number::of(std::int64_t{NIGHT_START_TIME});
  Number night_end = Number::of(std::int64_t{NIGHT_END_TIME});
  Number min_rows = Number::of(std::int64_t{MIN_SEI_ROWS_PER_MINUTE});
};

// `thresholds` null: the constants; an object: each of its five keys that is
// present replaces its constant as sent, null and text included (such a
// limit fails only when the ladder compares it). Throws TypeError for any
// other value.
Limits read_limits(const Json& thresholds);

// int() of code points 11 and 12 of a minute stem, blanks and a sign
// allowed. Throws ValueError "invalid literal for int() with base 10: '<text>'".
int parse_hour(const std::string& stem);

struct Verdict {
  std::string minute;
  bool eligible = false;
  std::int64_t row_count = 0;
  std::vector<double> samples_kmh;
  double avg_speed_kmh = 0;  // rounded half to even, two decimals; 0 without samples
  int hour = 0;
};

// The ladder for the minute `stem` whose GPS source clip carries `gps`:
// enough rows, not at night, an average speed within the limits. Throws
// ValueError when the stem has no hour, then TypeError for the first limit
// that the ladder compares and that is no number; the rungs after a failed
// one are not compared.
Verdict judge_minute(const std::string& stem, std::span<const SeiMetadata> gps, const Limits& limits);

}  // namespace tyndle
