#include <gtest/gtest.h>

#include "core/logsafe.h"

using tyndle::core::redact;
using tyndle::core::visible_text;

namespace {

struct Case {
  const char* name;
  std::string in;
  std::string out;
};

const Case kCases[] = {
    {"fragment token, state kept", "halvek://app-open#access_token=eyJ.abc-def&state=xyz",
     "halvek://app-open#access_token=***&state=xyz"},
    {"reset query, both masked", "halvek://app-open?oid=42&resetPassCode=Zz9",
     "halvek://app-open?oid=***&resetPassCode=***"},
    {"every secret name", "id_token=a refresh_token=b code=c otp=d hotp=e password=f",
     "id_token=*** refresh_token=*** code=*** otp=*** hotp=*** password=***"},
    {"upper case keeps its case", "CODE=abc Code=1 RESETPASSCODE=x", "CODE=*** Code=*** RESETPASSCODE=***"},
    {"inside a longer word", "xcode=1 auth_code=2 9code=3 passwordConfirm=4",
     "xcode=1 auth_code=2 9code=3 passwordConfirm=4"},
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
    {"value with a line feed is not matched", "{\"password\": \"abc\ndef\"}", "{\"password\": \"abc\ndef\"}"},
    {"key in any case", R"({"Access_Token": "t"})", R"({"Access_Token": "***"})"},
    {"no secrets", "start argv=['/usr/bin/Tyndle'] platform=Linux", "start argv=['/usr/bin/Tyndle'] platform=Linux"},
    {"invalid utf-8 is tolerated", "\xFF\xFE code=1", "\xFF\xFE code=***"},
};

TEST(Redact, TableOfForms) {
  for (const auto& c : kCases) EXPECT_EQ(redact(c.in), c.out) << c.name;
}

TEST(Redact, IsIdempotent) {
  for (const auto& c : kCases) {
    const std::string once = redact(c.in);
    EXPECT_EQ(redact(once), once) << c.name;
  }
}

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
    {"unterminated escaped value on its line", "{\"code\": \"abc\nnext", "{\"code\": \"abc\nnext"},
};

TEST(Redact, HostileShapes) {
  for (const auto& c : kHostileCases) {
    const std::string once = redact(c.in);
    EXPECT_EQ(once, c.out) << c.name;
    EXPECT_EQ(redact(once), once) << c.name << " (twice)";
  }
}

// A long token once made the matcher give up and copy the rest in clear.
TEST(Redact, LongValuesAreMaskedAndLaterSecretsToo) {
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
  const std::string out = tyndle::core::detail::redact_with_match_limit(msg, 1);
  EXPECT_EQ(out.find("abc"), std::string::npos) << out;
  EXPECT_EQ(out.find("123456"), std::string::npos) << out;
  EXPECT_NE(out.find(tyndle::core::REDACTION_FAILED_NOTICE), std::string::npos) << out;
  // A generous limit changes nothing.
  EXPECT_EQ(tyndle::core::detail::redact_with_match_limit(msg, 10000000), redact(msg));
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
  };
  for (const auto& c : cases) EXPECT_EQ(visible_text(c.in), c.out);
  EXPECT_EQ(tyndle::core::log_message_text("STARTUP FAILED:\n\ttrace\r\xFF"), "STARTUP FAILED:\n\ttrace\\x0d\\xff");
}

}  // namespace
