// Secret masking for everything that reaches the diagnostic log. Values of
// the secret parameters (sign-in tokens, codes, one-time passwords,
// passwords) are replaced by "***" in URL form (name=value) and in JSON or
// printed-map form ("name": "value", 'name': 'value', "name": 123).
//
// A secret is masked in whatever shape it arrives: raw, percent-encoded up to
// three times (the text is also read decoded once, twice and three times, and
// what a decoded reading finds is masked in the text as written), with
// encoded separators inside the value, and inside escaped quotes (\"name\":
// \"value\", at any depth of escaping).
//
// Fails closed: when the matcher reports an error, everything from where it
// was searching to the end of the message becomes one fixed notice. Bytes
// that are not valid UTF-8 never stop a value: they are part of it.
//
// Pure and thread-safe; the patterns are compiled once.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tyndle::core {

// The secret names, in order, as one alternation.
inline constexpr const char* SECRETS = "access_token|id_token|refresh_token|resetPassCode|oid|code|otp|hotp|password";

// What replaces the rest of a message after a matcher error.
inline constexpr const char* REDACTION_FAILED_NOTICE = "*** [redaction failed: the rest of this entry is withheld]";

// The message with every secret value masked; every other byte unchanged.
std::string redact(std::string_view msg);

// Outside input (a URL, an argument, a page text) as it may be put into a log
// message: control characters (line feeds and tabs too), U+0085, U+2028,
// U+2029 and bytes that are not valid UTF-8 written as \xNN or \uNNNN, so
// that it is valid UTF-8 and can never start a line.
std::string visible_text(std::string_view text);

// A whole log message made safe to write: as visible_text, but line feeds
// and tabs stay (the program's own multi-line entries keep their lines).
std::string log_message_text(std::string_view text);

namespace detail {
// redact with the matcher's match limit set; a tiny limit forces the error
// path.
std::string redact_with_match_limit(std::string_view msg, std::uint32_t match_limit);
}  // namespace detail

}  // namespace tyndle::core
