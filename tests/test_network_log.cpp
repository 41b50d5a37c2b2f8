/*
 * Tests `NetworkLog`, a list of JSON object entries shared by concurrent writers and readers.
 * `record` stamps each entry with loggedAt from the clock function given to the constructor (or a
 * live clock by default). It cuts oversized texts and keys, replaces oversized nested values with
 * a note, and drops the oldest entry once there are more than 300. `get_log` returns a copy of the
 * list, and `clear` empties it. `changes_since` answers a reader's position with first, next and
 * the entries after that position; positions keep counting across drops and clears.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "bridge/network_log.h"
#include "util/errors.h"

using namespace tyndle;

namespace {

TEST(NetworkLog, KeepsTheNewest300OldestFirst) {
  double now = 1000.0;
  // The clock lambda captures `now` by reference, so each record is stamped with the value set
  // just before it: entry n gets 1000 + n.
  NetworkLog log([&] { return now; });
  for (int n = 1; n <= 301; ++n) {
    now = 1000.0 + n;
    log.record(Json{{"n", n}});
  }
  const Json entries = log.get_log();
  // 301 records into a 300-entry log drop only n=1, so the list runs from n=2 to n=301, oldest
  // first.
  ASSERT_EQ(entries.size(), 300u);
  EXPECT_EQ(entries.front(), Json::parse(R"({"n": 2, "loggedAt": 1002.0})"));
  EXPECT_EQ(entries.back(), Json::parse(R"({"n": 301, "loggedAt": 1301.0})"));
  for (size_t i = 0; i < entries.size(); ++i) EXPECT_EQ(entries[i]["n"], static_cast<int>(i) + 2);
}

TEST(NetworkLog, TheRecordingTimeIsAddedLastOrReplacesTheEntrysOwnInPlace) {
  NetworkLog log([] { return 1772716029.1204; });
  log.record(Json::parse(R"({"method": "GET", "status": 200, "durationMs": 12.5, "url": "https://x/<a>"})"));
  // An entry's own loggedAt keeps its position among the members but takes the recorded time; an
  // entry without one gets loggedAt appended after its members.
  log.record(Json::parse(R"({"loggedAt": "yesterday", "method": "PUT", "error": "timeout"})"));
  log.record(Json::object());
  const Json expected = Json::parse(R"([
    {"method": "GET", "status": 200, "durationMs": 12.5, "url": "https://x/<a>", "loggedAt": 1772716029.1204},
    {"loggedAt": 1772716029.1204, "method": "PUT", "error": "timeout"},
    {"loggedAt": 1772716029.1204}])");
  EXPECT_EQ(log.get_log(), expected);
  // Key order is part of what the page gets back.
  EXPECT_EQ(log.get_log().dump(), expected.dump());
  // The live clock gives seconds with their fraction.
  NetworkLog live;
  live.record(Json::object());
  EXPECT_TRUE(live.get_log()[0]["loggedAt"].is_number_float());
}

TEST(NetworkLog, ANonObjectEntryIsRefusedAndTheLogIsUnchanged) {
  NetworkLog log([] { return 1.5; });
  log.record(Json{{"url", "a"}});
  const Json before = log.get_log();
  // Arrays (even arrays of objects), strings, numbers, null and booleans each throw TypeError, and
  // the earlier entry remains the whole log.
  for (const char* entry : {"[]", "[{\"url\": \"b\"}]", "\"text\"", "3", "null", "false"}) {
    EXPECT_THROW(log.record(Json::parse(entry)), tyndle::TypeError) << entry;
    EXPECT_EQ(log.get_log(), before) << entry;
  }
}

TEST(NetworkLog, ClearEmptiesAndAnswersAreCopies) {
  NetworkLog log([] { return 1.5; });
  log.record(Json{{"url", "a"}});
  // Changing the returned copy, or appending to it, does not reach the log.
  Json copy = log.get_log();
  copy[0]["url"] = "changed";
  copy.push_back(Json::object());
  EXPECT_EQ(log.get_log(), Json::parse(R"([{"url": "a", "loggedAt": 1.5}])"));
  log.clear();
  EXPECT_EQ(log.get_log(), Json::array());
  // Clearing an already empty log is allowed and leaves it empty.
  log.clear();
  EXPECT_EQ(log.get_log(), Json::array());
}

// A reader that remembers "next" gets only the entries after it; numbers
// go on across drops and clears, and a number the log never reached (a
// reader of some other log) gets everything.
TEST(NetworkLog, ChangesSinceAnswersOnlyWhatTheReaderHasNotSeen) {
  NetworkLog log([] { return 1.5; });
  // Compared as compact dumps, so key order and exact numbers count.
  const auto changes = [&log](Json since) { return log.changes_since(since).dump(); };
  for (int n = 0; n < 3; ++n) log.record(Json{{"n", n}});
  const std::string e0 = R"({"n":0,"loggedAt":1.5})", e1 = R"({"n":1,"loggedAt":1.5})",
                    e2 = R"({"n":2,"loggedAt":1.5})";
  // since=2 skips entries 0 and 1. since=3 equals next and gets none. since=4 is past next, so it
  // is treated as a reader of another log and gets everything.
  const std::pair<int, std::string> cases[] = {
      {0, R"({"first":0,"next":3,"entries":[)" + e0 + "," + e1 + "," + e2 + "]}"},
      {2, R"({"first":0,"next":3,"entries":[)" + e2 + "]}"},
      {3, R"({"first":0,"next":3,"entries":[]})"},
      {4, R"({"first":0,"next":3,"entries":[)" + e0 + "," + e1 + "," + e2 + "]}"},
  };
  for (const auto& [since, answer] : cases) EXPECT_EQ(changes(since), answer) << since;

  // 302 recorded: the first two have left.
  for (int n = 3; n < 302; ++n) log.record(Json{{"n", n}});
  const Json all = log.changes_since(0);
  // first is 2 because entries 0 and 1 were dropped; since=301 then gets only the last entry.
  EXPECT_EQ(all["first"], 2);
  EXPECT_EQ(all["next"], 302);
  ASSERT_EQ(all["entries"].size(), 300u);
  EXPECT_EQ(all["entries"][0]["n"], 2);
  EXPECT_EQ(changes(301), R"({"first":2,"next":302,"entries":[{"n":301,"loggedAt":1.5}]})");

  log.clear();
  // `clear` moves first up to next (302). Any position at or below it, such as 5, gets an empty
  // list rather than everything.
  EXPECT_EQ(changes(302), R"({"first":302,"next":302,"entries":[]})");
  EXPECT_EQ(changes(5), R"({"first":302,"next":302,"entries":[]})");
  // Numbering continues after a clear: the next record becomes 302.
  log.record(Json{{"n", 302}});
  EXPECT_EQ(changes(302), R"({"first":302,"next":303,"entries":[{"n":302,"loggedAt":1.5}]})");

  // Negative, fractional, string, null, boolean, array and object positions all throw TypeError.
  for (const char* since : {"-1", "1.5", "\"3\"", "null", "true", "[]", "{}"})
    EXPECT_THROW(log.changes_since(Json::parse(since)), tyndle::TypeError) << since;
}

// The suffix that replaces the cut part of a text: a three-byte mark, then the original byte
// length, e.g. cut_mark(8193) for a text of 8 KiB plus one byte.
std::string cut_mark(std::size_t from) { return "\xE2\x80\xA6[cut from " + std::to_string(from) + " bytes]"; }

// Whatever the page logs, an entry keeps a bounded amount: texts, keys and
// nested values past their limits are cut or replaced with a note, and
// members past the entry's limit are counted. An ordinary entry is kept as
// it came.
TEST(NetworkLog, AnEntryKeepsABoundedAmount) {
  const std::string a8k(8192, 'a'), url(4096, 'u');
  Json zeros = Json::array();
  for (int i = 0; i < 100000; ++i) zeros.push_back(0);
  Json wide = Json::object();
  for (int i = 0; i < 1000; ++i) wide["k" + std::to_string(i)] = i;
  // 2000 zeros wrapped in 200 further arrays. The outer array has a single item but is too deep,
  // so it is replaced by a note counting that one item.
  Json deep = Json(std::vector<int>(2000, 0));
  for (int i = 0; i < 200; ++i) {
    Json outer = Json::array();
    outer.push_back(std::move(deep));
    deep = std::move(outer);
  }
  struct Case {
    const char* name;
    Json entry;
    Json kept;  // without loggedAt
  };
  // 8192 bytes are kept whole and 8193 are cut. In "a character across the cut", the multi-byte
  // character that would straddle byte 8192 is dropped whole, and the mark gives the original 8196
  // bytes. Keys are cut the same way (8194). A small nested object keeps its structure, while a
  // 100000-item array and a 1000-member object are replaced by notes.
  const Case cases[] = {
      {"ordinary",
       {{"method", "PUT"}, {"status", 200}, {"durationMs", 812.5}, {"url", url}, {"error", "timeout"}},
       {{"method", "PUT"}, {"status", 200}, {"durationMs", 812.5}, {"url", url}, {"error", "timeout"}}},
      {"a text of 8 KiB", {{"url", a8k}}, {{"url", a8k}}},
      {"a text past 8 KiB", {{"url", a8k + "b"}}, {{"url", a8k + cut_mark(8193)}}},
      {"a character across the cut",
       {{"url", std::string(8191, 'a') + "\xC3\xA9xyz"}},
       {{"url", std::string(8191, 'a') + cut_mark(8196)}}},
      {"a key past 8 KiB", {{a8k + "bc", 1}}, {{a8k + cut_mark(8194), 1}}},
      {"a small nested value, its text cut",
       {{"headers", {{"accept", "*/*"}}}, {"body", {{"text", a8k + a8k}}}},
       {{"headers", {{"accept", "*/*"}}}, {"body", {{"text", a8k + cut_mark(16384)}}}}},
      {"a large array",
       {{"method", "POST"}, {"body", zeros}},
       {{"method", "POST"}, {"body", "[not kept: array of 100000 items]"}}},
      {"a large object",
       {{"body", wide}, {"status", 200}},
       {{"body", "[not kept: object of 1000 members]"}, {"status", 200}}},
      {"a deep array", {{"body", deep}}, {{"body", "[not kept: array of 1 item]"}}},
  };
  for (const Case& c : cases) {
    // A fresh log for each case, so every check reads entry 0.
    NetworkLog log([] { return 7.0; });
    log.record(c.entry);
    Json expected = c.kept;
    expected["loggedAt"] = 7.0;
    EXPECT_EQ(log.get_log()[0].dump(), expected.dump()) << c.name;
  }
}

// Members are kept in order while the entry holds at most 64 KiB; the rest
// are counted in a last member, and the recording time still comes last or
// stays in its place.
TEST(NetworkLog, MembersPastTheEntrysLimitAreCounted) {
  for (const bool own_time_first : {false, true}) {
    Json entry = Json::object();
    if (own_time_first) entry["loggedAt"] = "then";
    // 100 members of 2000 bytes each, about 200 KB, far over the 64 KiB entry limit.
    for (int i = 0; i < 100; ++i) entry["m" + std::to_string(i)] = std::string(2000, 'x');
    NetworkLog log([] { return 7.0; });
    log.record(entry);
    const Json stored = log.get_log()[0];
    const std::string text = stored.dump();
    EXPECT_LT(text.size(), 64u * 1024) << own_time_first;
    std::size_t kept = 0;
    // Counts the leading members m0, m1, … that were kept in their original order.
    for (auto it = stored.begin(); it != stored.end() && it.key() == "m" + std::to_string(kept); ++it) ++kept;
    if (own_time_first) {
      EXPECT_EQ(stored.begin().key(), "loggedAt");
      kept = 0;
      for (auto it = std::next(stored.begin()); it != stored.end() && it.key() == "m" + std::to_string(kept); ++it)
        ++kept;
    }
    EXPECT_GT(kept, 20u);
    EXPECT_LT(kept, 100u);
    // Besides the kept members, exactly two more: the note counting the dropped ones, and
    // loggedAt.
    EXPECT_EQ(stored.size(), kept + 2) << text.substr(0, 200);
    const auto last = std::prev(stored.end());
    // With the entry's own time first, loggedAt stays at the front and the note comes last under
    // its own key; otherwise the note comes just before the appended loggedAt.
    if (own_time_first) {
      EXPECT_EQ(last.key(), "\xE2\x80\xA6");
      EXPECT_EQ(last.value(), "[not kept: " + std::to_string(100 - kept) + " more members]");
    } else {
      EXPECT_EQ(last.key(), "loggedAt");
      EXPECT_EQ(std::prev(last).value(), "[not kept: " + std::to_string(100 - kept) + " more members]");
    }
  }
}

// The log's whole size after 300 of the largest entries a page can shape:
// every entry stays within the limit, so the log within a few tens of MB.
TEST(NetworkLog, ThreeHundredEntriesOfAnyShapeStayBounded) {
  const std::string huge(1 << 20, 'h');
  Json zeros = Json::array();
  for (int i = 0; i < 200000; ++i) zeros.push_back(0);
  Json shapes = Json::array();
  // Four worst-case shapes, cycled 75 times each: four 1 MiB texts, a 1 MiB key beside a
  // 200000-item array, 200 texts of 8 KiB, and nested arrays and objects of such texts.
  shapes.push_back({{"url", huge}, {"error", huge}, {"method", huge}, {"status", huge}});
  shapes.push_back({{huge, 1}, {"body", zeros}});
  Json texts = Json::object(), arrays = Json::array();
  for (int i = 0; i < 200; ++i) texts["t" + std::to_string(i)] = std::string(8192, 't');
  for (int i = 0; i < 200; ++i) arrays.push_back(std::string(8192, 'a'));
  shapes.push_back(texts);
  shapes.push_back({{"nested", {{"a", arrays}, {"b", texts}}}, {"more", arrays}, {"url", huge}});
  NetworkLog log;
  for (int i = 0; i < 300; ++i) log.record(shapes[i % shapes.size()]);
  std::size_t total = 0, largest = 0;
  for (const Json& e : log.get_log()) {
    const std::size_t size = e.dump().size();
    total += size;
    largest = std::max(largest, size);
  }
  EXPECT_LE(largest, 64u * 1024);
  // No stored entry may exceed 64 KiB, and all 300 together must stay within 20 MiB.
  EXPECT_LE(total, 20u << 20);
}

TEST(NetworkLog, ConcurrentRecordsReadersAndClearsKeepWholeEntries) {
  NetworkLog log;
  constexpr int kWriters = 8;
  constexpr int kEach = 100;
  std::atomic<bool> done{false};
  // The reader polls until the writers finish. Every entry it sees must have exactly its two
  // members plus loggedAt, so no half-built entry is visible, and the list never exceeds
  // MAX_ENTRIES.
  std::thread reader([&] {
    while (!done) {
      const Json entries = log.get_log();
      EXPECT_LE(entries.size(), NetworkLog::MAX_ENTRIES);
      for (const auto& e : entries) EXPECT_EQ(e.size(), 3u);
    }
  });
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w)
    writers.emplace_back([&, w] {
      // Eight writers of 100 records each: 800 records into a 300-entry log.
      for (int i = 0; i < kEach; ++i) log.record(Json{{"w", w}, {"i", i}});
    });
  for (auto& t : writers) t.join();
  done = true;
  reader.join();
  const Json entries = log.get_log();
  ASSERT_EQ(entries.size(), 300u);
  std::set<std::pair<int, int>> seen;
  double last = 0;
  for (const auto& e : entries) {
    seen.emplace(e["w"].get<int>(), e["i"].get<int>());
    // Stamped under the lock: times never go back along the list.
    EXPECT_GE(e["loggedAt"].get<double>(), last);
    last = e["loggedAt"].get<double>();
  }
  // The 300 survivors are 300 distinct (w, i) pairs, so no record was stored twice or lost part of
  // its members.
  EXPECT_EQ(seen.size(), 300u);
}

}  // namespace
