#include <gtest/gtest.h>

#include "core/logsafe.h"

using tyndle::core::redact;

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

}  // namespace
