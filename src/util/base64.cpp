/*
 * Decodes strict base64 by packing each character's six bits into an accumulator and emitting
 * three bytes per full group of four. The trailing "=" fill is left out of the loop, and its
 * partial group is finished afterwards.
 */
#include "util/base64.h"

namespace tyndle {

namespace {
int value_of(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}
}  // namespace

std::optional<std::string> base64_decode_strict(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  size_t fill = 0;
  if (!text.empty() && text.back() == '=') fill = text.size() >= 2 && text[text.size() - 2] == '=' ? 2 : 1;
  std::string out;
  out.reserve(text.size() / 4 * 3);
  unsigned int acc = 0;
  for (size_t i = 0; i < text.size() - fill; ++i) {
    const int v = value_of(text[i]);
    if (v < 0) return std::nullopt;  // also a "=" before the fill
    acc = (acc << 6) | static_cast<unsigned int>(v);
    if (i % 4 == 3) {
      out.push_back(static_cast<char>((acc >> 16) & 0xff));
      out.push_back(static_cast<char>((acc >> 8) & 0xff));
      out.push_back(static_cast<char>(acc & 0xff));
      acc = 0;
    }
  }
  // The last group: two characters give one byte, three give two.
  if (fill == 2) {
    // "QQ==": two sixes give acc 1040, and 1040 >> 4 is 65, the byte 'A'.
    out.push_back(static_cast<char>((acc >> 4) & 0xff));
  } else if (fill == 1) {
    // "QUI=": three sixes give acc 66824; >> 10 gives 65 ('A'), and >> 2 masked gives 66 ('B').
    out.push_back(static_cast<char>((acc >> 10) & 0xff));
    out.push_back(static_cast<char>((acc >> 2) & 0xff));
  }
  return out;
}

}  // namespace tyndle
