// The redaction rules as the redactor reads them: the key pattern, where a
// name may start inside a longer key, the blanks around a separator, the
// authentication schemes, the cheap first look for names and the limits.
// Internal to shell/logsafe: redact and is_secret_name share these, so the
// names have one definition. No state but patterns compiled once; any thread
// may call these at once.
#pragma once

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/logsafe.h"

namespace tyndle::detail {

// Capture groups of key_re: the name (one group per kind), then the key's
// closing quote, the blanks, the separator and how the value opens.
enum KeyGroup {
  kWholeKeyName = 1,
  kWordName = 2,
  kLastWordName = 3,
  kHeaderName = 4,
  kKeyClose = 5,  // the closing quote of a quoted key, with its backslashes
  kBlanks = 6,    // blanks before the separator
  kSeparator = 7,
  kValueSlashes = 8,
  kValueQuote = 9,
  kNested = 10,  // { or [
  kBare = 11,    // an unquoted value starts here
};

// A secret name, blanks, = or :, blanks and how the value opens. In a text
// without escapes the name must follow something where a name may start (a
// non-word character, _, an escape such as \n, a camel-case hump), which
// lets the matcher skip faster; `anywhere` drops that, for decoded views,
// where a name may also follow a character still encoded at its depth.
const pcre2_code* key_re(bool anywhere);

// The names alone, for is_secret_name (matched anchored at both ends).
const pcre2_code* name_re();

// The kind of the name matched in ov (one of the name groups is set).
SecretNameKind matched_kind(const PCRE2_SIZE* ov, int rc);
// The name group that is set.
int matched_name_group(const PCRE2_SIZE* ov, int rc);

pcre2_code* compile_pattern(const std::string& pattern);

// Every byte that is not part of valid UTF-8 becomes '?'. Offsets stay.
void sanitise(std::string& text);

// Unicode white space at i (line feed included), its length or 0.
size_t space_at(std::string_view s, size_t i);
// A blank at i: white space but a line feed, or an escape of white space
// (\t, \x09, \u2028, ...); its length or 0. blank_before: the one ending at i.
// raw_blank_at: white space as written only.
size_t blank_at(std::string_view s, size_t i);
size_t raw_blank_at(std::string_view s, size_t i);
size_t blank_before(std::string_view s, size_t i);

// Whether a name of `kind` at `at` may start a key. `encoded(i)` tells that
// the character at i is still encoded where the name is read: it ends a word.
bool name_starts_key(std::string_view s, size_t at, SecretNameKind kind, const std::function<bool(size_t)>& encoded);

// Whether a bare name at `name` written with blanks or a colon is a whole
// key: it starts a line, or no word comes before it across blanks.
bool whole_key(std::string_view s, size_t name);

// The length of an authentication scheme word at i, 0 when there is none.
size_t scheme_at(std::string_view s, size_t i);

// The cheap first look: where a word that every secret name contains starts
// (token, code, oid, otp, password, secret, signature, credential,
// authorization, any letter case), and every character that case folding
// turns into one of their letters. A name starts at most kNameWindow bytes
// before such a place: no name is longer, with the letters case folding
// turns into a name's.
void find_candidates(std::string_view s, std::vector<std::uint32_t>& at);
inline constexpr size_t kNameWindow = 64;

// Keys that appear only after more decodings than this are not looked into:
// their value is masked to the end of its line.
inline constexpr uint8_t kMaxDecodeDepth = 32;
// Deeper escaping than this is not a quoting anyone writes; such a value is
// masked to the end of its line.
inline constexpr size_t kMaxEscapeDepth = 15;
// Each kind of search (quote, escape depth, key depth) may scan a line once;
// a message that asks for more kinds than this has the values of the others
// masked to the end of their lines, so that hostile text stays linear.
inline constexpr size_t kMaxSearchKinds = 32;
// Redaction runs until a pass changes nothing; a text that has not settled
// after this many passes is withheld whole.
inline constexpr int kMaxPasses = 8;

}  // namespace tyndle::detail
