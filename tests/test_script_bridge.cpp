// The script bridge's parts that need no window: which document of a view it
// answers, and how it reads a message's text out of the script value (its
// length first, then the text with its NUL characters).
#include <gtest/gtest.h>
#include <jsc/jsc.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "platform/script_bridge.h"
#include "util/json.h"

namespace tyndle {
namespace {

// Events of a view as its signals report them: "started" and "committed"
// loads, "hello X" from the script of document X, and "gone".
struct GateCase {
  const char* name;
  std::vector<std::string> events;
  std::string live;                  // the document answered at the end ("" none)
  std::vector<std::string> stopped;  // documents whose calls were ended
};

void PrintTo(const GateCase& c, std::ostream* os) { *os << c.name; }

class Gate : public ::testing::TestWithParam<GateCase> {};

TEST_P(Gate, AnswersOnlyTheLiveDocumentAndEndsTheCallsOfTheOthers) {
  const GateCase& c = GetParam();
  DocumentGate gate;
  std::map<std::string, std::stop_token> tokens;  // each document's, as its calls get it
  for (const std::string& event : c.events) {
    if (event == "started") gate.load_started();
    if (event == "committed") gate.load_committed();
    if (event == "gone") gate.view_gone();
    if (event.starts_with("hello ")) {
      gate.hello(event.substr(6));
      tokens.try_emplace(event.substr(6), gate.stop_token());
    }
  }
  for (const auto& [document, token] : tokens) {
    EXPECT_EQ(gate.is_live(document), document == c.live) << document;
    const bool ended = std::find(c.stopped.begin(), c.stopped.end(), document) != c.stopped.end();
    EXPECT_EQ(token.stop_requested(), ended) << document;
  }
  EXPECT_FALSE(gate.is_live(""));
}

INSTANTIATE_TEST_SUITE_P(
    Views, Gate,
    ::testing::Values(
        GateCase{"first_load", {"started", "committed", "hello A"}, "A", {}},
        GateCase{"reload_committed_before_the_new_hello",
                 {"started", "committed", "hello A", "started", "committed", "hello B"},
                 "B",
                 {"A"}},
        GateCase{"reload_committed_after_the_new_hello",
                 {"started", "committed", "hello A", "started", "hello B", "committed"},
                 "B",
                 {"A"}},
        // A page without the bridge's script says no hello: nobody is answered.
        GateCase{"page_without_the_bridge", {"started", "committed", "hello A", "started", "committed"}, "", {"A"}},
        // A load that never commits (refused, failed before a response) leaves
        // the page as it was.
        GateCase{"load_that_never_commits", {"started", "committed", "hello A", "started"}, "A", {}},
        GateCase{"closed_view", {"started", "committed", "hello A", "gone"}, "", {"A"}},
        GateCase{"repeated_hello", {"started", "committed", "hello A", "hello A"}, "A", {}},
        GateCase{
            "three_documents",
            {"started", "committed", "hello A", "started", "committed", "hello B", "started", "committed", "hello C"},
            "C",
            {"A", "B"}}),
    [](const auto& info) { return std::string(info.param.name); });

// A script value of the test's own context, as WebKit hands one over. The
// context lives as long as the process: the engine's teardown of its last
// context calls into the standard library's shared pointers across the
// library boundary, which the sanitizer build takes for a bad type.
class ScriptValues : public ::testing::Test {
 protected:
  static JSCContext* context() {
    static JSCContext* ctx = jsc_context_new();
    return ctx;
  }
  JSCValue* evaluate(const char* script) { return jsc_context_evaluate(context(), script, -1); }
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
