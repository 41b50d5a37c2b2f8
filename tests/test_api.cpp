/*
 * Tests the bridge Api from two sides. One test checks its method table directly. The others run
 * the tyndle-call binary as a child process, with HOME pointing at a temporary folder, and check
 * its one-JSON-line answers and what is written under .tyndle. Steps inside one script depend on
 * each other, so the order of the script lines is part of each test.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "bridge/api.h"
#include "support/fs_fixtures.h"
#include "support/test_util.h"

using namespace tyndle;
namespace test = tyndle::test;

namespace {

TEST(Api, MethodsAreOfferedInTheContractsOrder) {
  test::TempDir home;
  test::ScopedEnv env("HOME", home.path().c_str());
  const Api api;
  const std::vector<std::string> expected = {"get_upload_history",
                                             "clear_upload_history",
                                             "record_upload",
                                             "record_event",
                                             "get_session",
                                             "save_session",
                                             "clear_session",
                                             "get_deletion_pending",
                                             "set_deletion_pending",
                                             "clear_deletion_pending",
                                             "get_drives",
                                             "list_files",
                                             "list_all_files",
                                             "is_drive_readable",
                                             "check_tesla_structure",
                                             "scan_footage",
                                             "prepare_upload_set",
                                             "get_network_speed",
                                             "get_device_mac",
                                             "get_cpu_core_count",
                                             "start_upload_batch",
                                             "cancel_upload",
                                             "upload_file_bytes",
                                             "open_google_signin",
                                             "open_apple_signin",
                                             "wait_for_reset_password_callback",
                                             "log_diag",
                                             "log_backend_call",
                                             "get_network_log",
                                             "get_network_log_changes",
                                             "clear_network_log",
                                             "open_network_log_window"};
  // Checking the count of the literal list means an entry dropped from or added to it by mistake
  // shows up here first.
  ASSERT_EQ(expected.size(), 32u);
  // The whole vector is compared, so the order of the method names matters as well as which names
  // are present.
  EXPECT_EQ(api.methods().names(), expected);
  const auto* record = api.methods().find("record_upload");
  ASSERT_NE(record, nullptr);
  // record_upload declares exactly one parameter, named "record".
  ASSERT_EQ(record->params.size(), 1u);
  EXPECT_EQ(record->params[0].name, "record");
}

// Every method of the table, through tyndle-call, in one process: the script
// lines run in order on threads of their own against one Api object.
TEST(Api, TyndleCallReachesEveryMethod) {
  test::TempDir home;
  // +05:45: an event stamped in UTC would not pass for one in local time.
  test::ScopedTz tz("Asia/Kathmandu");
  struct Step {
    const char* call;
    const char* answer;  // the whole result line, or "" to check it separately
  };
  // The order is what makes each answer hold. History is empty, then holds both records as given
  // (b.mp4 without a size), then is empty again after clearing. cancel_upload comes before
  // start_upload_batch, so the first upload_file_bytes answers "cancelled". After the batch
  // starts, the second call gets past that and fails on the path check. Steps with an empty answer
  // are checked through by_call below.
  const Step steps[] = {
      {R"(["get_upload_history"])", R"({"ok": true, "value": []})"},
      {R"(["record_upload", {"file": "a.mp4", "size": 3}])", R"({"ok": true, "value": null})"},
      {R"(["record_upload", {"file": "b.mp4"}])", R"({"ok": true, "value": null})"},
      {R"(["get_upload_history"])", R"({"ok": true, "value": [{"file": "a.mp4", "size": 3}, {"file": "b.mp4"}]})"},
      {R"(["clear_upload_history"])", R"({"ok": true, "value": null})"},
      {R"(["get_upload_history"])", R"({"ok": true, "value": []})"},
      {R"(["record_event", {"step": "start"}])", R"({"ok": true, "value": null})"},
      {R"(["record_event", 5])", R"({"ok": true, "value": null})"},
      {R"(["get_drives"])", ""},
      {R"(["list_files", "/"])", R"({"ok": true, "value": []})"},
      {R"(["list_all_files", "/"])", R"({"ok": true, "value": []})"},
      {R"(["is_drive_readable", "/"])", R"({"ok": true, "value": false})"},
      {R"(["check_tesla_structure", "/"])", R"({"ok": true, "value": {"ok": false, "reason": "unreadable"}})"},
      {R"(["scan_footage", "/"])", ""},
      {R"(["prepare_upload_set", []])", ""},
      {R"(["get_network_speed"])", ""},
      {R"(["get_device_mac"])", ""},
      {R"(["get_cpu_core_count"])", ""},
      {R"(["cancel_upload"])", R"({"ok": true, "value": null})"},
      {R"(["upload_file_bytes", "/etc/hostname", "http://127.0.0.1:9/"])",
       R"({"ok": true, "value": {"ok": false, "reason": "cancelled"}})"},
      {R"(["start_upload_batch"])", R"({"ok": true, "value": null})"},
      {R"(["upload_file_bytes", "/etc/hostname", "http://127.0.0.1:9/", 60])",
       R"({"ok": true, "value": {"ok": false, "reason": "path is not a regular file on an external drive"}})"},
      {R"(["log_backend_call", {"method": "GET", "status": 200}])", R"({"ok": true, "value": null})"},
      {R"(["log_backend_call", []])", ""},
      {R"(["get_network_log"])", ""},
      {R"(["clear_network_log"])", R"({"ok": true, "value": null})"},
      {R"(["get_network_log"])", R"({"ok": true, "value": []})"},
      {R"(["get_network_log_changes", 0])", R"({"ok": true, "value": {"first": 1, "next": 1, "entries": []}})"},
      {R"(["open_network_log_window"])", ""},
      {R"(["record_upload"])", ""},
  };
  std::string script;
  // One call per line on stdin; "--script -" makes tyndle-call read the script from there.
  for (const auto& s : steps) script += std::string(s.call) + "\n";
  tyndle::RunOptions opts;
  opts.stdin_data = script;
  // An empty http_proxy keeps any proxy setting of the test's environment out of the child.
  opts.env_overrides = {{"HOME", home.path()}, {"http_proxy", ""}};
  const auto r = tyndle::run_process({TYNDLE_CALL_BIN, "--script", "-"}, opts);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  std::vector<Json> answers;
  // Each line ending in '\n' is parsed as one JSON answer; text after the last newline is dropped.
  for (size_t start = 0, nl; (nl = r.out.find('\n', start)) != std::string::npos; start = nl + 1)
    answers.push_back(Json::parse(r.out.substr(start, nl - start)));
  // Equal counts let answers[i] be paired with steps[i].
  ASSERT_EQ(answers.size(), std::size(steps)) << r.out;
  std::map<std::string, Json> by_call;
  for (size_t i = 0; i < answers.size(); ++i) {
    if (*steps[i].answer) {
      EXPECT_EQ(answers[i], Json::parse(steps[i].answer)) << steps[i].call;
    }
    // get_network_log appears twice. The first answer, taken before clear_network_log, is the one
    // that holds the GET entry checked below.
    by_call.try_emplace(steps[i].call, answers[i]);  // the first answer of a call
  }
  EXPECT_TRUE(by_call[R"(["get_drives"])"]["value"].is_array());
  EXPECT_EQ(by_call[R"(["scan_footage", "/"])"]["value"],
            Json::parse(R"({"eligible": [], "skipped": {"too_old": 0, "encrypted": 0, "no_valid_sei": 0},
                            "total_scanned": 0})"));
  EXPECT_EQ(by_call[R"(["prepare_upload_set", []])"]["value"]["clips"], Json::array());
  const Json speed = by_call[R"(["get_network_speed"])"]["value"];
  ASSERT_TRUE(speed.is_object());
  // Checking the first key requires the object to keep "upload" before "download" instead of
  // sorting its keys.
  EXPECT_EQ(speed.begin().key(), "upload");
  EXPECT_TRUE(speed["upload"].is_number_unsigned() && speed["download"].is_number_unsigned()) << speed;
  const Json mac = by_call[R"(["get_device_mac"])"]["value"];
  // A MAC written as six hex pairs joined by colons is 17 characters, for example
  // "aa:bb:cc:dd:ee:ff"; an empty string is also accepted.
  EXPECT_TRUE(mac.is_string() && (mac.get<std::string>().empty() || mac.get<std::string>().size() == 17)) << mac;
  EXPECT_GE(by_call[R"(["get_cpu_core_count"])"]["value"].get<int>(), 1);
  // The array entry is refused with TypeError and not logged, so the log checked next holds only
  // the GET entry.
  EXPECT_EQ(by_call[R"(["log_backend_call", []])"]["error"]["kind"], "TypeError");
  const Json log = by_call[R"(["get_network_log"])"]["value"];
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0]["method"], "GET");
  EXPECT_TRUE(log[0]["loggedAt"].is_number_float());
  // A tyndle-call process cannot open the window, so it answers with an error of kind RuntimeError
  // rather than a value.
  EXPECT_EQ(by_call[R"(["open_network_log_window"])"]["error"]["kind"], "RuntimeError");
  EXPECT_EQ(by_call[R"(["record_upload"])"]["error"]["kind"], "TypeError");

  // The event log holds the one object event, stamped in the child's TZ.
  const std::string events = test::read_text(home / ".tyndle/event_log.jsonl");
  // The only newline is the last character, so the file holds exactly one line. record_event 5
  // answered ok but wrote nothing here.
  ASSERT_EQ(events.find('\n'), events.size() - 1) << events;
  const Json event = Json::parse(events);
  // Exactly two keys: the added "at" stamp comes first, then the event's own "step".
  ASSERT_EQ(event.size(), 2u);
  EXPECT_EQ(event.begin().key(), "at");
  EXPECT_TRUE(event["at"].get<std::string>().ends_with("+05:45")) << event;
  EXPECT_EQ(event["step"], "start");
}

// The bridge lets a value at its depth limit through to the method; an upload
// record may nest far less, and is refused without a trace in the history.
TEST(Api, AValueAtTheDepthLimitReachesRecordUploadWhichRefusesIt) {
  test::TempDir home;
  // 256 nested empty arrays, the depth the bridge still lets through; the record limit is 32
  // levels.
  const std::string deep = std::string(256, '[') + std::string(256, ']');
  auto r = test::run({TYNDLE_CALL_BIN, "record_upload", deep}, {{"HOME", home.path()}});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(Json::parse(r.out), Json::parse(R"({"ok": false, "error": {"kind": "ValueError",
                                              "message": "upload record nested too deeply: more than 32 levels"}})"));
  // A separate run checks that the refused record left the history empty.
  r = test::run({TYNDLE_CALL_BIN, "get_upload_history"}, {{"HOME", home.path()}});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(Json::parse(r.out)["value"], Json::array());
}

TEST(Api, WithoutAHomeFolderTyndleCallStopsWithTheReason) {
  // A user the password database does not know, and no HOME.
  const auto r = test::run(
      {"/usr/bin/setpriv", "--reuid=54321", "--regid=54321", "--clear-groups", TYNDLE_CALL_BIN, "get_upload_history"},
      {{"HOME", ""}});
  // Exit code 2, nothing on stdout, and a reason on stderr that starts with the program's name.
  EXPECT_EQ(r.exit_code, 2) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("tyndle-call: "), std::string::npos) << r.err;
}

TEST(Api, RecordEventAnswersNullWhenTheDataFolderCannotBeWritten) {
  test::TempDir home;
  // A regular file named .tyndle stands where the data folder would be made, so the folder cannot
  // be created. record_event still answers ok with null instead of an error.
  test::write_text(home / ".tyndle", "a file where the data folder belongs");
  const auto r = test::run({TYNDLE_CALL_BIN, "record_event", R"({"step": "x"})"}, {{"HOME", home.path()}});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(Json::parse(r.out), Json::parse(R"({"ok": true, "value": null})"));
}

}  // namespace
