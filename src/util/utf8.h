// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF, no
// cut sequence. The one table of which bytes may start a sequence and what
// may follow them; every reader of UTF-8 in the program takes it from here.
// Pure functions; any thread.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

namespace tyndle {

// What a well-formed sequence that starts with `b` looks like: its length in
// bytes and the range its second byte must fall in (the first byte alone
// cannot rule out overlong forms, surrogates or values past U+10FFFF; its
// second byte can). Every later byte is 0x80 to 0xBF. Length 1 for ASCII, 0
// for a byte that starts no sequence (a continuation byte, C0, C1, F5 to FF).
struct Utf8Lead {
  std::size_t length = 0;
  unsigned char second_lo = 0, second_hi = 0;
};

constexpr Utf8Lead utf8_lead(unsigned char b) {
  if (b < 0x80) return {1, 0, 0};
  if (b >= 0xC2 && b <= 0xDF) return {2, 0x80, 0xBF};
  if (b == 0xE0) return {3, 0xA0, 0xBF};
  if (b == 0xED) return {3, 0x80, 0x9F};  // no surrogates
  if (b >= 0xE1 && b <= 0xEF) return {3, 0x80, 0xBF};
  if (b == 0xF0) return {4, 0x90, 0xBF};
  if (b == 0xF4) return {4, 0x80, 0x8F};  // nothing past U+10FFFF
  if (b >= 0xF1 && b <= 0xF3) return {4, 0x80, 0xBF};
  return {};
}

// The length of the well-formed sequence that starts at s[at] (1 to 4); 0
// when the bytes there are none, a sequence cut short by the end included.
constexpr std::size_t utf8_sequence_length(std::string_view s, std::size_t at) {
  const Utf8Lead lead = utf8_lead(static_cast<unsigned char>(s[at]));
  if (lead.length <= 1) return lead.length;
  if (s.size() - at < lead.length) return 0;
  const auto second = static_cast<unsigned char>(s[at + 1]);
  if (second < lead.second_lo || second > lead.second_hi) return 0;
  for (std::size_t k = 2; k < lead.length; ++k) {
    const auto next = static_cast<unsigned char>(s[at + k]);
    if (next < 0x80 || next > 0xBF) return 0;
  }
  return lead.length;
}

// Whether `c` continues a sequence (0x80 to 0xBF) rather than starting one.
constexpr bool utf8_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// Where to cut `text` so that at most `limit` bytes stay and no sequence is
// split: `limit` moved back over the continuation bytes there, three at most
// (the longest sequence has three), so that a run of stray continuation
// bytes still keeps all but three of its bytes. The whole size when the text
// is no longer than `limit`.
constexpr std::size_t utf8_cut(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return text.size();
  std::size_t cut = limit;
  for (int back = 0; back < 3 && cut > 0 && utf8_continuation(text[cut]); ++back) --cut;
  return cut;
}

// The offset of the first byte that does not start a well-formed sequence;
// none when the whole text is valid.
std::optional<std::size_t> first_invalid_utf8(std::string_view s);

inline bool valid_utf8(std::string_view s) { return !first_invalid_utf8(s); }

}  // namespace tyndle
