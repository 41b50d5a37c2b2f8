// Redaction against planted secrets. The input chooses a secret name, a
// shape (raw; percent-encoded one to six times; JSON or printed map; escaped
// quotes; quotes or blanks around = or :; a nested object or array; JSON
// with \u00XX quotes or key letter; a quoted value left open at the end of
// the message; tabs and Unicode spaces around the separator; an
// Authorization header; past each fail-closed limit: a key after 33
// decodings, a value escaped 16 levels, a 33rd kind of search), a secret
// value drawn from letters, digits and encoded separators, and the text
// around it. The message is the text before, a separator (so that the name
// starts at a word boundary and is a whole key), the planted secret, and the
// text after it. Neither the value nor any 8-character piece of it (as
// drawn, or as planted at any of its encodings) may survive redact, nor the
// scrub of a log holding the message as one entry, nor the writers' forms
// (log_piece, log_message), nor any line of the writers that show outside
// text: log_diag (the text, and the text nested in a value), the toolkit's
// records, the browser line, the delivered lines (the message as the query
// or fragment of a callback URL), the unrecognized line and the stray lines.
// The entry after it must come through the scrub unchanged. Redaction
// settles within four passes and is idempotent: redacting what redact,
// log_piece or log_message made, or what the writers wrote, changes nothing.
// What the writers make of the message must be valid UTF-8 with no control
// character but line feed and tab (none at all in a piece).
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <glib.h>
#include <unistd.h>

#include "bridge/api.h"
#include "shell/diag_log.h"
#include "shell/logsafe.h"
#include "signin/oauth_bridge.h"
#include "util/method_table.h"

namespace {

constexpr const char* kNames[] = {"access_token",
                                  "id_token",
                                  "refresh_token",
                                  "resetPassCode",
                                  "oid",
                                  "code",
                                  "otp",
                                  "hotp",
                                  "password",
                                  "RESETPASSCODE",
                                  "Code",
                                  "Password",
                                  "accessToken",
                                  "id-token",
                                  "refreshToken",
                                  "user_password",
                                  "x-access-token",
                                  "myAccessToken",
                                  "authorization_code",
                                  "auth_code",
                                  "client_secret",
                                  "code_verifier",
                                  "X-Amz-Signature",
                                  "X-Amz-Credential",
                                  "X-Amz-Security-Token",
                                  "sms_otp",
                                  "Authorization"};
constexpr const char* kSeparators[] = {"%26", "%23", "%20", "%3D", "%22", "%27", "%2C", "%0A", "%5C", "%3F", "%2F"};
// What may stand before a name: separators, white space, and the backslash
// escapes of a line break or an ampersand that quoted and JSON texts carry.
constexpr const char* kBefore[] = {" ", "&", "?", "#", ",", "{", "(", "\n", "[", ";", "\r", "\t", "\\n", "\\u0026"};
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
  bool loose = false;   // a bare name with blanks or a colon: a whole key
  bool at_end = false;  // nothing may follow it
  bool kinds = false;   // 32 other kinds of search come before it
};

// 32 kinds of search, each masking a value that is no secret, and none of
// them the planted value's (a double-quoted one, not escaped): double quotes
// escaped 1 to 15 levels, single quotes 0 to 15, and an unquoted value after
// a quoted key; one per line.
std::string kinds_filler() {
  std::string lines;
  for (size_t k = 0; k < 31; ++k) {
    const std::string q(1, k < 15 ? '"' : '\''), b(k < 15 ? k + 1 : k - 15, '\\');
    lines += "{" + q + "code" + q + ": " + b + q + "x" + b + q + "}\n";
  }
  return lines + "{\"code\": 5}\n";
}

std::string hex_byte(unsigned char c) {
  static const char* const kHex = "0123456789abcdef";
  return std::string{kHex[c >> 4], kHex[c & 15]};
}

constexpr unsigned kShapes = 48;
// White space other than a blank, around a separator: the shapes that use it
// take one by the shape's byte.
constexpr const char* kWhiteSpace[] = {"\t", "\xC2\xA0", "\xE2\x80\x83", "\v", "\r", "\xE3\x80\x80"};

Planted plant(unsigned shape, const std::string& k, const std::string& v) {
  const std::string json = "\"" + k + "\": \"" + v + "\"";
  const std::string map = "'" + k + "': '" + v + "'";
  const std::string escaped = "\\\"" + k + "\\\": \\\"" + v + "\\\"";
  const std::string blank = kWhiteSpace[(shape / kShapes) % std::size(kWhiteSpace)];
  switch (shape % kShapes) {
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
    case 21:
      return {"{'" + k + "': \\'" + v + "\\'}", 0};
    case 22:
      return {k + "=\"" + v + "\"", 0};
    case 23:
      return {k + "='" + v + "'", 0};
    case 24:
      return {k + " = " + v, 0, true};
    case 25:
      return {k + ": " + v, 0, true};
    case 26:
      return {k + " : '" + v + "'", 0, true};
    case 27:
      return {"{\"" + k + "\": {\"v\": \"" + v + "\"}}", 0};
    case 28:
      return {"\"" + k + "\": [1, {\"v\": [\"" + v + "\"]}]", 0};
    case 29:
      return {"{\\u0022" + k + "\\u0022: \\u0022" + v + "\\u0022}", 0};
    case 30:
      return {"{\"\\u00" + hex_byte(static_cast<unsigned char>(k[0])) + k.substr(1) + "\": \"" + v + "\"}", 0};
    case 31:
      return {json.substr(0, json.size() - 1), 0, false, true};
    case 32:
      return {k + "='" + v, 0, false, true};
    case 33:
      return {encoded(json, 4), 4};
    case 34:
      return {encoded(k + "=" + v, 5), 5};
    case 35:
      return {encoded(map, 6), 6};
    case 36:
      return {encoded(k + ": " + v, 4), 4, true};
    case 37:
      return {encoded("{\"" + k + "\": {\"v\": \"" + v + "\"}}", 2), 2};
    case 38:
      return {encoded(k + "=\"" + v + "\"", 1), 1};
    case 39:
      return {"\\\"" + k + "\\\": {\\\"v\\\": \\\"" + v + "\\\"}", 0};
    case 40:
      return {k + blank + "=" + blank + v, 0, true};
    case 41:
      return {"{\"" + k + "\":" + blank + "\"" + v + " " + v + "\"}", 0};
    case 42:
      return {"Authorization: Bearer " + v, 0, true};
    case 43:
      return {"{\"Authorization\": \"Basic " + v + "\"}", 0};
    // Past each fail-closed limit.
    case 44:
      return {encoded(k + "=" + v, 33), 33};
    case 45:
      return {k + "=" + std::string(16, '\\') + "\"" + v + std::string(16, '\\') + "\"", 0};
    case 46:
      return {std::string(16, '\\') + "\"" + k + std::string(16, '\\') + "\": {\"v\": \"" + v + "\"}", 0};
    default:
      return {"\"" + k + "\": \"" + v + "\"", 0, false, false, true};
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

// Shown with every control character and bad byte escaped: a NUL byte or a
// control character would cut or hide it.
std::string shown(std::string_view text) {
  std::string out;
  for (unsigned char c : text) {
    if (c < 0x20 || c >= 0x7F) {
      static const char* const kHex = "0123456789abcdef";
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

[[noreturn]] void fail(const char* what, const std::string& msg, const std::string& out) {
  std::fprintf(stderr, "%s\n--- message\n%s\n--- result\n%s\n", what, shown(msg).c_str(), shown(out).c_str());
  std::abort();
}

// What a writer makes of the message: no secret, no control character but
// (in a whole message) line feed and tab, and nothing the scrub would change.
void check_written_form(const std::string& msg, const std::string& written, bool piece,
                        const std::vector<std::string>& pieces) {
  if (holds_any(written, pieces))
    fail(piece ? "secret survived log_piece" : "secret survived log_message", msg, written);
  for (std::size_t i = 0; i < written.size(); ++i) {
    const auto c = static_cast<unsigned char>(written[i]);
    const bool kept = !piece && (c == '\n' || c == '\t');
    if ((c < 0x20 && !kept) || c == 0x7F) fail("control character written", msg, written);
  }
  if (!g_utf8_validate_len(written.data(), written.size(), nullptr)) fail("written form is not UTF-8", msg, written);
  if (tyndle::redact(written) != written) fail("redaction changes the written form", msg, written);
}

// The writers log into a scratch home folder; standard output, where the
// sign-in bridge echoes its lines, is discarded.
std::string log_path;

void clear_log() {
  if (::truncate(log_path.c_str(), 0) != 0) {
    // No log yet.
  }
}

std::string read_log() {
  std::ifstream in(log_path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Every writer that shows outside text, given `msg`; what they wrote.
std::string written_by_writers(const std::string& msg) {
  static tyndle::Api api;
  clear_log();
  tyndle::call_to_result(api.methods(), "log_diag", {tyndle::Json(msg)});
  tyndle::Json nested = tyndle::Json::object();
  nested["detail"] = tyndle::Json::array({msg});
  tyndle::call_to_result(api.methods(), "log_diag", {nested});
  tyndle::SignInBridge bridge(tyndle::SignInDeps{});
  bridge.open_google_signin(msg, tyndle::WaitLimit::of_seconds(0.0));
  bridge.dispatch_callback_url("other://x?" + msg);
  bridge.dispatch_callback_url("signinwithapple://cb?" + msg);
  bridge.dispatch_callback_url("halvek://app-open#" + msg);
  bridge.dispatch_callback_url("halvek://app-open?oid=1&" + msg);
  double clock = 0;
  tyndle::wait_for_stray_callback(bridge, tyndle::PlatformKind::MacOS, 0.0,
                                  {[] {}, [&clock](double s) { clock += s; }, [&clock] { return clock; }},
                                  [](const std::string&) { return true; });
  bridge.deliver_google_callback("halvek://app-open#" + msg);
  g_log_structured("WebKit", G_LOG_LEVEL_INFO, "MESSAGE", "%s", msg.c_str());
  return read_log();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  static char home[] = "/tmp/fuzz_redact_home.XXXXXX";
  if (::mkdtemp(home) == nullptr) std::abort();
  ::setenv("HOME", home, 1);
  log_path = std::string(home) + "/.tyndle/startup.log";
  if (std::freopen("/dev/null", "w", stdout) == nullptr) std::abort();
  // The toolkit's records at level INFO are copied (and echoed to stdout).
  ::setenv("G_MESSAGES_DEBUG", "all", 1);
  tyndle::route_toolkit_logs();
  return 0;
}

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
  std::string before = kBefore[in.byte() % std::size(kBefore)];
  const bool writers = (in.byte() & 1) != 0;
  const std::size_t split = in.byte();
  const std::string_view around = in.rest();
  const std::string prefix(around.substr(0, std::min(split, around.size())));

  const Planted planted = plant(shape, name, value);
  // A name written with blanks or a colon after a blank must follow no word
  // to be a whole key.
  if (planted.loose && (before == " " || before == "\t")) before = "," + before;
  const std::string suffix = planted.at_end ? std::string() : std::string(around.substr(prefix.size()));
  std::vector<std::string> pieces;
  for (int times = 0; times <= planted.times; ++times)
    for (const auto& p : pieces_of(tokens, times)) pieces.push_back(p);
  // Text around the value that already holds a piece proves nothing.
  const std::string lead = planted.kinds ? kinds_filler() : std::string();
  const std::string empty = lead + prefix + before + plant(shape, name, "").text + suffix;
  if (holds_any(empty, pieces) || holds_any(tyndle::log_piece(empty), pieces) ||
      holds_any(tyndle::log_message(empty), pieces))
    return 0;

  const std::string msg = lead + prefix + before + planted.text + suffix;
  const std::string out = tyndle::redact(msg);
  if (holds_any(out, pieces)) fail("secret survived redact", msg, out);
  if (tyndle::redact(out) != out) fail("redacting twice changes the text", msg, out);
  if (tyndle::detail::redact_with_passes(msg, 4) != out) fail("redaction takes more than four passes", msg, out);
  check_written_form(msg, tyndle::log_piece(msg), true, pieces);
  check_written_form(msg, tyndle::log_message(msg), false, pieces);

  const std::string tail = "2026-01-01T00:00:01  clean tail code=\n";
  const std::string log = "2026-01-01T00:00:00  " + msg + "\n" + tail;
  const std::string scrubbed = tyndle::scrub_text(log);
  if (holds_any(scrubbed, pieces)) fail("secret survived the scrub", log, scrubbed);
  if (scrubbed.size() < tail.size() || scrubbed.compare(scrubbed.size() - tail.size(), tail.size(), tail) != 0)
    fail("the next entry changed", log, scrubbed);

  // The writers show callback URLs decoded: text around the value that
  // decodes to a piece proves nothing either.
  if (writers && !holds_any(written_by_writers(empty), pieces)) {
    const std::string lines = written_by_writers(msg);
    if (holds_any(lines, pieces)) fail("secret survived a writer", msg, lines);
    if (tyndle::scrub_text(lines) != lines) fail("the scrub rewrites what the writers wrote", msg, lines);
  }
  return 0;
}
