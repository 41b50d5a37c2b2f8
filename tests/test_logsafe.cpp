/*
 * Checks the log redactor through tables of inputs and their exact expected outputs. `redact`
 * replaces a secret's value with *** wherever a secret parameter name stands before it: URL query
 * and fragment parameters, quoted and JSON forms, escaped and percent-encoded forms. All other
 * text comes back byte for byte. Most tables are also fed through `redact` a second time to show
 * that a second pass changes nothing. Further tests check that `is_secret_name` agrees with
 * `redact`, that `log_piece` redacts before it escapes control and invalid bytes, the fail-closed
 * limits, the notice returned when redaction cannot settle or a match fails, and the rules-version
 * hash.
 */
#include <gtest/gtest.h>

#include <cctype>
#include <span>
#include <vector>

#include "shell/logsafe.h"

using tyndle::log_piece;
using tyndle::redact;

namespace {

// One row of every table here: `name` is streamed into the failure message so a mismatch names its
// row, `in` goes to the function under test, and `out` is the exact text expected back.
struct Case {
  const char* name;
  // A std::string rather than a const char*, so a row can hold an embedded NUL byte, as the
  // nul-byte row builds with an explicit length of 14.
  std::string in;
  std::string out;
};

// Basic forms. An unquoted value ends at white space (including a non-ASCII space), &, # or a
// quote, but not at a comma, a parenthesis or a second =, so "f(code=a,b,c) next" loses ")" too. A
// name preceded by a letter, digit, _ or - is not matched. An empty unquoted value is left empty,
// while an empty quoted value still becomes ***.
const Case kCases[] = {
    {"fragment token, state kept", "halvek://app-open#access_token=eyJ.abc-def&state=xyz",
     "halvek://app-open#access_token=***&state=xyz"},
    {"reset query, both masked", "halvek://app-open?oid=42&resetPassCode=Zz9",
     "halvek://app-open?oid=***&resetPassCode=***"},
    {"every secret name", "id_token=a refresh_token=b code=c otp=d hotp=e password=f",
     "id_token=*** refresh_token=*** code=*** otp=*** hotp=*** password=***"},
    {"upper case keeps its case", "CODE=abc Code=1 RESETPASSCODE=x", "CODE=*** Code=*** RESETPASSCODE=***"},
    {"inside a longer word", "xcode=1 error_code=2 9code=3 passwordConfirm=4 x-code=5",
     "xcode=1 error_code=2 9code=3 passwordConfirm=4 x-code=5"},
    {"letter of another script before",
     "\xC3\xA9"
     "code=1",
     "\xC3\xA9"
     "code=1"},
    {"value runs to white space", "f(code=a,b,c) next", "f(code=*** next"},
    {"second equals sign belongs to the value", "code=a=b&x=1", "code=***&x=1"},
    {"value stops at # and quotes", "code=abc#frag 'code=q' \"code=w\"", "code=***#frag 'code=***' \"code=***\""},
    {"empty value stays", "code=&next=1", "code=&next=1"},
    {"unicode space ends the value", "code=abc\xC2\xA0rest", "code=***\xC2\xA0rest"},
    {"json string", R"({"password": "hunter2", "user": "bob"})", R"({"password": "***", "user": "bob"})"},
    {"printed map", "{'password': 'x', 'otp': '123'}", "{'password': '***', 'otp': '***'}"},
    {"mixed quote kinds around the key", R"({'password": 'ab"c'})", R"({'password": '***'})"},
    {"json key without blanks", R"({"code":"abc"})", R"({"code":"***"})"},
    {"empty quoted value", R"({"password": ""})", R"({"password": "***"})"},
    {"json number", R"({"otp": 123456, "n": 1})", R"({"otp": ***, "n": 1})"},
    {"json literal at the end", R"({"otp": true})", R"({"otp": ***})"},
    {"escaped quote inside the value", R"({"password": "a\"b", "x": "y"})", R"({"password": "***", "x": "y"})"},
    {"a line feed ends a quoted value", "{\"password\": \"abc\ndef\"}", "{\"password\": \"***\ndef\"}"},
    {"key in any case", R"({"Access_Token": "t"})", R"({"Access_Token": "***"})"},
    {"no secrets", "start argv=['/usr/bin/Tyndle'] platform=Linux", "start argv=['/usr/bin/Tyndle'] platform=Linux"},
    {"invalid utf-8 is tolerated", "\xFF\xFE code=1", "\xFF\xFE code=***"},
};

// Every basic row is compared exactly, so an output that also keeps part of the secret or changes
// a neighbouring byte fails.
TEST(Redact, TableOfForms) {
  for (const auto& c : kCases) EXPECT_EQ(redact(c.in), c.out) << c.name;
}

// Redacted output is fed back in, so the test fails if *** or the text around it forms a new
// name=value match or shifts where a value ends.
TEST(Redact, IsIdempotent) {
  for (const auto& c : kCases) {
    const std::string once = redact(c.in);
    EXPECT_EQ(redact(once), once) << c.name;
  }
}

// Each line is read on its own: the timestamps, the argv list and the bracketed tag pass through,
// only the oid, resetPassCode and password values become ***, and both line feeds stay.
TEST(Redact, MultiLineTextOnlyChangesSecretValues) {
  const std::string log =
      "2026-03-05T09:41:07  start argv=['x', 'halvek://app-open?oid=1&resetPassCode=2']\n"
      "2026-03-05T09:41:08  [oauth_bridge] payload {'password': 'pw', 'user': 'u'}\n";
  const std::string expected =
      "2026-03-05T09:41:07  start argv=['x', 'halvek://app-open?oid=***&resetPassCode=***']\n"
      "2026-03-05T09:41:08  [oauth_bridge] payload {'password': '***', 'user': 'u'}\n";
  EXPECT_EQ(redact(log), expected);
}

// Shapes in which secrets have leaked: long values, bad bytes, encodings,
// encoded separators and escaped quotes.
const Case kHostileCases[] = {
    {"bad byte inside a value", "halvek://app-open#access_token=ab\xFFTOKENTAIL&state=1",
     "halvek://app-open#access_token=***&state=1"},
    {"nul byte inside a value", std::string("code=ab\0cd&x=1", 14), "code=***&x=1"},
    {"encoded separators inside the value", "signinwithapple://cb?code=abc%26def%20ghi&id_token=tok%23frag%27q",
     "signinwithapple://cb?code=***&id_token=***"},
    {"query encoded once", "halvek://app-open?x%3D1%26code%3Dabc%2526def%26state%3Ds",
     "halvek://app-open?x%3D1%26code%3D***%26state%3Ds"},
    {"query encoded twice", "next=%3Fcode%253Dsecret99%2526state%253D1", "next=%3Fcode%253D***%2526state%253D1"},
    {"query encoded three times", "u=code%25253Dsecret99%252526s%25253D1", "u=code%25253D***%252526s%25253D1"},
    {"lower-case escapes", "u=code%3dsecret99%26s%3d1", "u=code%3d***%26s%3d1"},
    {"encoded json", "%7B%22password%22%3A%20%22hunter2%22%7D", "%7B%22password%22%3A%20%22***%22%7D"},
    {"escaped quotes around the key", R"('{\'password\': "hunter2"}')", R"('{\'password\': "***"}')"},
    {"escaped quotes around both", R"("{\"otp\": \"123456\", \"n\": 1}")", R"("{\"otp\": \"***\", \"n\": 1}")"},
    {"escaped quote inside an escaped value", R"(\"password\": \"a\\\"b\", \"u\": 1)",
     R"(\"password\": \"***\", \"u\": 1)"},
    {"escaped twice", R"(\\\"code\\\": \\\"s3cret\\\")", R"(\\\"code\\\": \\\"***\\\")"},
    {"url form inside escaped quotes", R"(\"code=abc\" next)", R"(\"code=***\" next)"},
    {"a value closing on the next key's quote", R"({"otp": ""password": "pw"})", R"({"otp": "***"password": "***"})"},
    {"unterminated escaped value on its line", "{\"code\": \"abc\nnext", "{\"code\": \"***\nnext"},
    // A line break shown as an escape still ends the word before a name: the
    // writers' own escapes (\x0a, \x0d), quoted and JSON texts (\n, \t,
    // \u000a), and an HTML-safe JSON ampersand (\u0026).
    {"after an escaped line feed", R"(a\x0apassword=hunter22 b\x0dCODE=s3cret99)",
     R"(a\x0apassword=*** b\x0dCODE=***)"},
    {"after quoted-text escapes", R"('line\ncode=s3cret99', "x\totp=123456\r\nid_token=tok")",
     R"('line\ncode=***', "x\totp=***")"},
    {"after a json unicode escape", R"({"url": "https://h/?a=1\u0026access_token=tok123456\u000aoid=42"})",
     R"({"url": "https://h/?a=1\u0026access_token=***"})"},
    {"an escape that is no escape keeps its word", R"(a\x0gcode=1 \xcode=1 \u00code=1)",
     R"(a\x0gcode=1 \xcode=1 \u00code=1)"},
    // %ac stands for no ASCII character: decoding it would eat the name.
    {"a literal % before a name", "x=1&%access_token=S3CRET&state=s", "x=1&%access_token=***&state=s"},
};

// Each hostile row is checked twice: first against its expected output, then for a second pass
// that leaves that output unchanged. This covers values holding a bad byte, a NUL, encoded
// separators or escaped quotes.
TEST(Redact, HostileShapes) {
  for (const auto& c : kHostileCases) {
    const std::string once = redact(c.in);
    EXPECT_EQ(once, c.out) << c.name;
    EXPECT_EQ(redact(once), once) << c.name << " (twice)";
  }
}

// Shapes of a secret under its name: quotes, blanks and a colon around the
// separator, nested values, values left open, \u escapes and deep
// percent-encoding. Each value is masked up to its natural end, no further.
const Case kShapeCases[] = {
    {"double-quoted after =", R"(login password="S3CRET" next)", R"(login password="***" next)"},
    {"single-quoted after =", "password='S3CRET' next", "password='***' next"},
    {"escaped quote inside a quoted value", R"(password="x\"S3CRET" n=1)", R"(password="***" n=1)"},
    {"blanks around =", "password = S3CRET next", "password = *** next"},
    {"colon", "password: S3CRET next", "password: *** next"},
    {"colon with blanks after another key", "user=bob, otp : 123456", "user=bob, otp : ***"},
    {"colon and a quoted value", "{otp: '123456', n: 1}", "{otp: '***', n: 1}"},
    {"nested object", R"({"password": {"v": "S3CRET"}, "u": 1})", R"({"password": ***, "u": 1})"},
    {"nested array", R"({"code": ["a", {"b": "S3CRET"}], "u": 1})", R"({"code": ***, "u": 1})"},
    {"bracket inside a nested text", R"({"password": {"v": "}S3CRET"}} x)", R"({"password": ***} x)"},
    {"nested after =", "password={v: S3CRET} next", "password=*** next"},
    {"a quoted key holding a separator", R"({"db=password": "S3CRET", "smtp:otp": 12, "u": 1})",
     R"({"db=password": "***", "smtp:otp": ***, "u": 1})"},
    {"a quoted key without its opening quote", R"(x=1, password": "S3CRET" next)", R"(x=1, password": "***" next)"},
    {"nested value left open", R"(payload {"password": {"v": "S3CRET")", R"(payload {"password": ***)"},
    {"nested value open to the end of its line", "{\"password\": {\"v\": 1,\nnext: 2", "{\"password\": ***\nnext: 2"},
    {"quoted value open at the end", R"(payload {"password": "S3CRET)", R"(payload {"password": "***)"},
    {"quoted value open at the end after =", "password='S3CRET", "password='***"},
    {"a line feed ends an unquoted value", "password: S3CRET\nnext: 1", "password: ***\nnext: 1"},
    {"quotes written as \\u0022", R"({\u0022password\u0022: \u0022S3CRET\u0022, \u0022u\u0022: 1})",
     R"({\u0022password\u0022: \u0022***\u0022, \u0022u\u0022: 1})"},
    {"key letter written as \\u0070", R"({"\u0070assword": "S3CRET"})", R"({"\u0070assword": "***"})"},
    {"upper-case \\u escape", R"({"\u0070ASSWORD": "S3CRET"})", R"({"\u0070ASSWORD": "***"})"},
    {"\\u0022 inside a value is the value's", R"({"password": "a\u0022S3CRET", "u": 1})",
     R"({"password": "***", "u": 1})"},
    {"escaped quote before more escaping", R"(state={\"password\":\"x\\\"QSECRET1\"})",
     R"(state={\"password\":\"***\"})"},
    {"encoded four times", "u=code%2525253Dsec%2525252526TAIL%25252526s%2525253D1",
     "u=code%2525253D***%25252526s%2525253D1"},
    {"a key found by decoding, an escape after it", "x%3D%2522password%2522%253A%2522S3%255C%2522CRET%2522%7D",
     "x%3D%2522password%2522%253A%2522***%2522%7D"},
    {"a \\u escape in the key leaves %22 in the value", R"({"\u0069d_token": "a%22%22b"})",
     R"({"\u0069d_token": "***"})"},
    {"encoded blanks open the value", "code=%20%20S3C%0ARET next", "code=*** next"},
    {"an encoded quote opens a value that runs on", "code=%22S3C%22RET next", "code=*** next"},
    // A key inside a masked value whose own value runs further.
    {"a key inside an unquoted value", "code=x(password: S3CRET next", "code=*** *** next"},
    {"a key inside a quoted value", "{'otp': 'a code=' S3CRET'}", "{'otp': '***'***'}"},
    // Other keys keep their values, also when a secret name ends them.
    {"a name that is not the whole key", "exit code: 3, exit code = 4, exit\tcode : 5",
     "exit code: 3, exit code = 4, exit\tcode : 5"},
    {"a quoted key that is not a secret name", R"({"exit code": 3, "error code": "E1"})",
     R"({"exit code": 3, "error code": "E1"})"},
    {"a name that is the whole key after punctuation", "status=1; code: 3 (otp = 4)", "status=1; code: *** (otp = ***"},
    {"no value after the separator", "password: \nnext", "password: \nnext"},
    {"a colon in a word", "passwords: 2 otpx: 3", "passwords: 2 otpx: 3"},
};

// A nested object or array after a secret name becomes a single ***, brackets included, and a
// value left open is masked to the end of its line. The second `redact` confirms that these
// outputs settle too.
TEST(Redact, ShapesUnderASecretName) {
  for (const auto& c : kShapeCases) {
    const std::string once = redact(c.in);
    EXPECT_EQ(once, c.out) << c.name;
    EXPECT_EQ(redact(once), once) << c.name << " (twice)";
  }
}

// code and oid are ordinary words inside longer phrases and need the whole
// key; every other name is masked after a word boundary, with blanks or a
// colon too.
const Case kWholeKeyCases[] = {
    {"after another key's value", "login failed user=bob password: hunter2", "login failed user=bob password: ***"},
    {"after a word, blanks around =", "then password = S3CRET next", "then password = *** next"},
    {"in a sentence", "wrong password: S3CRET", "wrong password: ***"},
    {"a one-time password after a word", "sms otp: 123456", "sms otp: ***"},
    {"a quoted value in a printed map", R"({user: bob password: "pw two"})", R"({user: bob password: "***"})"},
    {"a quoted key of two words", R"({"sms otp": "123456", "exit code": 3})", R"({"sms otp": "***", "exit code": 3})"},
    {"code in longer phrases", "exit code: 3, zip code: 12345, then code = 7, error code : E1",
     "exit code: 3, zip code: 12345, then code = 7, error code : E1"},
    {"code and oid inside longer keys", "error_code=5 x-code=6 barcode=1 unicode=yes void=2 android_oid=3",
     "error_code=5 x-code=6 barcode=1 unicode=yes void=2 android_oid=3"},
    {"after a line break other than a line feed", "done\rcode: 42 done\\ncode: 43", "done\rcode: *** done\\ncode: ***"},
    {"code and oid as whole keys", "code: 42 (oid = 7)\n  code : 8 --code=9",
     "code: *** (oid = ***\n  code : *** --code=***"},
    {"the json key code", R"({"code": 1, "error_code": 2, "exit code": 3})",
     R"({"code": ***, "error_code": 2, "exit code": 3})"},
};

// Run once only. For code and oid the expected result depends on the whole key before the
// separator: "exit code: 3" keeps 3, while "status=1; code: 3" and "code: 42" are masked.
TEST(Redact, WholeKeyOnlyForCodeAndOid) {
  for (const auto& c : kWholeKeyCases) EXPECT_EQ(redact(c.in), c.out) << c.name;
}

// The names that a web page (camel case), an OAuth flow, a presigned upload
// URL and an HTTP header use.
const Case kNameCases[] = {
    {"camel-case token names and a suffixed password",
     R"({"accessToken":"A1","idToken":"I1","refreshToken":"R1","user_password":"P1"})",
     R"({"accessToken":"***","idToken":"***","refreshToken":"***","user_password":"***"})"},
    {"hyphenated and longer token names",
     "id-token=a my_access_token=b x-access-token: c newRefreshToken=d userPassword=e",
     "id-token=*** my_access_token=*** x-access-token: *** newRefreshToken=*** userPassword=***"},
    {"a name that does not end the key", "passwordConfirm=1 paid_token=2 smsOtp=3 tokenCode=4",
     "passwordConfirm=1 paid_token=2 smsOtp=3 tokenCode=4"},
    {"OAuth names",
     "signinwithapple://"
     "cb?authorization_code=S1&refreshToken=S2&client_secret=S3&code_verifier=S4&auth_code=S5&state=ok",
     "signinwithapple://"
     "cb?authorization_code=***&refreshToken=***&client_secret=***&code_verifier=***&auth_code=***&state=ok"},
    {"a presigned credential alone", "https://b.example/c.mp4?X-Amz-Credential=AKIA%2F20260101&X-Amz-Expires=900",
     "https://b.example/c.mp4?X-Amz-Credential=***&X-Amz-Expires=900"},
    {"presigned upload URL",
     "https://b.example/c.mp4?X-Amz-Algorithm=AWS4-HMAC-SHA256&X-Amz-Credential=AKIA%2F20260101%2Fus-east-1%2Fs3"
     "&X-Amz-Security-Token=IQoJb3&x-amz-signature=5d67&X-Amz-Expires=900",
     "https://b.example/c.mp4?X-Amz-Algorithm=AWS4-HMAC-SHA256&X-Amz-Credential=***"
     "&X-Amz-Security-Token=***&x-amz-signature=***&X-Amz-Expires=900"},
    {"Authorization header: the scheme word stays, the rest of the line goes",
     "Authorization: Bearer eyJhbGciOi.x.y\nAuthorization: Digest username=\"bob\", response=\"6629fae4\"\nnext",
     "Authorization: Bearer ***\nAuthorization: Digest ***\nnext"},
    {"Basic credentials in a printed map", "{'authorization': 'Basic dXNlcjpwdw==', 'n': 1}",
     "{'authorization': 'Basic ***', 'n': 1}"},
    {"no known scheme: the whole value", "Authorization: Custom k=eyJhbGciOi, s=x\nnext", "Authorization: ***\nnext"},
    // Case folding turns U+017F into s and U+212A into k.
    {"letters that fold to a name's",
     "pa\xC5\xBF\xC5\xBFword=S1 access_to\xE2\x84\xAA"
     "en=S2",
     "pa\xC5\xBF\xC5\xBFword=*** access_to\xE2\x84\xAA"
     "en=***"},
};

// A name counts when the secret word ends the key at a case change or separator (userPassword,
// my_access_token, X-Amz-Credential), not when the word starts the key or sits inside it
// (passwordConfirm, tokenCode). For an Authorization value, a known scheme word stays visible and
// the rest of the line is masked.
TEST(Redact, NamesOfPagesOAuthAndPresignedUrls) {
  for (const auto& c : kNameCases) EXPECT_EQ(redact(c.in), c.out) << c.name;
}

// One definition of the names: a parameter name is a secret's exactly when
// the redactor masks the value after it.
TEST(IsSecretName, AgreesWithTheRedactor) {
  // Each name paired with whether it names a secret. Examples: userPassword is a secret but
  // userpassword is not, because the suffix needs a boundary before it; "zip code" and "code " are
  // secrets but "zip code " is not; X-Amz-Signature is but X-Amz-Date is not.
  const std::pair<std::string, bool> names[] = {
      {"code", true},
      {"CODE", true},
      {"error_code", false},
      {"x-code", false},
      {"xcode", false},
      {"auth_code", true},
      {"user_password", true},
      {"userPassword", true},
      {"passwordConfirm", false},
      {"userpassword", false},
      {"refreshToken", true},
      {"x-access-token", true},
      {"X-Amz-Signature", true},
      {"X-Amz-Date", false},
      {"state", false},
      {"sms_otp", true},
      {"smsOtp", false},
      {"zip code", true},
      {"zip code ", false},
      {"code ", true},
      {"pa\xC5\xBF\xC5\xBFword", true},
  };
  for (const auto& [name, secret] : names) {
    EXPECT_EQ(tyndle::is_secret_name(name), secret) << name;
    // The same name judged by the redactor: a secret name must come back as exactly name=***, and
    // a non-secret must come back as anything else, so the two definitions cannot drift apart.
    EXPECT_EQ(redact(name + "=S3CRET") == name + "=***", secret) << name;
  }
}

// Blanks around a separator are every Unicode white space character but the
// line feed, also as the escapes that older builds wrote into the log.
TEST(Redact, BlanksAreEveryUnicodeWhiteSpace) {
  // Space, tab, vertical tab, form feed, carriage return and multi-byte UTF-8 white space
  // sequences. The line feed is left out, as the last check of this test shows it cannot start a
  // value.
  const char* const blanks[] = {
      " ",        "\t",           "\v",           "\f",           "\r",           "\xC2\x85",
      "\xC2\xA0", "\xE1\x9A\x80", "\xE2\x80\x83", "\xE2\x80\xA8", "\xE2\x80\xAF", "\xE3\x80\x80"};
  // Each blank is placed on both sides of = and after a JSON colon. Unescaped, the blanks stay in
  // the output and only the value becomes ***, even a quoted value that itself contains a space.
  for (const std::string b : blanks) {
    EXPECT_EQ(redact("password" + b + "=" + b + "S3CRET next"), "password" + b + "=" + b + "*** next") << b;
    EXPECT_EQ(redact("{\"otp\":" + b + "\"12 34\"}"), "{\"otp\":" + b + "\"***\"}") << b;
  }
  // Escaped, they are blanks before the separator and before a quote; before
  // an unquoted value they may be its own first characters.
  for (const std::string b : {"\\x09", "\\t", "\\u2028"}) {
    // An escaped blank before the separator is kept, but directly after = it is read as the start
    // of the unquoted value and vanishes into ***. After a JSON colon, before a quote, it stays a
    // blank and only the quoted value is masked.
    EXPECT_EQ(redact("password" + b + "=" + b + "S3CRET next"), "password" + b + "=*** next") << b;
    EXPECT_EQ(redact("{\"otp\":" + b + "\"12 34\"}"), "{\"otp\":" + b + "\"***\"}") << b;
  }
  // A backslash escape right after = begins the value, so both the \t and the \F sequences are
  // masked together with the text after them.
  EXPECT_EQ(redact(R"(password=\tS3CRET code=\FS3CRET)"), "password=*** code=***");
  // A line feed is no blank: a value never starts on the next line.
  EXPECT_EQ(redact("password:\nnext line"), "password:\nnext line");
}

// Outside text is redacted as the one line it becomes, then escaped: blanks
// and line breaks are read before they turn into escapes.
TEST(LogPiece, RedactsBeforeItEscapes) {
  // `log_piece` redacts the raw text first and escapes afterwards. A real tab around = is
  // therefore still a blank when names are matched, and only then appears as \x09. A line feed
  // inside a quoted value is masked with that value, and the CR LF after "password:" is swallowed
  // into *** rather than escaped.
  const Case cases[] = {
      {"tabs around separators",
       "password\t=\thunter2 | password=\t\"correct horse\" | {\"password\":\t\"correct horse battery\"}",
       R"(password\x09=*** | password=\x09"***" | {"password":\x09"***"})"},
      {"a callback argument", "signinwithapple://cb?code\t=\tS3CRET&state=s1",
       R"(signinwithapple://cb?code\x09=***&state=s1)"},
      {"a quoted value across a line feed", "{\"password\": \"ab\ncd\", \"u\": 1}", R"({"password": "***", "u": 1})"},
      {"a value after a line break", "password:\r\nS3CRET next", "password:*** next"},
  };
  for (const auto& c : cases) EXPECT_EQ(tyndle::log_piece(c.in), c.out) << c.name;
}

// Redaction settles: redacting again changes nothing, and neither does it
// change what a writer made of any text (the next start's scrub reads it).
TEST(Redact, RedactedAndWrittenTextsAreFixedPoints) {
  // What one `redact` makes of the text on the next line: the bracketed oid value, with its inner
  // space and the "&next=/home" after it, becomes a single ***, stopping at the blank before
  // state.
  const std::string settled = R"(GET /cb?"oid" : *** state=ok)";
  EXPECT_EQ(redact(R"(GET /cb?"oid" : ["a b", 3]&next=/home state=ok)"), settled);
  // Starts with two texts mixing tabs, line breaks inside quoted and bracketed values and nested
  // escapes, then adds the input of every row of all five tables.
  std::vector<std::string> texts = {R"(GET /cb?"oid" : ["a b", 3]&next=/home state=ok)",
                                    "code=a\tb password=\"x\ny\" 'otp': [1,\n2] \\\"code\\\": \\\"S\\\"\rnext"};
  for (const std::span<const Case> table :
       {std::span<const Case>(kCases), std::span<const Case>(kHostileCases), std::span<const Case>(kShapeCases),
        std::span<const Case>(kWholeKeyCases), std::span<const Case>(kNameCases)})
    for (const Case& c : table) texts.push_back(c.in);
  for (const std::string& text : texts) {
    const std::string once = redact(text);
    EXPECT_EQ(redact(once), once) << text;
    // The output of `log_piece` and of `log_message` must also be fixed points of `redact`.
    // Otherwise the escapes a writer adds could make a later redact find a new value or move where
    // one ends.
    for (const std::string& written : {tyndle::log_piece(text), tyndle::log_message(text)})
      EXPECT_EQ(redact(written), written) << text;
  }
}

// A text that would need more passes than allowed is withheld whole.
TEST(Redact, UnsettledTextIsWithheld) {
  const std::string text = R"(GET /cb?"oid" : ["a b", 3]&next=/home state=ok)";
  // With one pass allowed, this text has not yet settled, so the whole of it is replaced by
  // REDACTION_FAILED_NOTICE rather than returned half-redacted.
  EXPECT_EQ(tyndle::detail::redact_with_passes(text, 1), tyndle::REDACTION_FAILED_NOTICE);
  // Two passes are enough to reach the settled form already checked in the fixed-point test.
  EXPECT_EQ(tyndle::detail::redact_with_passes(text, 2), R"(GET /cb?"oid" : *** state=ok)");
}

// Each fail-closed limit, reached and not: past it, the value is masked to
// the end of its line even where a reading at that depth would stop sooner.
TEST(Redact, FailClosedLimits) {
  // times=1 gives %3D and times=3 gives %25253D: each extra level encodes the previous % as %25.
  auto encoded_separator = [](int times) {  // "=" percent-encoded `times` times
    std::string out = "%";
    for (int t = 1; t < times; ++t) out += "25";
    return out + "3D";
  };
  auto unicode_separator = [](int times) {  // "=" written as \u003d, its backslash so `times - 1` times
    std::string out = "\\";
    for (int t = 1; t < times; ++t) out += "u005c";
    return out + "u003d";
  };
  // At fifteen backslashes before a quote, the quote is still read as one; sixteen is the first
  // depth past the limit.
  const std::string bs15(15, '\\'), bs16(16, '\\');
  // `n` kinds of search: closing quotes of both kinds, escaped 0 to 15 levels.
  auto kinds = [](size_t n, const std::string& value) {
    // For k=0 the line is {"code": "value"}. For k=17 the quotes are single and each has one
    // backslash before it, since 17 % 16 is 1. So each of the first 32 values of k gives a
    // different quote-and-depth combination, which the matcher searches for separately.
    std::string lines;
    for (size_t k = 0; k < n; ++k) {
      const std::string q(1, k < 16 ? '"' : '\''), b(k % 16, '\\');
      lines += "{" + q + "code" + q + ": " + b + q + value + b + q + "}\n";
    }
    return lines;
  };
  // At each limit the value ends where it normally would, and " tail" stays. One step past the
  // limit, the value is masked through " tail" up to the line feed, and the next line is kept. At
  // 256 decodings the value is still masked to the line end, so the depth counter does not wrap
  // back under the limit.
  const Case cases[] = {
      {"a key after 32 decodings", "password" + encoded_separator(32) + "S3CRET tail",
       "password" + encoded_separator(32) + "*** tail"},
      {"a key after 33 decodings", "password" + encoded_separator(33) + "S3CRET tail\nnext",
       "password" + encoded_separator(33) + "***\nnext"},
      {"a key after 256 decodings: the count does not wrap", "password" + encoded_separator(256) + "S3CRET tail\nnext",
       "password" + encoded_separator(256) + "***\nnext"},
      {"a key after 33 \\u decodings", "password" + unicode_separator(33) + "S3CRET tail\nnext",
       "password" + unicode_separator(33) + "***\nnext"},
      {"a value escaped 15 levels", "password=" + bs15 + "\"S3CRET" + bs15 + "\" tail",
       "password=" + bs15 + "\"***" + bs15 + "\" tail"},
      {"a value escaped 16 levels", "password=" + bs16 + "\"S3CRET" + bs16 + "\" tail\nnext",
       "password=" + bs16 + "\"***\nnext"},
      {"a nested value under a key escaped 16 levels", bs16 + "\"code" + bs16 + "\": {\"v\": 1} tail\nnext",
       bs16 + "\"code" + bs16 + "\": ***\nnext"},
      {"the 32nd kind of search", kinds(31, "x") + "code=S3CRET tail", kinds(31, "***") + "code=*** tail"},
      {"the 33rd kind of search", kinds(32, "x") + "code=S3CRET tail\nnext", kinds(32, "***") + "code=***\nnext"},
  };
  for (const auto& c : cases) EXPECT_EQ(redact(c.in), c.out) << c.name;
}

// Every reserved character percent-encoded, as a URL writer does.
std::string percent_encoded(const std::string& text) {
  // Keeps letters, digits, _, - and . (tested with std::isalnum in the default C locale) and
  // writes every other byte as % plus two upper-case hex digits. For example, = becomes %3D, and a
  // second call turns that into %253D.
  static const char* const kHex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '_' || c == '-' || c == '.') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      // High nibble first, then the low nibble: the byte 0x26 gives %26.
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  return out;
}

TEST(Redact, PercentEncodingToAnyDepth) {
  const std::string shapes[] = {R"({"password": "S3C&R\"E=T", "u": "keep"})", "x?code=S3C%26R%23ET&u=keep",
                                "otp: 'S3C&RET' u=keep"};
  for (const std::string& shape : shapes) {
    std::string text = shape;
    // Each shape is encoded once more at every depth from 1 to 12 and put after "next=", so it is
    // a parameter value. At each depth no piece of the secret (S3C or ET) may remain, the
    // neighbouring value "keep" must survive, and a *** must appear.
    for (int depth = 1; depth <= 12; ++depth) {
      text = percent_encoded(text);
      const std::string out = redact("next=" + text);
      EXPECT_EQ(out.find("S3C"), std::string::npos) << depth << " " << out;
      EXPECT_EQ(out.find("ET"), std::string::npos) << depth << " " << out;
      EXPECT_NE(out.find("keep"), std::string::npos) << depth << " " << out;
      EXPECT_NE(out.find("***"), std::string::npos) << depth << " " << out;
    }
  }
}

// A long token once made the matcher give up and copy the rest in clear.
TEST(Redact, LongValuesAreMaskedAndLaterSecretsToo) {
  // Token lengths of 1500 bytes, 1 MiB and 8 MiB. Each message puts the token in a JSON value, an
  // unquoted value and an escaped-quote value, with a short otp after the first, so a secret that
  // follows a long value is checked too.
  for (size_t n : {size_t{1500}, size_t{1} << 20, size_t{8} << 20}) {
    const std::string token(n, 'A');
    const std::string msg = "start argv=['x', '{\"id_token\": \"" + token +
                            "\"}', '{\"otp\": \"123456\"}'] code=" + token + " {'password': \\'" + token + "\\'}";
    EXPECT_EQ(redact(msg),
              R"(start argv=['x', '{"id_token": "***"}', '{"otp": "***"}'] code=*** {'password': \'***\'})")
        << n;
  }
}

TEST(Redact, MatcherErrorsMaskTheRest) {
  const std::string msg = "plain start code=abc then {\"otp\": \"123456\"} and more";
  // A match limit of 1 makes the search fail early. Neither secret may then appear in the output,
  // and the notice must stand in their place.
  const std::string out = tyndle::detail::redact_with_match_limit(msg, 1);
  EXPECT_EQ(out.find("abc"), std::string::npos) << out;
  EXPECT_EQ(out.find("123456"), std::string::npos) << out;
  EXPECT_NE(out.find(tyndle::REDACTION_FAILED_NOTICE), std::string::npos) << out;
  // What comes before the place where the search failed stays.
  const std::string plain(200, '.');
  // With 200 dots before the message, the first 100 output characters are still those dots: text
  // before the place where the search failed is copied unchanged.
  EXPECT_EQ(tyndle::detail::redact_with_match_limit(plain + msg, 1).substr(0, 100), plain.substr(0, 100));
  // A generous limit changes nothing.
  EXPECT_EQ(tyndle::detail::redact_with_match_limit(msg, 10000000), redact(msg));
}

// What a scrub records of the rules it read a log under: a short hex hash,
// the same for every call.
TEST(RedactionRulesVersion, IsAShortHexHash) {
  const std::string version = tyndle::redaction_rules_version();
  EXPECT_EQ(version.size(), 16u);
  EXPECT_EQ(version.find_first_not_of("0123456789abcdef"), std::string::npos) << version;
  EXPECT_EQ(tyndle::redaction_rules_version(), version);
}

TEST(VisibleText, EscapesWhatCouldBreakALine) {
  const struct {
    std::string in, out;
  } cases[] = {
      {"a\nb\rc\td", "a\\x0ab\\x0dc\\x09d"},
      {std::string("nul\0x", 5), "nul\\x00x"},
      {"bad \xFF\xC3(", "bad \\xff\\xc3("},
      {"del \x7F nel \xC2\x85 ls \xE2\x80\xA8 ps \xE2\x80\xA9", "del \\x7f nel \\u0085 ls \\u2028 ps \\u2029"},
      {"caf\xC3\xA9 \xF0\x9F\x98\x80 \xC2\xA0ok", "caf\xC3\xA9 \xF0\x9F\x98\x80 \xC2\xA0ok"},
      {"overlong \xC0\xAF surrogate \xED\xA0\x80", "overlong \\xc0\\xaf surrogate \\xed\\xa0\\x80"},
      {"c1 csi \xC2\x9B[2J", "c1 csi \\u009b[2J"},
  };
  for (const auto& c : cases) EXPECT_EQ(log_piece(c.in), c.out);
  // `log_message` keeps the line feed and tab, so a multi-line message stays readable, but it
  // still escapes the carriage return and the bad byte.
  EXPECT_EQ(tyndle::log_message("STARTUP FAILED:\n\ttrace\r\xFF"), "STARTUP FAILED:\n\ttrace\\x0d\\xff");
}

}  // namespace
