/*
 * Formats doubles and integers as text with std::to_chars, so the output never depends on the
 * locale. Every double formatter first calls append_non_finite, which writes nan or inf and tells
 * the caller to stop. append_shortest takes to_chars' shortest scientific digits and lays them out
 * again as positional or exponent text. round2 rounds by writing fixed text with two decimals and
 * reading it back.
 */
#include "util/number_text.h"

#include <charconv>
#include <cmath>
#include <system_error>

namespace tyndle {

namespace {

// Large enough for any double in fixed notation with two decimals.
constexpr std::size_t kBuf = 400;

// Returns true when it has written something, and the caller then returns at once.
bool append_non_finite(std::string& out, double value) {
  if (std::isnan(value)) {
    out += "nan";
    return true;
  }
  if (std::isinf(value)) {
    out += value < 0 ? "-inf" : "inf";
    return true;
  }
  return false;
}

}  // namespace

void append_g16(std::string& out, double value) {
  if (append_non_finite(out, value)) return;
  char buf[kBuf];
  const auto res = std::to_chars(buf, buf + kBuf, value, std::chars_format::general, 16);
  out.append(buf, res.ptr);
}

void append_f2(std::string& out, double value) {
  if (append_non_finite(out, value)) return;
  char buf[kBuf];
  const auto res = std::to_chars(buf, buf + kBuf, value, std::chars_format::fixed, 2);
  out.append(buf, res.ptr);
}

void append_shortest(std::string& out, double value) {
  if (append_non_finite(out, value)) return;
  // Shortest digits in scientific form ("d.ddde±XX"), then laid out anew.
  char buf[64];
  // Scientific form without a precision gives the shortest digits that read back to the same
  // double, e.g. "3.7e+01".
  const auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  const std::string_view text(buf, static_cast<std::size_t>(res.ptr - buf));
  const std::size_t e = text.find('e');
  std::string_view mantissa = text.substr(0, e);
  int exponent = 0;
  // The '+' is skipped because from_chars does not accept a leading plus; a minus and leading
  // zeros, as in "-05", parse as -5.
  std::from_chars(text.data() + e + 1 + (text[e + 1] == '+' ? 1 : 0), text.data() + text.size(), exponent);
  const bool negative = !mantissa.empty() && mantissa[0] == '-';
  if (negative) mantissa.remove_prefix(1);
  std::string digits;
  for (const char c : mantissa)
    if (c != '.') digits += c;

  if (negative) out += '-';
  // Example: 37.0 gives digits "37" and exponent 1, so point is 2, equal to the digit count, and
  // the output is "37.0". 0.00015 gives exponent -4 and point -3, so the output is "0.00015". 0.0
  // comes out as "0.0".
  if (exponent >= -4 && exponent < 16) {
    const int point = exponent + 1;  // digits before the decimal point
    if (point <= 0) {
      out += "0.";
      out.append(static_cast<std::size_t>(-point), '0');
      out += digits;
    } else if (static_cast<std::size_t>(point) >= digits.size()) {
      out += digits;
      out.append(static_cast<std::size_t>(point) - digits.size(), '0');
      out += ".0";
    } else {
      // Example: 13.42 gives digits "1342" and point 2, which splits into "13" "." "42".
      out.append(digits, 0, static_cast<std::size_t>(point));
      out += '.';
      out.append(digits, static_cast<std::size_t>(point));
    }
    return;
  }
  out += digits[0];
  if (digits.size() > 1) {
    out += '.';
    out.append(digits, 1);
  }
  out += 'e';
  out += exponent < 0 ? '-' : '+';
  const int magnitude = exponent < 0 ? -exponent : exponent;
  // The exponent always has at least two digits: 1e-05 comes out as "1e-05" and 1e+16 as "1e+16".
  if (magnitude < 10) out += '0';
  append_int(out, magnitude);
}

void append_int(std::string& out, std::int64_t value) {
  char buf[24];
  const auto res = std::to_chars(buf, buf + sizeof buf, value);
  out.append(buf, res.ptr);
}

void append_uint(std::string& out, std::uint64_t value) {
  char buf[24];
  const auto res = std::to_chars(buf, buf + sizeof buf, value);
  out.append(buf, res.ptr);
}

double round2(double value) {
  if (!std::isfinite(value)) return value;
  // The fixed-point text is the exact value rounded half to even; reading
  // it back gives the nearest double to that decimal.
  char buf[kBuf];
  const auto res = std::to_chars(buf, buf + kBuf, value, std::chars_format::fixed, 2);
  double out = 0;
  std::from_chars(buf, res.ptr, out);
  return out;
}

}  // namespace tyndle
