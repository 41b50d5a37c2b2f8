/*
 * Tests the method table's dispatch and result envelope, the depth-limited JSON parser, and the
 * tyndle-call binary run as a child process, both as a single call and as a script read line by
 * line. The dispatch tests share a table built fresh by sample_table, so no test sees another's
 * changes. The process tests check exit codes and compare stdout, which holds one compact JSON
 * answer per line. The expected outputs fix the limits the tests rely on: a depth of 256, one line
 * per call, and exit code 2 for a bad invocation or an unreadable script.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "support/test_util.h"
#include "util/errors.h"
#include "util/method_table.h"

using namespace tyndle;

namespace {

// echo has one required and one defaulted parameter, so it accepts one or two arguments, nothing
// accepts none, and fail throws a ValueError so that the error envelope can be checked.
MethodTable sample_table() {
  MethodTable t;
  // Defaults fill in from the right: called with only "x", b takes 7 and the result is ["x", 7].
  t.add({"echo", {{"a", std::nullopt}, {"b", Json(7)}}, [](const std::vector<Json>& a) {
           return Json::array({a[0], a[1]});
         }});
  t.add({"nothing", {}, [](const std::vector<Json>&) { return Json(); }});
  t.add({"fail", {}, [](const std::vector<Json>&) -> Json { throw tyndle::ValueError("bad value"); }});
  return t;
}

TEST(Dispatch, DefaultsAndArity) {
  const auto t = sample_table();
  EXPECT_EQ(dispatch(t, "echo", {Json("x")}), Json::parse(R"(["x", 7])"));
  // An explicit null is a given argument, not a missing one, so it replaces the default 7.
  EXPECT_EQ(dispatch(t, "echo", {Json("x"), Json(nullptr)}), Json::parse(R"(["x", null])"));
  EXPECT_TRUE(dispatch(t, "nothing", {}).is_null());
  EXPECT_THROW(dispatch(t, "echo", {}), tyndle::TypeError);
  EXPECT_THROW(dispatch(t, "echo", {Json(1), Json(2), Json(3)}), tyndle::TypeError);
  EXPECT_THROW(dispatch(t, "nothing", {Json(1)}), tyndle::TypeError);
  // A name that was never added fails with the same TypeError as a wrong argument count.
  EXPECT_THROW(dispatch(t, "_private", {}), tyndle::TypeError);
}

TEST(Dispatch, ResultShape) {
  const auto t = sample_table();
  // The envelope's key order is fixed: ok comes first, then value or error, compared as compact
  // dump text.
  EXPECT_EQ(call_to_result(t, "echo", {Json(1)}).dump(), R"({"ok":true,"value":[1,7]})");
  EXPECT_EQ(call_to_result(t, "fail", {}).dump(),
            R"({"ok":false,"error":{"kind":"ValueError","message":"bad value"}})");
  const Json arity = call_to_result(t, "echo", {});
  EXPECT_EQ(arity["error"]["kind"], "TypeError");
  // The range "1 to 2" comes from one required parameter plus one defaulted parameter.
  EXPECT_EQ(arity["error"]["message"], "echo() takes 1 to 2 positional arguments but 0 were given");
}

TEST(Dispatch, TableRejectsBadDeclarations) {
  MethodTable t;
  t.add({"m", {}, [](const std::vector<Json>&) { return Json(); }});
  // Adding a second method with an existing name is refused.
  EXPECT_THROW(t.add({"m", {}, [](const std::vector<Json>&) { return Json(); }}), std::logic_error);
  // A required parameter after a defaulted one is refused, because defaults can only fill trailing
  // positions.
  EXPECT_THROW(t.add({"n", {{"a", Json(1)}, {"b", std::nullopt}}, [](const std::vector<Json>&) { return Json(); }}),
               std::logic_error);
}

// Builds depth brackets around inner, so nested(2, "1") is "[[1]]" and nested(3) is "[[[]]]",
// which is three levels deep.
std::string nested(int depth, const std::string& inner = "") {
  return std::string(static_cast<size_t>(depth), '[') + inner + std::string(static_cast<size_t>(depth), ']');
}

TEST(ParseJsonLimited, AcceptsUpToTheLimitAndRefusesDeeperBeforeBuilding) {
  // With the default limit of 256, the single leaf 1 survives 256 levels; flatten reaches it
  // without walking the levels by hand.
  EXPECT_EQ(parse_json_limited(nested(256, "1")).flatten().begin().value(), 1);
  EXPECT_THROW(parse_json_limited(nested(257, "1")), JsonTooDeep);
  // The limit includes the outermost container: three levels pass a limit of 3, and four levels
  // throw.
  EXPECT_NO_THROW(parse_json_limited(nested(3), 3));
  EXPECT_THROW(parse_json_limited(nested(4), 3), JsonTooDeep);
  // Objects count like arrays, and siblings do not add up.
  EXPECT_NO_THROW(parse_json_limited(R"({"a": {"b": [1]}, "c": {"d": [2]}})", 3));
  // The levels here are object, object, array and object, which makes four, one past the limit.
  EXPECT_THROW(parse_json_limited(R"({"a": {"b": [{}]}})", 3), JsonTooDeep);
  // Far past the limit, and unclosed: refused as too deep, not parsed.
  EXPECT_THROW(parse_json_limited(std::string(1000000, '[')), JsonTooDeep);
  EXPECT_THROW(parse_json_limited(std::string(100000, '{') + "\"a\":"), JsonTooDeep);
}

TEST(ParseJsonLimited, BracketsInsideStringsDoNotCount) {
  // The string holds 300 '[' characters and an escaped quote followed by braces; only the outer
  // array counts, so it parses under a limit of 1.
  const std::string text = "[\"" + std::string(300, '[') + "\\\"{{{\"]";
  const Json value = parse_json_limited(text, 1);
  EXPECT_EQ(value[0].get<std::string>(), std::string(300, '[') + "\"{{{");
  EXPECT_EQ(parse_json_limited(R"(["\\", ["x"]])", 2)[1][0], "x");
  EXPECT_THROW(parse_json_limited(R"(["\\", [["x"]]])", 2), JsonTooDeep);
}

TEST(ParseJsonLimited, InvalidTextIsAValueErrorKeyOrderKept) {
  // Each of these is malformed: empty text, an unclosed array, a missing colon, trailing data, an
  // invalid byte, a truncated byte sequence, a partial literal, and a raw tab inside a string.
  // Each must raise ValueError and not JsonTooDeep.
  for (const std::string text : {"", "[1,", "{\"a\" 1}", "[1] [2]", "\"\xff\"", "\"\xc3\"", "nul", "[\"\t\"]"}) {
    try {
      parse_json_limited(text);
      ADD_FAILURE() << "accepted: " << text;
    } catch (const JsonTooDeep&) {
      ADD_FAILURE() << "too deep: " << text;
    } catch (const tyndle::ValueError& e) {
      EXPECT_EQ(std::string(e.kind()), "ValueError");
    }
  }
  EXPECT_EQ(parse_json_limited(R"( {"z": 1, "a": 2, "m": "\u00e9"} )").dump(), "{\"z\":1,\"a\":2,\"m\":\"\xc3\xa9\"}");
}

TEST(TyndleCall, ArgumentsNestedPastTheLimitAreAValueErrorNotACrash) {
  // One argument: the kernel caps a single argument at 128 KiB, so 60,000 levels.
  auto r = tyndle::test::run({TYNDLE_CALL_BIN, "list_files", nested(60000)});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(Json::parse(r.out), Json::parse(R"({"ok": false, "error": {"kind": "ValueError",
                                                 "message": "JSON nested deeper than 256 levels"}})"));

  // A script line of 100,000 levels fails alone; the next line still runs.
  tyndle::RunOptions opts;
  // Each line nests inside the outer call array, so the first line is far too deep, while
  // nested(255) plus the outer array makes exactly 256 levels and parses.
  opts.stdin_data = "[\"list_files\", " + nested(100000) + "]\n[\"list_files\", " + nested(255) + "]\n";
  r = tyndle::run_process({TYNDLE_CALL_BIN, "--script", "-"}, opts);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // Answers come one per line, so the first newline separates the two answers.
  const size_t nl = r.out.find('\n');
  ASSERT_NE(nl, std::string::npos);
  const Json first = Json::parse(r.out.substr(0, nl));
  const Json second = Json::parse(r.out.substr(nl + 1));
  EXPECT_EQ(first["error"]["kind"], "ValueError");
  // Just under the limit the call is made: list_files itself refuses a non-text path.
  EXPECT_EQ(second["error"]["kind"], "TypeError");
  // The array argument reaches list_files, which shows that the depth check let this line through.
  EXPECT_EQ(second["error"]["message"], "path must be text, not array");
}

TEST(TyndleCall, OneCallAndScripts) {
  // An unknown method is still a normal answer with exit code 0, whereas an argument that is not
  // JSON ends the run with exit code 2.
  auto r = tyndle::test::run({TYNDLE_CALL_BIN, "no_such_method", "1"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  const Json one = Json::parse(r.out);
  EXPECT_EQ(one["ok"], false);
  EXPECT_EQ(one["error"]["kind"], "TypeError");

  r = tyndle::test::run({TYNDLE_CALL_BIN, "x", "{not json"});
  EXPECT_EQ(r.exit_code, 2);

  tyndle::test::TempDir dir;
  // Five lines: a comment, call a, a sleep directive, a call b prefixed with &, and call c. Only
  // the three calls write an answer.
  tyndle::test::write_text(dir / "calls", "# comment\n[\"a\"]\n{\"sleep\": 0.01}\n&[\"b\", 1]\n[\"c\"]\n");
  r = tyndle::test::run({TYNDLE_CALL_BIN, "--script", dir / "calls"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  int lines = 0;
  for (size_t pos = 0; (pos = r.out.find('\n', pos)) != std::string::npos; ++pos) ++lines;
  EXPECT_EQ(lines, 3);

  tyndle::RunOptions opts;
  // A line that is not a call array fails the whole script with exit code 2, and stderr names its
  // line number.
  opts.stdin_data = "[\"a\"]\nnot an array\n";
  r = tyndle::run_process({TYNDLE_CALL_BIN, "--script", "-"}, opts);
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_NE(r.err.find("line 2"), std::string::npos);
}

}  // namespace

namespace {

// Parses each newline-terminated line; any text after the last newline is dropped.
std::vector<Json> answer_lines(const std::string& out) {
  std::vector<Json> lines;
  for (size_t start = 0, nl; (nl = out.find('\n', start)) != std::string::npos; start = nl + 1)
    lines.push_back(Json::parse(out.substr(start, nl - start)));
  return lines;
}

TEST(TyndleCall, ACallThatCannotGetAThreadFailsAloneAndTheScriptGoesOn) {
  // A default thread stack larger than the address space: no thread can start.
  tyndle::RunOptions opts;
  // Both lines are expected to fail the same way, which means the plain call also needs a thread,
  // not only the one prefixed with &.
  opts.stdin_data = "&[\"get_cpu_core_count\"]\n[\"get_cpu_core_count\"]\n";
  opts.timeout = std::chrono::seconds(60);
  const auto r =
      tyndle::run_process({"/usr/bin/prlimit", "--stack=200000000000000", TYNDLE_CALL_BIN, "--script", "-"}, opts);
  // A signal would mean that the failed thread start crashed the process instead of being
  // reported.
  ASSERT_EQ(r.term_signal, 0) << r.err;
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const auto lines = answer_lines(r.out);
  ASSERT_EQ(lines.size(), 2u) << r.out;
  for (const Json& line : lines) {
    EXPECT_EQ(line["ok"], false);
    EXPECT_EQ(line["error"]["kind"], "RuntimeError");
    EXPECT_TRUE(line["error"]["message"].get<std::string>().starts_with("cannot start call: ")) << line;
  }
}

TEST(TyndleCall, APauseLongerThanTheClockCanCountStillPauses) {
  tyndle::RunOptions opts;
  // 1e300 seconds exceeds what a duration can count. The pause must still happen, so the 1.5 s
  // timeout kills the process before the second call answers.
  opts.stdin_data = "{\"sleep\": 1e300}\n[\"get_cpu_core_count\"]\n";
  opts.timeout = std::chrono::milliseconds(1500);
  const auto r = tyndle::run_process({TYNDLE_CALL_BIN, "--script", "-"}, opts);
  EXPECT_TRUE(r.timed_out);
  EXPECT_EQ(r.out, "");
}

TEST(TyndleCall, AScriptThatCannotBeReadToItsEndIsAScriptError) {
  tyndle::test::TempDir dir;
  // Both a folder and /proc/self/mem fail when read, not when opened, and either failure is a
  // script error with exit code 2.
  for (const std::string& script : {dir.path(), std::string("/proc/self/mem")}) {
    const auto r = tyndle::test::run({TYNDLE_CALL_BIN, "--script", script});
    EXPECT_EQ(r.exit_code, 2) << script;
    EXPECT_NE(r.err.find("tyndle-call: cannot read " + script), std::string::npos) << r.err;
  }
}

TEST(Dispatch, BigIntegersReachOnlyTheMethodsThatStoreValuesAsTheyCame) {
  MethodTable t;
  t.add({"reads", {{"v", std::nullopt}}, [](const std::vector<Json>& a) { return a[0]; }});
  // The trailing true marks a method that stores values as they came.
  t.add({"stores", {{"v", std::nullopt}}, [](const std::vector<Json>& a) { return a[0]; }, true});
  // 1e20 is above the largest 64-bit integer, about 1.8e19, so it cannot be held as an integer.
  const Json arg = parse_json_limited(R"({"n": [100000000000000000000]})");
  const Json read = dispatch(t, "reads", {arg});
  ASSERT_TRUE(read["n"][0].is_number_float()) << read;
  // A plain method receives the value as the double 1e20, with the digits lost.
  EXPECT_EQ(read["n"][0].get<double>(), 1e20);
  const Json stored = dispatch(t, "stores", {arg});
  EXPECT_EQ(tyndle::big_integer_text(stored["n"][0]), "100000000000000000000");
}

TEST(TyndleCall, BigIntegersKeepTheirDigitsInTheRecordsAndTheOutput) {
  tyndle::test::TempDir home;
  tyndle::RunOptions opts;
  // HOME points at a temporary folder, so the records land there.
  opts.env_overrides = {{"HOME", home.path()}};
  opts.stdin_data =
      "[\"record_upload\", {\"n\": 100000000000000000000}]\n"
      "[\"record_event\", {\"at\": 1, \"n\": -100000000000000000000}]\n"
      "[\"get_upload_history\"]\n";
  const auto r = tyndle::run_process({TYNDLE_CALL_BIN, "--script", "-"}, opts);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out,
            "{\"ok\":true,\"value\":null}\n{\"ok\":true,\"value\":null}\n"
            "{\"ok\":true,\"value\":[{\"n\":100000000000000000000}]}\n");
  // The history file is indented by two spaces and keeps all 21 digits, as does the event log
  // line, which is written with the spacing it was sent with.
  EXPECT_EQ(tyndle::test::read_text(home / ".tyndle/upload_history.json"),
            "[\n  {\n    \"n\": 100000000000000000000\n  }\n]");
  EXPECT_EQ(tyndle::test::read_text(home / ".tyndle/event_log.jsonl"), "{\"at\": 1, \"n\": -100000000000000000000}\n");
}

}  // namespace
