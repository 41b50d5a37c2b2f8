// Secret masking for everything that reaches the diagnostic log: the value
// after a secret name becomes "***", every other byte stays as written.
//
//  rule                                   example: before -> after
//  code, oid: the whole key only          ?code=4/0A&x=1 -> ?code=***&x=1
//                                         exit code: 3, error_code=5, barcode=1 stay
//  otp hotp resetPassCode                 sms_otp: 123456 -> sms_otp: ***
//  authorization_code auth_code           ?auth_code=S&s=1 -> ?auth_code=***&s=1
//  client_secret code_verifier
//  X-Amz-Signature X-Amz-Credential       ?X-Amz-Signature=5d6 -> ?X-Amz-Signature=***
//  X-Amz-Security-Token Authorization
//    also after _ or - in a longer key
//  access_token accessToken access-token  userPassword=pw -> userPassword=***
//  id_token idToken id-token              x-access-token: t -> x-access-token: ***
//  refresh_token refreshToken
//  refresh-token password
//    also after _, - or a camel-case hump
//  any letter case; the name stays        CODE=1 -> CODE=***
//  a key: the name bare or quoted         {"user_password": "pw"} -> {"user_password": "***"}
//    ('x' "x", quotes maybe escaped,      {"db=password": 1} -> {"db=password": ***}
//    or a closing quote alone)
//  = or :, blanks allowed around it       then password = pw -> then password = ***
//  blanks: any Unicode white space but    password<TAB>=<NBSP>pw -> password<TAB>=<NBSP>***
//    the line feed; also written \t \x09 {"otp":\x09"1 2"} -> {"otp":\x09"***"}
//    but not before an unquoted value     password=\tpw -> password=***
//  code, oid after blanks or a colon:     zip code: 12345 stays; code: 42 -> code: ***
//    no word before them
//  Authorization: the scheme word stays,  Authorization: Bearer eyJ -> Authorization: Bearer ***
//    the rest of an unquoted line goes
//  a quoted value: to its closing quote   password="a b" c -> password="***" c
//  a nested value: to its closing bracket "code": [1, {"a": 2}], -> "code": ***,
//  an unquoted value: to white space or   code=a,b&x=1 -> code=***&x=1
//    & # ' " (bare key), , } ] (quoted)   {"otp": 12, "n": 1} -> {"otp": ***, "n": 1}
//  no value runs past a line feed         {"password": "ab<LF>cd"} -> {"password": "***<LF>cd"}
//  %XX and \u00XX are read decoded, to    x=code%3Dab%2526c&d -> x=code%3D***&d
//    any depth; what is encoded deeper
//    than the key belongs to its value
//  past 32 decodings, 15 escape levels    password=<16 \>"S" x -> password=<16 \>"***
//    or 32 kinds of search in a message:
//    masked to the end of the line
//  a matcher error: the rest withheld     ... -> ...*** [redaction failed: ...]
//  still changing after 8 passes: the     ... -> *** [redaction failed: ...]
//    whole message withheld
//
// Why: the log is sent to support, so no secret may reach it in any shape a
// writer or a page produces (URLs, JSON, printed maps, escaped and encoded
// texts). Where a shape is ambiguous the rules mask more, not less: code and
// oid are ordinary words inside longer phrases (exit code, zip code), so they
// need the whole key; every other name is masked wherever it ends a key, and
// the word after "password:" in a sentence is the price. A key counts at the
// depth of encoding where it appears, so an encoded separator inside a
// secret never ends it. The limits keep hostile text linear, and past them
// the value is masked whole. Redaction repeats until a pass changes nothing,
// so redact(redact(x)) == redact(x) and the start-up scrub never rewrites
// what this build wrote. Bytes that are not valid UTF-8 never stop a value.
//
// Pure and thread-safe; the patterns are compiled once.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tyndle {

// Where a secret name may start inside a longer key (see the table above).
enum class SecretNameKind {
  WholeKey,  // never inside a longer key
  Word,      // also after _ or - (sms_otp)
  LastWord,  // also after a camel-case hump (userPassword)
  Header,    // as Word; a scheme word before the credential stays
};

struct SecretName {
  const char* name;
  SecretNameKind kind;
};

inline constexpr SecretName SECRET_NAMES[] = {
    {"code", SecretNameKind::WholeKey},
    {"oid", SecretNameKind::WholeKey},
    {"otp", SecretNameKind::Word},
    {"hotp", SecretNameKind::Word},
    {"resetPassCode", SecretNameKind::Word},
    {"authorization_code", SecretNameKind::Word},
    {"auth_code", SecretNameKind::Word},
    {"client_secret", SecretNameKind::Word},
    {"code_verifier", SecretNameKind::Word},
    {"X-Amz-Signature", SecretNameKind::Word},
    {"X-Amz-Credential", SecretNameKind::Word},
    {"X-Amz-Security-Token", SecretNameKind::Word},
    {"access_token", SecretNameKind::LastWord},
    {"accessToken", SecretNameKind::LastWord},
    {"access-token", SecretNameKind::LastWord},
    {"id_token", SecretNameKind::LastWord},
    {"idToken", SecretNameKind::LastWord},
    {"id-token", SecretNameKind::LastWord},
    {"refresh_token", SecretNameKind::LastWord},
    {"refreshToken", SecretNameKind::LastWord},
    {"refresh-token", SecretNameKind::LastWord},
    {"password", SecretNameKind::LastWord},
    {"Authorization", SecretNameKind::Header},
};

// The HTTP authentication schemes whose word stays before a masked
// credential; any other first word is masked with the rest.
inline constexpr const char* AUTH_SCHEMES[] = {
    "Basic", "Bearer", "Digest",       "DPoP",        "GNAP",          "HOBA",  "Mutual",           "Negotiate",
    "NTLM",  "OAuth",  "PrivateToken", "SCRAM-SHA-1", "SCRAM-SHA-256", "vapid", "AWS4-HMAC-SHA256", "Concealed",
};

// What replaces the rest of a message after a matcher error, and the whole
// of one that does not settle.
inline constexpr const char* REDACTION_FAILED_NOTICE = "*** [redaction failed: the rest of this entry is withheld]";

// The message with every secret value masked; every other byte unchanged.
std::string redact(std::string_view msg);

// Outside input (a URL, an argument, a page text) as a piece of a log
// message: redacted as the one line it becomes, then made visible: control
// characters (line feeds and tabs too), U+0085, U+2028, U+2029 and bytes
// that are not valid UTF-8 written as \xNN or \uNNNN, so that it is valid
// UTF-8 and can never start a line. The only way outside text is escaped for
// the log, so that no writer redacts what it has escaped already: there a
// tab around a separator would read as \x09 and a line end as \x0a.
std::string log_piece(std::string_view outside);

// A whole message as a writer puts it into the log: redacted, then made
// visible as log_piece does, except that line feeds and tabs stay (the
// program's own multi-line entries keep their lines).
std::string log_message(std::string_view msg);

// Whether the value of name=value is masked: name ends in a secret name that
// may start where it starts (the table above), blanks allowed before "=".
// The callback-URL forms ask this of each parameter name.
bool is_secret_name(std::string_view name);

// A short hex hash of the names, the schemes and the limits: it changes
// whenever the rules do, so that a log scrubbed under other rules is read
// again. Throws std::runtime_error when SHA-256 is not available.
std::string redaction_rules_version();

namespace detail {
// redact with the matcher's match limit set; a tiny limit forces the error
// path.
std::string redact_with_match_limit(std::string_view msg, std::uint32_t match_limit);
// redact with at most `passes` passes; too few forces the unsettled path.
std::string redact_with_passes(std::string_view msg, int passes);
}  // namespace detail

}  // namespace tyndle
