// Strict UTF-8: the one table of lead bytes that every reader of UTF-8 in the
// program shares, the check of a whole text, and where a text may be cut.
#include "util/utf8.h"

#include <cstdint>
#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace {

using namespace tyndle;

// The UTF-8 form of a code point, written here from the encoding's rule so
// that the table under test is held against something it does not share.
std::string encoded(std::uint32_t cp) {
  std::string out;
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
  return out;
}

TEST(Utf8, EveryCodePointButTheSurrogatesIsOneSequenceOfItsLength) {
  for (std::uint32_t cp = 0; cp <= 0x10FFFF; ++cp) {
    const std::string bytes = encoded(cp);
    const bool surrogate = cp >= 0xD800 && cp <= 0xDFFF;
    ASSERT_EQ(utf8_sequence_length(bytes, 0), surrogate ? 0 : bytes.size()) << std::hex << cp;
    ASSERT_EQ(valid_utf8(bytes), !surrogate) << std::hex << cp;
  }
}

TEST(Utf8, EachBoundaryOfTheLeadTable) {
  struct Case {
    const char* name;
    std::string bytes;
    std::size_t length;  // of the sequence at the start; 0: none
  };
  const Case cases[] = {
      {"a lone continuation byte", "\x80", 0},
      {"C0 and C1 only start overlong forms", "\xC1\xBF", 0},
      {"the first two-byte form", "\xC2\x80", 2},
      {"E0 below A0 is overlong", "\xE0\x9F\xBF", 0},
      {"the first three-byte form", "\xE0\xA0\x80", 3},
      {"ED below A0", "\xED\x9F\xBF", 3},
      {"ED from A0 is a surrogate", "\xED\xA0\x80", 0},
      {"F0 below 90 is overlong", "\xF0\x8F\xBF\xBF", 0},
      {"the first four-byte form", "\xF0\x90\x80\x80", 4},
      {"U+10FFFF", "\xF4\x8F\xBF\xBF", 4},
      {"F4 from 90 is past U+10FFFF", "\xF4\x90\x80\x80", 0},
      {"F5 starts nothing", "\xF5\x80\x80\x80", 0},
      {"FF starts nothing", "\xFF", 0},
      {"cut short by the end", "\xF0\x9F\x98", 0},
      {"a third byte that is no continuation", "\xE2\x82\x41", 0},
      {"a fourth byte that is no continuation", "\xF0\x9F\x98\xC0", 0},
      {"the sequence, then more", "\xC3\xA9x", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(utf8_sequence_length(c.bytes, 0), c.length);
    // After valid text, the bad byte is found where it stands.
    const std::string text = "ok" + c.bytes;
    EXPECT_EQ(first_invalid_utf8(text), c.length == 0 ? std::optional<std::size_t>(2) : std::nullopt);
  }
}

TEST(Utf8, CutsNeverSplitASequence) {
  struct Case {
    std::string text;
    std::size_t limit, cut;
  };
  const std::string euro = "\xE2\x82\xAC";
  const Case cases[] = {
      {"abc", 5, 3},
      {"abc", 2, 2},
      {"a" + euro + "b", 2, 1},
      {"a" + euro + "b", 3, 1},
      {"a" + euro + "b", 4, 4},
      {euro, 0, 0},
      // Stray continuation bytes: no sequence to keep whole, and no more
      // than three bytes are given up for one.
      {std::string(10, '\x80'), 5, 2},
  };
  for (const Case& c : cases) EXPECT_EQ(utf8_cut(c.text, c.limit), c.cut) << c.text << " at " << c.limit;
}

}  // namespace
