// The script bridge's parts that need no window: how it reads a message's
// text out of the script value (its length first, then the text with its NUL
// characters).
#include <gtest/gtest.h>
#include <jsc/jsc.h>

#include <string>
#include <vector>

#include "platform/script_bridge.h"
#include "util/json.h"

namespace tyndle {
namespace {

// A script value of the test's own context, as WebKit hands one over.
class ScriptValues : public ::testing::Test {
 protected:
  JSCContext* ctx = jsc_context_new();
  ~ScriptValues() override { g_object_unref(ctx); }

  JSCValue* evaluate(const char* script) { return jsc_context_evaluate(ctx, script, -1); }
};

TEST_F(ScriptValues, LengthIsReadInUtf16UnitsWithoutConvertingTheText) {
  struct Case {
    const char* script;
    double length;
  };
  for (const Case& c :
       {Case{"''", 0}, Case{"'abc'", 3}, Case{"'a\\u0000b'", 3}, Case{"'\\u00e9\\u20ac'", 2},
        Case{"'\\ud83d\\ude00'", 2}, Case{"'\\ud800'", 1}, Case{"'x'.repeat(17 * 1024 * 1024)", 17825792}}) {
    g_autoptr(JSCValue) value = evaluate(c.script);
    EXPECT_EQ(detail::script_text_length(value), c.length) << c.script;
  }
}

TEST_F(ScriptValues, TextKeepsItsNulCharacters) {
  g_autoptr(JSCValue) value = evaluate("'[1]\\u0000\\u00e9 tail'");
  const detail::ScriptText text = detail::script_text(value);
  EXPECT_EQ(detail::text_of(text), std::string_view("[1]\0\xC3\xA9 tail", 11));
}

// A NUL outside a string ends the text for the JSON parser: taken as a C
// string, the message below would be a complete call to echo and answered.
TEST_F(ScriptValues, ACallMessageWithANulAfterItIsRefusedForTheNul) {
  MethodTable table;
  table.add({"echo", {{"value", std::nullopt}}, [](const std::vector<Json>& a) { return a[0]; }});
  g_autoptr(JSCValue) value = evaluate(R"('{"method":"echo","args":[1]}\u0000,"args":[2]}')");
  const detail::ScriptText text = detail::script_text(value);
  const Json reply = Json::parse(detail::reply_to(table, detail::text_of(text)));
  EXPECT_EQ(reply["ok"], false) << reply;
  EXPECT_EQ(reply["error"]["message"], "the bridge message is not JSON: not valid JSON: a NUL byte outside a string");
}

}  // namespace
}  // namespace tyndle
