// Redaction against planted secrets. The input chooses a secret name, a
// shape (raw, percent-encoded one to three times, JSON or printed map,
// escaped quotes), a secret value drawn from letters, digits and encoded
// separators, and the text around it. The message is the text before, a
// separator (so that the name starts at a word boundary), the planted
// secret, and the text after it. Neither the value nor any 8-character piece
// of it (as drawn, or as planted in its encoding) may survive redact, nor the
// scrub of a log holding the message as one entry; the entry after it must
// come through the scrub unchanged. What the writers make of the redacted
// message must be valid UTF-8 with no control character but line feed and
// tab.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "core/diag_log.h"
#include "core/logsafe.h"

namespace {

constexpr const char* kNames[] = {"access_token", "id_token", "refresh_token", "resetPassCode", "oid",  "code",
                                  "otp",          "hotp",     "password",      "RESETPASSCODE", "Code", "Password"};
constexpr const char* kSeparators[] = {"%26", "%23", "%20", "%3D", "%22", "%27", "%2C", "%0A", "%5C", "%3F", "%2F"};
constexpr char kBefore[] = {' ', '&', '?', '#', ',', '{', '(', '\n', '[', ';'};
constexpr std::size_t kPiece = 8;

class Input {
 public:
  Input(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  std::uint8_t byte() { return pos_ < size_ ? data_[pos_++] : 0; }
  std::string_view rest() const { return {reinterpret_cast<const char*>(data_) + pos_, size_ - pos_}; }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t pos_ = 0;
};

std::string encoded(const std::string& text, int times) {
  std::string s = text;
  for (int t = 0; t < times; ++t) {
    std::string next;
    for (unsigned char c : s) {
      const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                         c == '.' || c == '_' || c == '~';
      if (plain) {
        next += static_cast<char>(c);
      } else {
        static const char* const kHex = "0123456789ABCDEF";
        next += '%';
        next += kHex[c >> 4];
        next += kHex[c & 15];
      }
    }
    s = next;
  }
  return s;
}

// The shapes a secret is planted in: the text, and how often it was encoded.
struct Planted {
  std::string text;
  int times;
};

Planted plant(unsigned shape, const std::string& k, const std::string& v) {
  const std::string json = "\"" + k + "\": \"" + v + "\"";
  const std::string map = "'" + k + "': '" + v + "'";
  const std::string escaped = "\\\"" + k + "\\\": \\\"" + v + "\\\"";
  switch (shape % 22) {
    case 0:
      return {k + "=" + v, 0};
    case 1:
      return {encoded(k + "=" + v, 1), 1};
    case 2:
      return {encoded(k + "=" + v, 2), 2};
    case 3:
      return {encoded(k + "=" + v, 3), 3};
    case 4:
      return {json, 0};
    case 5:
      return {map, 0};
    case 6:
      return {"\"" + k + "\":\"" + v + "\"", 0};
    case 7:
      return {"'" + k + "\" : '" + v + "'", 0};
    case 8:
      return {"\"" + k + "\": " + v, 0};
    case 9:
      return {encoded(json, 1), 1};
    case 10:
      return {encoded(json, 2), 2};
    case 11:
      return {encoded(json, 3), 3};
    case 12:
      return {escaped, 0};
    case 13:
      return {"\\'" + k + "\\': \"" + v + "\"", 0};
    case 14:
      return {"\\\\\\\"" + k + "\\\\\\\": \\\\\\\"" + v + "\\\\\\\"", 0};
    case 15:
      return {"\\\"" + k + "=" + v + "\\\"", 0};
    case 16:
      return {encoded(escaped, 1), 1};
    case 17:
      return {"'" + k + "=" + v + "'", 0};
    case 18:
      return {encoded(map, 1), 1};
    case 19:
      return {encoded(map, 2), 2};
    case 20:
      return {encoded(map, 3), 3};
    default:
      return {"{'" + k + "': \\'" + v + "\\'}", 0};
  }
}

// The value as tokens: a letter or digit is the value's own character, an
// encoded separator is not. A piece counts when it holds an own character,
// since pure escape text also occurs in the encoded shapes around a value.
struct Token {
  std::string text;
  bool own;
};

std::vector<std::string> pieces_of(const std::vector<Token>& tokens, int times) {
  std::string text;
  std::vector<bool> own;
  for (const auto& t : tokens) {
    const std::string e = encoded(t.text, times);
    text += e;
    own.insert(own.end(), e.size(), t.own);
  }
  std::vector<std::string> pieces;
  for (std::size_t i = 0; i + kPiece <= text.size(); ++i) {
    bool any = false;
    for (std::size_t j = i; j < i + kPiece; ++j) any = any || own[j];
    if (any) pieces.push_back(text.substr(i, kPiece));
  }
  return pieces;
}

bool holds_any(std::string_view text, const std::vector<std::string>& pieces) {
  for (const auto& p : pieces)
    if (text.find(p) != std::string_view::npos) return true;
  return false;
}

[[noreturn]] void fail(const char* what, const std::string& msg, const std::string& out) {
  std::fprintf(stderr, "%s\n--- message\n%s\n--- result\n%s\n", what, msg.c_str(), out.c_str());
  std::abort();
}

void check_written_form(const std::string& redacted) {
  const std::string written = tyndle::core::log_message_text(redacted);
  for (std::size_t i = 0; i < written.size(); ++i) {
    const auto c = static_cast<unsigned char>(written[i]);
    if ((c < 0x20 && c != '\n' && c != '\t') || c == 0x7F) fail("control character written", redacted, written);
  }
  // log_message_text of valid UTF-8 without controls changes nothing.
  if (tyndle::core::log_message_text(written) != written) fail("written form is not stable", redacted, written);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Input in(data, size);
  const std::string name = kNames[in.byte() % std::size(kNames)];
  const unsigned shape = in.byte();
  const std::size_t length = kPiece + in.byte() % 40;
  std::string value;
  std::vector<Token> tokens;
  while (value.size() < length) {
    const unsigned b = in.byte();
    if (b < 62) {
      tokens.push_back({std::string(1, "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789"[b]), true});
    } else {
      tokens.push_back({kSeparators[b % std::size(kSeparators)], false});
    }
    value += tokens.back().text;
  }
  const char before = kBefore[in.byte() % std::size(kBefore)];
  const std::size_t split = in.byte();
  const std::string_view around = in.rest();
  const std::string prefix(around.substr(0, std::min(split, around.size())));
  const std::string suffix(around.substr(std::min(split, around.size())));

  const Planted planted = plant(shape, name, value);
  std::vector<std::string> pieces = pieces_of(tokens, 0);
  for (const auto& p : pieces_of(tokens, planted.times)) pieces.push_back(p);
  // Text around the value that already holds a piece proves nothing.
  if (holds_any(prefix + before + plant(shape, name, "").text + suffix, pieces)) return 0;

  const std::string msg = prefix + before + planted.text + suffix;
  const std::string out = tyndle::core::redact(msg);
  if (holds_any(out, pieces)) fail("secret survived redact", msg, out);
  check_written_form(out);

  const std::string tail = "2026-01-01T00:00:01  clean tail code=\n";
  const std::string log = "2026-01-01T00:00:00  " + msg + "\n" + tail;
  const std::string scrubbed = tyndle::core::scrub_text(log);
  if (holds_any(scrubbed, pieces)) fail("secret survived the scrub", log, scrubbed);
  if (scrubbed.size() < tail.size() || scrubbed.compare(scrubbed.size() - tail.size(), tail.size(), tail) != 0)
    fail("the next entry changed", log, scrubbed);
  return 0;
}
