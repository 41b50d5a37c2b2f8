#include "util/quoted_repr.h"

#include <glib.h>

#include <array>
#include <charconv>

namespace tyndle {

namespace {

// The plain space counts as printable, but every other space separator does not, so U+00A0 comes
// out as "\xa0".
bool printable(gunichar c) {
  if (c == ' ') return true;
  switch (g_unichar_type(c)) {
    case G_UNICODE_CONTROL:
    case G_UNICODE_FORMAT:
    case G_UNICODE_UNASSIGNED:
    case G_UNICODE_PRIVATE_USE:
    case G_UNICODE_SURROGATE:
    case G_UNICODE_LINE_SEPARATOR:
    case G_UNICODE_PARAGRAPH_SEPARATOR:
    case G_UNICODE_SPACE_SEPARATOR:
      return false;
    default:
      return true;
  }
}

void append_hex(std::string& out, const char* prefix, unsigned value, int width) {
  std::array<char, 16> buf{};
  auto [end, ec] = std::to_chars(buf.data(), buf.data() + buf.size(), value, 16);
  (void)ec;
  std::string digits(buf.data(), end);
  out += prefix;
  // The digits are zero-padded to the width, and to_chars writes base 16 in lower case, so 0x1b
  // with width 2 gives "1b" and 0x7 gives "07".
  for (int i = static_cast<int>(digits.size()); i < width; ++i) out += '0';
  out += digits;
}

}  // namespace

std::string quoted_repr(std::string_view text) {
  const bool has_single = text.find('\'') != std::string_view::npos;
  const bool has_double = text.find('"') != std::string_view::npos;
  // When the text holds both kinds of quote, single quotes are used and each single quote inside
  // is escaped.
  const char quote = (has_single && !has_double) ? '"' : '\'';

  std::string out;
  out.reserve(text.size() + 2);
  out += quote;
  const char* p = text.data();
  const char* end = text.data() + text.size();
  while (p < end) {
    const auto byte = static_cast<unsigned char>(*p);
    if (byte < 0x80) {
      const char c = *p++;
      // Only the chosen quote is escaped; the other kind appears plain.
      if (c == quote || c == '\\') {
        out += '\\';
        out += c;
      } else if (c == '\n') {
        out += "\\n";
      } else if (c == '\r') {
        out += "\\r";
      } else if (c == '\t') {
        out += "\\t";
      } else if (byte < 0x20 || byte == 0x7f) {
        // Example: ESC becomes "\x1b" and DEL becomes "\x7f".
        append_hex(out, "\\x", byte, 2);
      } else {
        out += c;
      }
      continue;
    }
    const gchar* next = g_utf8_find_next_char(p, end);
    if (next == nullptr) next = end;
    const gunichar c = g_utf8_get_char_validated(p, next - p);
    // A result of -1 means invalid and -2 means cut short. Only the lead byte is escaped, and
    // scanning resumes at the next byte, so each stray byte gets its own escape.
    if (c == static_cast<gunichar>(-1) || c == static_cast<gunichar>(-2)) {
      // A byte that is not part of valid UTF-8: shown as a byte escape.
      append_hex(out, "\\x", byte, 2);
      ++p;
      continue;
    }
    if (printable(c)) {
      out.append(p, next);
    } else if (c < 0x100) {
      append_hex(out, "\\x", c, 2);
    } else if (c < 0x10000) {
      append_hex(out, "\\u", c, 4);
    } else {
      append_hex(out, "\\U", c, 8);
    }
    p = next;
  }
  out += quote;
  return out;
}

}  // namespace tyndle
