/*
 * Judges one recording minute the way the page's Python rules would. Number::of turns page JSON
 * into a typed value, compare applies the operator exactly for two integers and in doubles
 * otherwise, raising TypeError in Python's wording for anything else, and read_limits fills Limits
 * from the thresholds. judge_minute derives the row count, average speed and hour, then runs the
 * rungs in a fixed order, each comparison made only while the rungs before it hold, so a bad later
 * limit raises only when reached.
 */
#include "drives/ladder.h"

#include <algorithm>
#include <cctype>
#include <climits>

#include "drives/drives.h"
#include "util/errors.h"
#include "util/quoted_repr.h"

namespace tyndle {

namespace {

// Every value other than AtLeast and Below reads as AtMost.
const char* operator_text(Compare op) {
  switch (op) {
    case Compare::AtLeast:
      return ">=";
    case Compare::Below:
      return "<";
    default:
      return "<=";
  }
}

template <typename T>
bool holds(T x, Compare op, T y) {
  switch (op) {
    case Compare::AtLeast:
      return x >= y;
    case Compare::Below:
      return x < y;
    default:
      return x <= y;
  }
}

// Code points [from, to) of UTF-8 text (bytes for text that is not UTF-8).
std::string code_point_slice(const std::string& s, size_t from, size_t to) {
  // starts holds the byte offset of each byte that is not a UTF-8 continuation byte, plus the end;
  // indexes clamp as in Python slicing, so "ab" sliced 11..13 is empty.
  std::vector<size_t> starts;
  for (size_t i = 0; i < s.size(); ++i)
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) starts.push_back(i);
  starts.push_back(s.size());
  const size_t n = starts.size() - 1;
  from = std::min(from, n);
  to = std::min(to, n);
  if (from >= to) return {};
  return s.substr(starts[from], starts[to] - starts[from]);
}

}  // namespace

const char* py_type_name(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null:
      return "NoneType";
    case Json::value_t::boolean:
      return "bool";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
      return "int";
    case Json::value_t::number_float:
      return "float";
    case Json::value_t::string:
      return "str";
    case Json::value_t::array:
      return "list";
    default:
      // Objects, and any other JSON kind, fall to this default.
      return "dict";
  }
}

Number Number::of(const Json& v) {
  Number n;
  n.type_name = py_type_name(v);
  if (v.is_boolean()) {
    n.i = v.get<bool>() ? 1 : 0;
  } else if (v.is_number_unsigned()) {
    // Asked before is_number_integer, which is true for unsigned values as
    // well: read as an int64, one past INT64_MAX would wrap to a negative.
    const auto u = v.get<std::uint64_t>();
    if (u <= static_cast<std::uint64_t>(INT64_MAX)) {
      n.i = static_cast<std::int64_t>(u);
    } else {
      // Above INT64_MAX the value becomes a double and loses exactness: 2^63 compares as
      // 9.223372036854775808e18.
      n.integral = false;
      n.d = static_cast<double>(u);
    }
  } else if (v.is_number_integer()) {
    n.i = v.get<std::int64_t>();
  } else if (v.is_number_float()) {
    n.integral = false;
    n.d = v.get<double>();
  } else {
    n.is_number = false;
  }
  return n;
}

bool compare(const Number& a, Compare op, const Number& b) {
  // Types are checked first, so the error names both operands even when only one is not a number.
  if (!a.is_number || !b.is_number)
    throw TypeError(std::string("'") + operator_text(op) + "' not supported between instances of '" + a.type_name +
                    "' and '" + b.type_name + "'");
  // Two integers compare exactly as int64, even past 2^53 where doubles would merge neighbours;
  // any float side sends both through as_double.
  if (a.integral && b.integral) return holds(a.i, op, b.i);
  return holds(a.as_double(), op, b.as_double());
}

Limits read_limits(const Json& thresholds) {
  Limits l;
  if (thresholds.is_null()) return l;
  if (!thresholds.is_object())
    throw TypeError(std::string("thresholds must be an object, not ") + py_type_name(thresholds));
  // A missing key keeps the constant; a present key replaces it whatever its value, null included,
  // and only the comparison can fail on it.
  auto take = [&](const char* key, Number& slot) {
    const auto it = thresholds.find(key);
    if (it != thresholds.end()) slot = Number::of(*it);
  };
  take("min_speed_kmh", l.min_speed);
  take("max_speed_kmh", l.max_speed);
  take("night_start_time", l.night_start);
  take("night_end_time", l.night_end);
  take("min_sei_rows_per_minute", l.min_rows);
  return l;
}

int parse_hour(const std::string& stem) {
  // Code points 11 and 12 are the hour digits after the "YYYY-MM-DD_" date part; a short stem
  // yields empty text and so the ValueError.
  const std::string text = code_point_slice(stem, 11, 13);
  size_t b = 0, e = text.size();
  while (b < e && std::isspace(static_cast<unsigned char>(text[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(text[e - 1]))) --e;
  bool neg = false;
  // Like int(), surrounding blanks and one sign are accepted: " 7" gives 7, "-3" gives -3, "+"
  // alone throws.
  if (b < e && (text[b] == '+' || text[b] == '-')) neg = text[b++] == '-';
  if (b == e) throw ValueError("invalid literal for int() with base 10: " + quoted_repr(text));
  int v = 0;
  for (size_t i = b; i < e; ++i) {
    if (text[i] < '0' || text[i] > '9')
      throw ValueError("invalid literal for int() with base 10: " + quoted_repr(text));
    v = v * 10 + (text[i] - '0');
  }
  return neg ? -v : v;
}

Verdict judge_minute(const std::string& stem, std::span<const SeiMetadata> gps, const Limits& limits) {
  Verdict v;
  v.minute = stem;
  v.row_count = static_cast<std::int64_t>(gps.size());
  v.samples_kmh = speed_samples_kmh(gps);
  double sum = 0;
  for (double s : v.samples_kmh) sum += s;
  // Rounded half to even at two places: samples 10, 20 and 35 average 21.666... and give 21.67; no
  // samples give 0.
  v.avg_speed_kmh = v.samples_kmh.empty() ? 0.0 : round_half_even(sum / static_cast<double>(v.samples_kmh.size()), 2);
  v.hour = parse_hour(stem);

  const Number hour = Number::of(std::int64_t{v.hour});
  const Number rows = Number::of(v.row_count);
  const Number avg = Number::of(v.avg_speed_kmh);
  // Night when hour >= start or hour < end, so with 22 and 5 both 23 and 3 are night and 12 is
  // day; the end limit is compared only for hours before the start.
  bool night = compare(hour, Compare::AtLeast, limits.night_start);
  if (!night) night = compare(hour, Compare::Below, limits.night_end);
  // Both speed bounds are inclusive: with the defaults an average of 65.0 passes and 65.01 does
  // not.
  bool eligible = compare(rows, Compare::AtLeast, limits.min_rows);
  if (eligible) eligible = !night;
  if (eligible) eligible = compare(limits.min_speed, Compare::AtMost, avg);
  if (eligible) eligible = compare(avg, Compare::AtMost, limits.max_speed);
  v.eligible = eligible;
  return v;
}

}  // namespace tyndle
