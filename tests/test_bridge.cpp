#include <gtest/gtest.h>

#include "core/bridge.h"
#include "support/test_util.h"
#include "util/errors.h"

namespace core = tyndle::core;
using core::Json;

namespace {

core::MethodTable sample_table() {
  core::MethodTable t;
  t.add({"echo", {{"a", std::nullopt}, {"b", Json(7)}}, [](const std::vector<Json>& a) {
           return Json::array({a[0], a[1]});
         }});
  t.add({"nothing", {}, [](const std::vector<Json>&) { return Json(); }});
  t.add({"fail", {}, [](const std::vector<Json>&) -> Json { throw tyndle::ValueError("bad value"); }});
  return t;
}

TEST(Dispatch, DefaultsAndArity) {
  const auto t = sample_table();
  EXPECT_EQ(core::dispatch(t, "echo", {Json("x")}), Json::parse(R"(["x", 7])"));
  EXPECT_EQ(core::dispatch(t, "echo", {Json("x"), Json(nullptr)}), Json::parse(R"(["x", null])"));
  EXPECT_TRUE(core::dispatch(t, "nothing", {}).is_null());
  EXPECT_THROW(core::dispatch(t, "echo", {}), tyndle::TypeError);
  EXPECT_THROW(core::dispatch(t, "echo", {Json(1), Json(2), Json(3)}), tyndle::TypeError);
  EXPECT_THROW(core::dispatch(t, "nothing", {Json(1)}), tyndle::TypeError);
  EXPECT_THROW(core::dispatch(t, "_private", {}), tyndle::TypeError);
}

TEST(Dispatch, ResultShape) {
  const auto t = sample_table();
  EXPECT_EQ(core::call_to_result(t, "echo", {Json(1)}).dump(), R"({"ok":true,"value":[1,7]})");
  EXPECT_EQ(core::call_to_result(t, "fail", {}).dump(),
            R"({"ok":false,"error":{"kind":"ValueError","message":"bad value"}})");
  const Json arity = core::call_to_result(t, "echo", {});
  EXPECT_EQ(arity["error"]["kind"], "TypeError");
  EXPECT_EQ(arity["error"]["message"], "echo() takes 1 to 2 positional arguments but 0 were given");
}

TEST(Dispatch, TableRejectsBadDeclarations) {
  core::MethodTable t;
  t.add({"m", {}, [](const std::vector<Json>&) { return Json(); }});
  EXPECT_THROW(t.add({"m", {}, [](const std::vector<Json>&) { return Json(); }}), std::logic_error);
  EXPECT_THROW(t.add({"n", {{"a", Json(1)}, {"b", std::nullopt}}, [](const std::vector<Json>&) { return Json(); }}),
               std::logic_error);
}

TEST(TyndleCall, OneCallAndScripts) {
  auto r = tyndle::test::run({TYNDLE_CALL_BIN, "no_such_method", "1"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  const Json one = Json::parse(r.out);
  EXPECT_EQ(one["ok"], false);
  EXPECT_EQ(one["error"]["kind"], "TypeError");

  r = tyndle::test::run({TYNDLE_CALL_BIN, "x", "{not json"});
  EXPECT_EQ(r.exit_code, 2);

  tyndle::test::TempDir dir;
  tyndle::test::write_text(dir / "calls", "# comment\n[\"a\"]\n{\"sleep\": 0.01}\n&[\"b\", 1]\n[\"c\"]\n");
  r = tyndle::test::run({TYNDLE_CALL_BIN, "--script", dir / "calls"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  int lines = 0;
  for (size_t pos = 0; (pos = r.out.find('\n', pos)) != std::string::npos; ++pos) ++lines;
  EXPECT_EQ(lines, 3);

  tyndle::platform::RunOptions opts;
  opts.stdin_data = "[\"a\"]\nnot an array\n";
  r = tyndle::platform::run_process({TYNDLE_CALL_BIN, "--script", "-"}, opts);
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_NE(r.err.find("line 2"), std::string::npos);
}

}  // namespace
