// Small helpers that every layer shares: ASCII letter case and hex digits,
// a folder joined with a name, a whole buffer written to a descriptor.
//
// The case and digit helpers look at ASCII only and never at the locale: the
// C library's tolower maps bytes above 127 in a single-byte locale, which
// would change a file extension, a header name or an escape.
//
// Thread-safety: no state; any thread may call these at once.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tyndle {

// 'A' to 'Z' as 'a' to 'z'; every other byte as it is.
constexpr char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// 'a' to 'z' as 'A' to 'Z'; every other byte as it is.
constexpr char ascii_upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

// The text with ascii_lower (ascii_upper) applied to every byte.
std::string ascii_lower(std::string_view text);
std::string ascii_upper(std::string_view text);

// Whether the two texts are the same but for the case of ASCII letters.
constexpr bool ascii_caseless_equal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  return true;
}

// The value of one hex digit, either case ('7' -> 7, 'b' and 'B' -> 11);
// -1 for any other byte.
constexpr int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// `folder` and `name` joined by one "/": none is added after a folder that
// ends in one (the root "/" included), and an empty folder gives `name`.
std::string join_path(std::string_view folder, std::string_view name);

// Writes every byte of `bytes` to `fd`, writing again after a signal or a
// short write. True when all of it went; false with errno set when a write
// fails (EIO for a write that takes nothing). What went before the failure
// stays written.
bool write_all(int fd, std::string_view bytes);

// The same over a connected socket with send(MSG_NOSIGNAL), so that a peer
// that has gone away is an EPIPE, never a signal.
bool send_all(int fd, std::string_view bytes);

}  // namespace tyndle
