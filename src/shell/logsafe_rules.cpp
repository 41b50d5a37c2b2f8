#include "shell/logsafe_rules.h"

#include <array>
#include <cctype>
#include <cstring>
#include <memory>
#include <stdexcept>

#include "util/basics.h"
#include "util/sha256_hex.h"
#include "util/utf8.h"

namespace tyndle {

namespace detail {

namespace {

// Caseless with Unicode semantics for \w and case folding.
constexpr uint32_t kOptions = PCRE2_CASELESS | PCRE2_UTF | PCRE2_UCP;

// Unicode white space but the line feed, as written, and the escapes that
// the log's writers, quoted texts and JSON write for it (the escape's letter
// in lower case, as they write it). raw_blank_at and blank_at read the same.
constexpr const char* kRawBlank =
    "[\\t\\x0b\\f\\r \\x{85}\\x{a0}\\x{1680}\\x{2000}-\\x{200a}\\x{2028}\\x{2029}\\x{202f}\\x{205f}\\x{3000}]";
constexpr const char* kEscapedBlank =
    "\\\\(?-i:[tnrfv]|x(?i:0[9a-d]|85|a0)|u(?i:0085|00a0|1680|200[0-9a]|202[89f]|205f|3000))";

// A run of blanks, taken whole (no backtracking into it).
std::string blanks(bool escaped) {
  return std::string("(?>(?:") + kRawBlank + (escaped ? std::string("|") + kEscapedBlank : std::string()) + ")*)";
}

// Where a name may start: after a non-word character, an underscore, an
// escape that stands for a character (\n, \x0a, \u000a: an escape's last
// letter or digit must not hide the name after it), or at a camel-case hump.
constexpr const char* kNameStart =
    "(?:(?<!\\w)|(?<=_)|(?<=\\\\[nrtbfv]|\\\\x[[:xdigit:]]{2}|\\\\u[[:xdigit:]]{4})"
    "|(?<=(?-i:[a-z0-9]))(?=(?-i:[A-Z])))";

std::string names_of(SecretNameKind kind) {
  std::string out;
  for (const SecretName& name : SECRET_NAMES) {
    if (name.kind != kind) continue;
    if (!out.empty()) out += '|';
    out += name.name;
  }
  return out;
}

// The words every secret name contains one of.
constexpr std::array<std::string_view, 9> kCandidates = {
    "token", "code", "oid", "otp", "password", "secret", "signature", "credential", "authorization"};

// One group per kind, in the order of KeyGroup. Every name must hold one of
// the first look's words, or text with that name would never be read.
std::string name_groups() {
  for (const SecretName& name : SECRET_NAMES) {
    const std::string folded = ascii_lower(std::string_view(name.name));
    bool found = false;
    for (std::string_view word : kCandidates) found = found || folded.find(word) != std::string::npos;
    if (!found) throw std::logic_error(std::string("no first-look word in the secret name ") + name.name);
  }
  return "(?:(" + names_of(SecretNameKind::WholeKey) + ")|(" + names_of(SecretNameKind::Word) + ")|(" +
         names_of(SecretNameKind::LastWord) + ")|(" + names_of(SecretNameKind::Header) + "))";
}

// After the separator an escape of white space counts as a blank only before
// a quote or a bracket: before an unquoted value it may be the value's own
// first characters (a password may begin with \t), which are masked with it.
std::string key_pattern(bool anywhere) {
  return std::string(anywhere ? "" : kNameStart) + name_groups() + "(\\\\*['\"])?(" + blanks(true) +
         ")([=:])(?:" + blanks(true) + "(?=\\\\*['\"]|[{\\[])|" + blanks(false) + ")(?:(\\\\*)(['\"])|([{\\[])|())";
}

bool is_hex(char c) { return hex_value(c) >= 0; }

// The start of the character that ends at i.
size_t char_start_before(std::string_view s, size_t i) {
  size_t p = i - 1;
  while (p > 0 && i - p < 4 && utf8_continuation(s[p])) --p;
  return p;
}

bool is_word_char(std::string_view s, size_t at) {
  const auto c = static_cast<unsigned char>(s[at]);
  if (c < 0x80) return std::isalnum(c) != 0 || c == '_';
  const size_t len = utf8_sequence_length(s, at);
  if (len == 0) return false;
  static const pcre2_code* word = compile_pattern("\\w");
  // One match block per thread: this runs for each key the matcher finds.
  thread_local const std::unique_ptr<pcre2_match_data, decltype(&pcre2_match_data_free)> md(
      pcre2_match_data_create_from_pattern(word, nullptr), &pcre2_match_data_free);
  if (!md) return true;  // a word: the name then does not start a key here, but may one char on
  return pcre2_match(word, reinterpret_cast<PCRE2_SPTR>(s.data() + at), len, 0, PCRE2_ANCHORED, md.get(), nullptr) >= 0;
}

// Whether an escape that stands for a character (\n, \xNN, \uNNNN) ends at i.
bool escape_ends_at(std::string_view s, size_t i) {
  if (i >= 2 && s[i - 2] == '\\' && std::strchr("nrtbfv", ascii_lower(s[i - 1])) != nullptr && s[i - 1] != '\0')
    return true;
  if (i >= 4 && s[i - 4] == '\\' && ascii_lower(s[i - 3]) == 'x' && is_hex(s[i - 2]) && is_hex(s[i - 1])) return true;
  return i >= 6 && s[i - 6] == '\\' && ascii_lower(s[i - 5]) == 'u' && is_hex(s[i - 4]) && is_hex(s[i - 3]) &&
         is_hex(s[i - 2]) && is_hex(s[i - 1]);
}

// The length of an escape of white space at i, 0 when there is none.
size_t escaped_blank_at(std::string_view s, size_t i) {
  if (i + 1 >= s.size() || s[i] != '\\') return 0;
  const char kind = s[i + 1];
  if (std::strchr("tnrfv", kind) != nullptr && kind != '\0') return 2;
  auto digits = [&](size_t n) {
    std::string out;
    for (size_t k = 0; k < n; ++k) out += ascii_lower(s[i + 2 + k]);
    return out;
  };
  if (kind == 'x' && i + 4 <= s.size()) {
    static const std::array<std::string_view, 7> kHex2 = {"09", "0a", "0b", "0c", "0d", "85", "a0"};
    const std::string d = digits(2);
    for (std::string_view h : kHex2)
      if (d == h) return 4;
  }
  if (kind == 'u' && i + 6 <= s.size()) {
    const std::string d = digits(4);
    if (d == "0085" || d == "00a0" || d == "1680" || d == "2028" || d == "2029" || d == "202f" || d == "205f" ||
        d == "3000")
      return 6;
    if (d.compare(0, 3, "200") == 0 && (std::isdigit(static_cast<unsigned char>(d[3])) || d[3] == 'a')) return 6;
  }
  return 0;
}

// A line break among the blanks: a name after it starts a line.
bool breaks_line(std::string_view blank) {
  if (blank.size() == 1) return blank[0] != ' ' && blank[0] != '\t';
  if (blank[0] != '\\') return blank == "\xC2\x85" || blank == "\xE2\x80\xA8" || blank == "\xE2\x80\xA9";
  const std::string l = ascii_lower(blank.substr(1));
  return l == "n" || l == "r" || l == "f" || l == "v" || l == "x0a" || l == "x0b" || l == "x0c" || l == "x0d" ||
         l == "x85" || l == "u0085" || l == "u2028" || l == "u2029";
}

bool word_at(const unsigned char* p, size_t i, size_t n, std::string_view word) {
  if (n - i < word.size()) return false;
  for (size_t k = 1; k < word.size(); ++k)
    if ((p[i + k] | 0x20) != static_cast<unsigned char>(word[k])) return false;
  return true;
}

bool candidate_at(const unsigned char* p, size_t i, size_t n) {
  switch (p[i] | 0x20) {
    case 't':
      return word_at(p, i, n, "token");
    case 'c':
      return word_at(p, i, n, "code") || word_at(p, i, n, "credential");
    case 'o':
      return word_at(p, i, n, "oid") || word_at(p, i, n, "otp");
    case 'p':
      return word_at(p, i, n, "password");
    case 's':
      return word_at(p, i, n, "secret") || word_at(p, i, n, "signature");
    case 'a':
      return word_at(p, i, n, "authorization");
    default:
      return false;
  }
}

// U+017F and U+212A fold to s and k.
bool folds_to_ascii(const unsigned char* p, size_t i, size_t n) {
  if (p[i] == 0xC5) return i + 1 < n && p[i + 1] == 0xBF;
  return i + 2 < n && p[i + 1] == 0x84 && p[i + 2] == 0xAA;
}

}  // namespace

pcre2_code* compile_pattern(const std::string& pattern) {
  int errcode = 0;
  PCRE2_SIZE erroff = 0;
  pcre2_code* re = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.c_str()), PCRE2_ZERO_TERMINATED, kOptions,
                                 &errcode, &erroff, nullptr);
  if (re == nullptr) throw std::logic_error("bad redaction pattern: " + pattern);
  pcre2_jit_compile(re, PCRE2_JIT_COMPLETE);  // optional speed-up; matching works without it
  return re;
}

const pcre2_code* key_re(bool anywhere) {
  static const pcre2_code* after_a_start = compile_pattern(key_pattern(false));
  static const pcre2_code* everywhere = compile_pattern(key_pattern(true));
  return anywhere ? everywhere : after_a_start;
}

const pcre2_code* name_re() {
  static const pcre2_code* names = compile_pattern(name_groups());
  return names;
}

int matched_name_group(const PCRE2_SIZE* ov, int rc) {
  for (int group = kWholeKeyName; group <= kHeaderName; ++group)
    if (group < rc && ov[2 * group] != PCRE2_UNSET) return group;
  return kWholeKeyName;
}

SecretNameKind matched_kind(const PCRE2_SIZE* ov, int rc) {
  switch (matched_name_group(ov, rc)) {
    case kWordName:
      return SecretNameKind::Word;
    case kLastWordName:
      return SecretNameKind::LastWord;
    case kHeaderName:
      return SecretNameKind::Header;
    default:
      return SecretNameKind::WholeKey;
  }
}

void sanitise(std::string& text) {
  size_t i = 0;
  while (i < text.size()) {
    const size_t len = utf8_sequence_length(text, i);
    if (len == 0) {
      text[i++] = '?';
    } else {
      i += len;
    }
  }
}

size_t space_at(std::string_view s, size_t i) {
  const auto c = static_cast<unsigned char>(s[i]);
  if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
  if (c < 0x80) return 0;
  const auto b = [&](size_t k) { return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0u; };
  if (c == 0xC2 && (b(1) == 0x85 || b(1) == 0xA0)) return 2;
  if (c == 0xE1 && b(1) == 0x9A && b(2) == 0x80) return 3;  // U+1680
  if (c == 0xE2 && b(1) == 0x80 && ((b(2) >= 0x80 && b(2) <= 0x8A) || b(2) == 0xA8 || b(2) == 0xA9 || b(2) == 0xAF))
    return 3;
  if (c == 0xE2 && b(1) == 0x81 && b(2) == 0x9F) return 3;  // U+205F
  if (c == 0xE3 && b(1) == 0x80 && b(2) == 0x80) return 3;  // U+3000
  return 0;
}

size_t raw_blank_at(std::string_view s, size_t i) { return i >= s.size() || s[i] == '\n' ? 0 : space_at(s, i); }

size_t blank_at(std::string_view s, size_t i) {
  const size_t n = raw_blank_at(s, i);
  return n != 0 ? n : escaped_blank_at(s, i);
}

size_t blank_before(std::string_view s, size_t i) {
  for (size_t n : {size_t{1}, size_t{2}, size_t{3}, size_t{4}, size_t{6}})
    if (i >= n && blank_at(s, i - n) == n) return n;
  return 0;
}

bool name_starts_key(std::string_view s, size_t at, SecretNameKind kind, const std::function<bool(size_t)>& encoded) {
  if (at == 0 || escape_ends_at(s, at)) return true;
  const size_t p = char_start_before(s, at);
  if (encoded(p)) return true;
  const char c = s[p];
  if (c == '_' || c == '-') {
    // Inside a longer key (error_code, x-access-token) unless nothing of
    // a word comes before the joiner (--password, _code).
    if (p == 0 || escape_ends_at(s, p)) return true;
    const size_t q = char_start_before(s, p);
    const bool longer = !encoded(q) && is_word_char(s, q);
    return !longer || kind != SecretNameKind::WholeKey;
  }
  if (!is_word_char(s, p)) return true;
  // ASCII only, as the pattern's hump: the C library's classes follow the
  // locale, where a byte above 127 may count as a letter.
  const bool hump = ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) && s[at] >= 'A' && s[at] <= 'Z';
  return hump && kind == SecretNameKind::LastWord;
}

bool whole_key(std::string_view s, size_t name) {
  size_t i = name;
  bool blanks = false;
  while (const size_t n = blank_before(s, i)) {
    if (breaks_line(s.substr(i - n, n))) return true;
    i -= n;
    blanks = true;
  }
  if (!blanks || i == 0 || s[i - 1] == '\n' || escape_ends_at(s, i)) return true;
  return !is_word_char(s, char_start_before(s, i));
}

size_t scheme_at(std::string_view s, size_t i) {
  for (const char* scheme : AUTH_SCHEMES) {
    const size_t n = std::strlen(scheme);
    if (ascii_caseless_equal(s.substr(i, n), scheme)) return n;
  }
  return 0;
}

void find_candidates(std::string_view s, std::vector<uint32_t>& at) {
  static const std::array<uint8_t, 256> kFirst = [] {
    std::array<uint8_t, 256> t{};
    for (char c : std::string_view("tcopsa"))
      t[static_cast<unsigned char>(c)] = t[static_cast<unsigned char>(c - 32)] = 1;
    t[0xC5] = t[0xE2] = 2;
    return t;
  }();
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const size_t n = s.size();
  for (size_t i = 0; i < n; ++i) {
    const uint8_t first = kFirst[p[i]];
    if (first == 0) continue;
    if (first == 1 ? candidate_at(p, i, n) : folds_to_ascii(p, i, n)) at.push_back(static_cast<uint32_t>(i));
  }
}

}  // namespace detail

bool is_secret_name(std::string_view name) {
  std::string text(name);
  detail::sanitise(text);
  size_t end = text.size();
  bool loose = false;
  while (const size_t n = detail::blank_before(text, end)) {
    end -= n;
    loose = true;
  }
  const pcre2_code* re = detail::name_re();
  std::unique_ptr<pcre2_match_data, decltype(&pcre2_match_data_free)> md(
      pcre2_match_data_create_from_pattern(re, nullptr), &pcre2_match_data_free);
  if (!md) return true;
  const std::string_view key(text.data(), end);
  const auto plain = [](size_t) { return false; };
  for (size_t at = end > detail::kNameWindow ? end - detail::kNameWindow : 0; at < end; ++at) {
    if (utf8_continuation(key[at])) continue;
    const int rc = pcre2_match(re, reinterpret_cast<PCRE2_SPTR>(key.data()), key.size(), at,
                               PCRE2_ANCHORED | PCRE2_ENDANCHORED | PCRE2_NO_UTF_CHECK, md.get(), nullptr);
    if (rc == PCRE2_ERROR_NOMATCH) continue;
    if (rc < 0) return true;  // a matcher error counts as a secret
    const SecretNameKind kind = detail::matched_kind(pcre2_get_ovector_pointer(md.get()), rc);
    if (!detail::name_starts_key(key, at, kind, plain)) continue;
    if (kind == SecretNameKind::WholeKey && loose && !detail::whole_key(key, at)) continue;
    return true;
  }
  return false;
}

std::string redaction_rules_version() {
  static const std::string version = [] {
    // Bumped when a rule changes that the names and limits do not show.
    std::string text = "rules 3\n";
    for (const SecretName& name : SECRET_NAMES)
      text += std::string(name.name) + " " + std::to_string(static_cast<int>(name.kind)) + "\n";
    for (const char* scheme : AUTH_SCHEMES) text += std::string("scheme ") + scheme + "\n";
    text += "limits " + std::to_string(detail::kMaxDecodeDepth) + " " + std::to_string(detail::kMaxEscapeDepth) + " " +
            std::to_string(detail::kMaxSearchKinds) + " " + std::to_string(detail::kMaxPasses) + "\n";
    return sha256_hex(text).substr(0, 16);
  }();
  return version;
}

}  // namespace tyndle
