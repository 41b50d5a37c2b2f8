// Secret masking for everything that reaches the diagnostic log. The value
// after a secret name (SECRET_NAMES, any letter case) is replaced by "***".
//
// The names: code and oid are ordinary words inside longer phrases and only
// count as a whole key (error_code=5, barcode=1 stay); every other name also
// counts at the end of a longer key after _ or - (sms_otp), and the token
// names and password also after a camel-case hump (userPassword). After
// Authorization a scheme word (AUTH_SCHEMES) stays before the credential.
//
// The key: the name bare (starting a key as above, or right after a
// backslash escape such as \n, \x0a or \u000a) or quoted ('name' or "name",
// each quote possibly backslash-escaped, the key possibly longer before the
// name: "user_password"); then = or :, with blanks allowed on either side:
// any Unicode white space but the line feed, also written as the escapes
// that writers, quoted texts and JSON use for it (\t, \x09, \u2028). A bare
// code or oid written with a colon or with blanks before = must be the whole
// key: "exit code: 3" keeps its 3, while "exit code=3" masks it, as
// name=value does after any word boundary; after a line break it is one.
//
// The value, masked up to its natural end and never past a line feed of the
// message:
//  - quoted ('S' or "S", the quote possibly escaped at any depth, \"S\"):
//    up to its closing quote, escaped quotes inside it included; one that
//    does not close on its line is masked to the end of that line (or of
//    the message);
//  - nested ({...} or [...]): the whole of it becomes ***, brackets included,
//    up to the bracket that closes it (quoted texts inside are skipped), or
//    to the end of its line;
//  - unquoted: up to white space or a separator, after a bare name & # ' ",
//    after a quoted name , } ].
// A key inside a masked value is read as well, and its value masked wherever
// it ends (code=x(password: S masks S).
//
// The text is read as written and decoded: %XX and \u00XX escapes that stand
// for an ASCII character are decoded again and again (to any depth), so a
// name, a quote or a separator may be written in any of them. A key counts
// at the depth where it appears; characters encoded deeper than its key
// belong to its value and never end it (code=a%26b masks a%26b); a value
// whose opening (blanks, a quote, a bracket) is encoded deeper than its key
// is also masked as the unquoted value it is where the key is read. What a key
// found in the decoded reading covers is masked in the text as written. A key
// that appears only after more than 32 decodings of either kind has its
// value masked to the end of its line; so has a quoted value escaped more
// than 15 levels deep, and, once a message's values have been read in 32
// kinds (quote, escape depth and encoding depth together), every value that
// would need another kind.
// The two kinds of escape count apart: a key letter written \u0070 does not
// make a %22 in its value a closing quote. Escapes of non-ASCII bytes and
// other escapes (\xNN, \n) are not decoded.
//
// Redaction repeats until a pass changes nothing, so that
// redact(redact(x)) == redact(x): what one pass made of a value ("***"
// followed by what came after the value) is read as the next reader, the
// start-up scrub, reads it, and the scrub never rewrites what this build
// wrote.
//
// Fails closed: when the matcher reports an error, everything from where it
// was searching to the end of the message becomes one fixed notice; a text
// still changing after 8 passes becomes that notice whole. Bytes that are not
// valid UTF-8 never stop a value: they are part of it.
//
// Pure and thread-safe; the patterns are compiled once.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tyndle {

// Where a secret name may start inside a longer key (see above).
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
// may start where it starts (see above), blanks allowed before "=".
// The callback-URL forms ask this of each parameter name.
bool is_secret_name(std::string_view name);

namespace detail {
// redact with the matcher's match limit set; a tiny limit forces the error
// path.
std::string redact_with_match_limit(std::string_view msg, std::uint32_t match_limit);
// redact with at most `passes` passes; too few forces the unsettled path.
std::string redact_with_passes(std::string_view msg, int passes);
}  // namespace detail

}  // namespace tyndle
