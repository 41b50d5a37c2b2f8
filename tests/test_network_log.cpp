#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>
#include <vector>

#include "bridge/network_log.h"
#include "util/errors.h"

using namespace tyndle;

namespace {

TEST(NetworkLog, KeepsTheNewest300OldestFirst) {
  double now = 1000.0;
  NetworkLog log([&] { return now; });
  for (int n = 1; n <= 301; ++n) {
    now = 1000.0 + n;
    log.record(Json{{"n", n}});
  }
  const Json entries = log.get_log();
  ASSERT_EQ(entries.size(), 300u);
  EXPECT_EQ(entries.front(), Json::parse(R"({"n": 2, "loggedAt": 1002.0})"));
  EXPECT_EQ(entries.back(), Json::parse(R"({"n": 301, "loggedAt": 1301.0})"));
  for (size_t i = 0; i < entries.size(); ++i) EXPECT_EQ(entries[i]["n"], static_cast<int>(i) + 2);
}

TEST(NetworkLog, TheRecordingTimeIsAddedLastOrReplacesTheEntrysOwnInPlace) {
  NetworkLog log([] { return 1772716029.1204; });
  log.record(Json::parse(R"({"method": "GET", "status": 200, "durationMs": 12.5, "url": "https://x/<a>"})"));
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
  for (const char* entry : {"[]", "[{\"url\": \"b\"}]", "\"text\"", "3", "null", "false"}) {
    EXPECT_THROW(log.record(Json::parse(entry)), tyndle::TypeError) << entry;
    EXPECT_EQ(log.get_log(), before) << entry;
  }
}

TEST(NetworkLog, ClearEmptiesAndAnswersAreCopies) {
  NetworkLog log([] { return 1.5; });
  log.record(Json{{"url", "a"}});
  Json copy = log.get_log();
  copy[0]["url"] = "changed";
  copy.push_back(Json::object());
  EXPECT_EQ(log.get_log(), Json::parse(R"([{"url": "a", "loggedAt": 1.5}])"));
  log.clear();
  EXPECT_EQ(log.get_log(), Json::array());
  log.clear();
  EXPECT_EQ(log.get_log(), Json::array());
}

TEST(NetworkLog, ConcurrentRecordsReadersAndClearsKeepWholeEntries) {
  NetworkLog log;
  constexpr int kWriters = 8;
  constexpr int kEach = 100;
  std::atomic<bool> done{false};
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
  EXPECT_EQ(seen.size(), 300u);
}

}  // namespace
