/*
 * Writes a Json value as ASCII JSON text. Both public entry points go into append_value, which
 * recurses through arrays and objects with a depth count and hands every other value to
 * append_scalar. Strings are decoded with the shared UTF-8 length table and written again with
 * escapes. All output builds up in one local string that is passed by reference, so a throw
 * part-way through returns nothing to the caller.
 */
#include "util/json_text.h"

#include <cmath>
#include <cstdint>

#include "util/errors.h"
#include "util/number_text.h"
#include "util/utf8.h"

namespace tyndle {

namespace {

constexpr char kHex[] = "0123456789abcdef";

void append_u_escape(std::string& out, std::uint32_t unit) {
  out += "\\u";
  for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(unit >> shift) & 0xF];
}

// Decodes one UTF-8 sequence at text[i]; answers its length, or 0 when the
// bytes there are not a well-formed sequence (overlong forms, surrogates and
// values past U+10FFFF included).
std::size_t decode_utf8(const std::string& text, std::size_t i, std::uint32_t& cp) {
  const std::size_t length = utf8_sequence_length(text, i);
  if (length == 0) return 0;
  // The lead byte keeps 7, 5, 4 or 3 bits of the value; each later byte 6.
  static constexpr unsigned char kLeadBits[] = {0, 0x7F, 0x1F, 0x0F, 0x07};
  // Example: bytes C3 A9 have length 2, so cp starts as 0xC3 & 0x1F = 0x03, then (0x03 << 6) |
  // (0xA9 & 0x3F) = 0xC0 | 0x29 = 0xE9.
  cp = static_cast<unsigned char>(text[i]) & kLeadBits[length];
  for (std::size_t k = 1; k < length; ++k) cp = (cp << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
  return length;
}

void append_string(std::string& out, const std::string& text) {
  out += '"';
  for (std::size_t i = 0; i < text.size();) {
    std::uint32_t cp = 0;
    const std::size_t length = decode_utf8(text, i, cp);
    // The shared table has already rejected surrogates and values past U+10FFFF, so any cp
    // reaching the switch is a Unicode scalar value.
    if (length == 0) throw ValueError("text is not valid UTF-8");
    i += length;
    switch (cp) {
      case '"':
        out += "\\\"";
        continue;
      case '\\':
        out += "\\\\";
        continue;
      case '\b':
        out += "\\b";
        continue;
      case '\f':
        out += "\\f";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case '\r':
        out += "\\r";
        continue;
      case '\t':
        out += "\\t";
        continue;
      default:
        break;
    }
    if (cp >= 0x20 && cp < 0x7F) {
      out += static_cast<char>(cp);
    } else if (cp < 0x10000) {
      append_u_escape(out, cp);
    } else {
      const std::uint32_t v = cp - 0x10000;
      append_u_escape(out, 0xD800 + (v >> 10));
      append_u_escape(out, 0xDC00 + (v & 0x3FF));
    }
  }
  out += '"';
}

void append_float(std::string& out, double value) {
  // These are written as bare words, not as quoted strings.
  if (std::isnan(value)) {
    out += "NaN";
  } else if (std::isinf(value)) {
    out += value < 0 ? "-Infinity" : "Infinity";
  } else {
    append_shortest(out, value);
  }
}

void append_scalar(std::string& out, const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
      out += "null";
      break;
    case Json::value_t::boolean:
      out += value.get<bool>() ? "true" : "false";
      break;
    case Json::value_t::string:
      append_string(out, value.get_ref<const std::string&>());
      break;
    case Json::value_t::number_integer:
      append_int(out, value.get<std::int64_t>());
      break;
    case Json::value_t::number_unsigned:
      append_uint(out, value.get<std::uint64_t>());
      break;
    case Json::value_t::number_float:
      append_float(out, value.get<double>());
      break;
    case Json::value_t::binary:
      // Binary is written only when it holds a big integer; its digit text is appended as it
      // stands, without quotes or escapes.
      if (!is_big_integer(value)) throw ValueError("cannot write a JSON value of type binary");
      out += big_integer_text(value);
      break;
    default:
      throw ValueError(std::string("cannot write a JSON value of type ") + value.type_name());
  }
}

// indent < 0: the one-line form.
void append_value(std::string& out, const Json& value, int indent, int depth) {
  if (!value.is_array() && !value.is_object()) {
    append_scalar(out, value);
    return;
  }
  // Only containers count toward the depth. The root is at depth 0, so 1000 nested containers pass
  // and the 1001st throws; a scalar inside the deepest container is still written.
  if (depth >= kJsonTextMaxDepth) throw ValueError("JSON value nested too deeply");
  const bool object = value.is_object();
  // Empty containers stay on one line, even in the indented form.
  if (value.empty()) {
    out += object ? "{}" : "[]";
    return;
  }
  const auto new_line = [&](int level) {
    out += '\n';
    out.append(static_cast<std::size_t>(level) * static_cast<std::size_t>(indent), ' ');
  };
  out += object ? '{' : '[';
  bool first = true;
  for (auto it = value.begin(); it != value.end(); ++it) {
    // The one-line form separates items with ", ". The indented form ends the line with "," and
    // lets new_line start the next item.
    if (!first) out += indent < 0 ? ", " : ",";
    first = false;
    // Items sit one level deeper than their bracket: with indent 2, the items of the root get 2
    // blanks and their own children get 4.
    if (indent >= 0) new_line(depth + 1);
    if (object) {
      append_string(out, it.key());
      out += ": ";
    }
    append_value(out, it.value(), indent, depth + 1);
  }
  // The closing bracket goes on its own line at the opener's level.
  if (indent >= 0) new_line(depth);
  out += object ? '}' : ']';
}

}  // namespace

std::string json_text(const Json& value) {
  std::string out;
  // A negative indent selects the one-line form.
  append_value(out, value, -1, 0);
  return out;
}

std::string json_text_indented(const Json& value, int indent) {
  std::string out;
  // A negative indent is raised to 0, which keeps the line breaks with no blanks rather than
  // switching to the one-line form.
  append_value(out, value, indent < 0 ? 0 : indent, 0);
  return out;
}

}  // namespace tyndle
