#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <latch>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "bridge/event_log.h"
#include "support/fs_fixtures.h"
#include "support/test_util.h"

using namespace tyndle;
namespace test = tyndle::test;

namespace {

// 2026-03-05T13:07:09Z
constexpr std::int64_t kSecondUs = 1772716029000000;
// The zone of the tests whose lines show a time stamp: +05:45, so that a
// stamp in UTC, or in local time without its offset, never passes.
constexpr const char* kZone = "Asia/Kathmandu";

EventLog log_at(const std::string& path, std::int64_t now_us) {
  return EventLog(path, [now_us] { return now_us; });
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1)
    out.push_back(text.substr(start, nl - start));
  EXPECT_EQ(start, text.size()) << "the last line has no line end";
  return out;
}

TEST(EventLog, LinesAreOneLineAsciiWithTheTimeFirst) {
  test::ScopedTz tz(kZone);
  struct Case {
    const char* name;
    const char* event;
    const char* line;
  };
  const Case cases[] = {
      {"empty", "{}", R"({"at": "2026-03-05T18:52:09.120400+05:45"})"},
      {"three members in their order", R"({"z": 1, "a": [1, 2], "m": null})",
       R"({"at": "2026-03-05T18:52:09.120400+05:45", "z": 1, "a": [1, 2], "m": null})"},
      {"own time, a number", R"({"at": 5})", R"({"at": 5})"},
      {"own time keeps the first place", R"({"x": 1, "at": "mine", "y": 2})", R"({"at": "mine", "x": 1, "y": 2})"},
      {"nested", R"({"a": {"b": [1, {"c": []}], "d": {}}})",
       R"({"at": "2026-03-05T18:52:09.120400+05:45", "a": {"b": [1, {"c": []}], "d": {}}})"},
      {"non-ASCII", "{\"t\": \"caf\xc3\xa9 \xe4\xb8\xad \xf0\x9f\x98\x80\"}",
       R"({"at": "2026-03-05T18:52:09.120400+05:45", "t": "caf\u00e9 \u4e2d \ud83d\ude00"})"},
      {"no raw line break", R"({"t": "a\nb\r\"\\\u0000"})",
       R"({"at": "2026-03-05T18:52:09.120400+05:45", "t": "a\nb\r\"\\\u0000"})"},
      {"numbers", R"({"f": 37.0, "i": -3, "s": 1e-05})",
       R"({"at": "2026-03-05T18:52:09.120400+05:45", "f": 37.0, "i": -3, "s": 1e-05})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    log_at(dir / "event_log.jsonl", kSecondUs + 120400).record(Json::parse(c.event));
    EXPECT_EQ(test::read_text(dir / "event_log.jsonl"), std::string(c.line) + "\n");
  }
}

TEST(EventLog, TimeStampFollowsTheLocalOffset) {
  struct Case {
    const char* tz;
    std::int64_t us;
    const char* text;
  };
  const Case cases[] = {
      {"UTC", kSecondUs, "2026-03-05T13:07:09+00:00"},  // no fraction when the microseconds are zero
      {"UTC", kSecondUs + 1, "2026-03-05T13:07:09.000001+00:00"},
      {"UTC", -1, "1969-12-31T23:59:59.999999+00:00"},
      {"Europe/Berlin", kSecondUs + 120400, "2026-03-05T14:07:09.120400+01:00"},
      {"America/Los_Angeles", kSecondUs, "2026-03-05T05:07:09-08:00"},
      {"America/Los_Angeles", 1783300000000000, "2026-07-05T18:06:40-07:00"},  // daylight saving time
      {"America/St_Johns", kSecondUs, "2026-03-05T09:37:09-03:30"},
      {"Asia/Kathmandu", kSecondUs, "2026-03-05T18:52:09+05:45"},
      {"Pacific/Chatham", kSecondUs, "2026-03-06T02:52:09+13:45"},  // the next day
      {"XST-14", kSecondUs, "2026-03-06T03:07:09+14:00"},           // a POSIX rule, no zone file
      {"LMT-0:19:32", kSecondUs, "2026-03-05T13:26:41+00:19:32"},   // an offset with seconds keeps them
  };
  for (const auto& c : cases) {
    test::ScopedTz tz(c.tz);
    EXPECT_EQ(event_time_text(c.us), c.text) << c.tz;
  }
}

TEST(EventLog, NonObjectEventsWriteNothingButTheFolderIsMade) {
  test::TempDir dir;
  const std::string path = dir / "a/b/event_log.jsonl";
  for (const char* event : {"[]", "[{\"a\": 1}]", "\"text\"", "3", "null", "true"})
    log_at(path, kSecondUs).record(Json::parse(event));
  EXPECT_TRUE(test::exists(dir / "a/b"));
  EXPECT_FALSE(test::exists(path));
}

TEST(EventLog, MissingParentsAreMadeAndLinesAppend) {
  test::ScopedTz tz(kZone);
  test::TempDir dir;
  const std::string path = dir / "home/user/.tyndle/event_log.jsonl";
  log_at(path, kSecondUs).record(Json{{"n", 1}});
  log_at(path, kSecondUs).record(Json{{"n", 2}});
  EXPECT_EQ(test::read_text(path),
            "{\"at\": \"2026-03-05T18:52:09+05:45\", \"n\": 1}\n{\"at\": \"2026-03-05T18:52:09+05:45\", \"n\": 2}\n");
}

TEST(EventLog, AnUnwritableLogReturnsNormally) {
  test::TempDir dir;
  // A folder where the file should be, and a file where a folder should be.
  test::make_dirs(dir / "event_log.jsonl");
  test::write_text(dir / "file", "x");
  EXPECT_NO_THROW(log_at(dir / "event_log.jsonl", kSecondUs).record(Json{{"n", 1}}));
  EXPECT_NO_THROW(log_at(dir / "file/event_log.jsonl", kSecondUs).record(Json{{"n", 1}}));
  EXPECT_EQ(test::read_text(dir / "file"), "x");
  // A clock that fails loses the entry too.
  const EventLog broken(dir / "log.jsonl", []() -> std::int64_t { throw std::runtime_error("no clock"); });
  EXPECT_NO_THROW(broken.record(Json::object()));
  EXPECT_FALSE(test::exists(dir / "log.jsonl"));
}

// A link, a FIFO or another special file in the log's place loses the entry:
// nothing is followed, created, written into or waited on.
TEST(EventLog, SpecialFilesInTheLogsPlaceLoseTheEntry) {
  struct Case {
    const char* name;
    std::function<void(const std::string& path, const std::string& elsewhere)> make;
    bool reader;  // a FIFO with a reader: an open for writing succeeds at once
  };
  const Case cases[] = {
      {"a link to a file",
       [](const std::string& p, const std::string& e) {
         test::write_text(e, "keep\n");
         test::make_link(e, p);
       },
       false},
      {"a dangling link", [](const std::string& p, const std::string& e) { test::make_link(e, p); }, false},
      {"a FIFO without a reader", [](const std::string& p, const std::string&) { test::make_fifo(p); }, false},
      {"a FIFO with a reader", [](const std::string& p, const std::string&) { test::make_fifo(p); }, true},
      {"a socket", [](const std::string& p, const std::string&) { test::make_socket_file(p); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    const std::string path = dir / "event_log.jsonl";
    const std::string elsewhere = dir / "elsewhere.jsonl";
    c.make(path, elsewhere);
    const bool had_target = test::exists(elsewhere);
    const int reader = c.reader ? ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC) : -1;
    EXPECT_TRUE(test::returns_without_blocking_on(path, [&] { log_at(path, kSecondUs).record(Json{{"n", 1}}); }));
    if (reader >= 0) {
      char buf[64];
      EXPECT_LE(::read(reader, buf, sizeof buf), 0);  // nothing went into it
      ::close(reader);
    }
    EXPECT_EQ(test::exists(elsewhere), had_target);
    if (had_target) {
      EXPECT_EQ(test::read_text(elsewhere), "keep\n");
    }
  }
}

// A log with a second name (a hard link from outside the data folder): the
// other name keeps its text, a fresh 0600 file takes the log's place, and
// the diagnostic log says so once, also when many records find the linked
// file at the same moment (none of their lines is lost to a second swap).
TEST(EventLog, ALogWithAnotherNameGoesOnInAFreshFile) {
  test::TempDir home;
  test::ScopedEnv env("HOME", home.path().c_str());
  test::make_dirs(home / ".tyndle");
  const std::string path = home / ".tyndle/event_log.jsonl";
  const std::string outside = home / "outside.txt";
  test::write_text(outside, "outside text\n");
  ASSERT_EQ(::link(outside.c_str(), path.c_str()), 0);
  constexpr int kThreads = 16;
  std::latch start(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      start.arrive_and_wait();
      EventLog(path).record(Json{{"t", t}});
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(test::read_text(outside), "outside text\n");
  EXPECT_EQ(lines_of(test::read_text(path)).size(), static_cast<size_t>(kThreads));
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_nlink, 1u);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const std::string diag = test::read_text(home / ".tyndle/startup.log");
  const std::string notice = "event_log.jsonl had more than one link: a fresh file took its place";
  EXPECT_NE(diag.find(notice), std::string::npos) << diag;
  EXPECT_EQ(diag.find(notice), diag.rfind(notice)) << diag;
}

// A disk that fills during a write leaves a line without its end; the next
// entry starts on a line of its own, and so does the first entry after an
// old file that lacks its final line feed.
TEST(EventLog, AnEntryNeverContinuesALineCutShort) {
  test::ScopedTz tz(kZone);
  test::TempDir dir;
  const std::string path = dir / "event_log.jsonl";
  log_at(path, kSecondUs).record(Json{{"n", 1}});
  const std::string first = test::read_text(path);
  const int status = test::in_child([&] {
    test::limit_file_size(static_cast<off_t>(first.size()) + 10);
    log_at(path, kSecondUs).record(Json{{"n", 2}});
  });
  ASSERT_EQ(status, 0);
  ASSERT_EQ(test::read_text(path), first + "{\"at\": \"20");
  log_at(path, kSecondUs).record(Json{{"n", 3}});
  EXPECT_EQ(test::read_text(path), first + "{\"at\": \"20\n{\"at\": \"2026-03-05T18:52:09+05:45\", \"n\": 3}\n");

  test::write_text(path, "{\"old\": true}");
  log_at(path, kSecondUs).record(Json{{"n", 4}});
  EXPECT_EQ(test::read_text(path), "{\"old\": true}\n{\"at\": \"2026-03-05T18:52:09+05:45\", \"n\": 4}\n");
}

TEST(EventLog, ConcurrentRecordsLandAsWholeLines) {
  test::TempDir dir;
  const std::string path = dir / "event_log.jsonl";
  constexpr int kThreads = 8;
  constexpr int kEach = 50;
  // Large lines, so that lines written in pieces would interleave.
  const std::string pad(16384, 'p');
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      const EventLog log(path);
      for (int i = 0; i < kEach; ++i) log.record(Json{{"t", t}, {"i", i}, {"pad", pad}});
    });
  }
  for (auto& th : threads) th.join();
  const auto lines = lines_of(test::read_text(path));
  ASSERT_EQ(lines.size(), static_cast<size_t>(kThreads * kEach));
  std::set<std::pair<int, int>> seen;
  for (const auto& line : lines) {
    const Json entry = Json::parse(line);
    EXPECT_EQ(entry.begin().key(), "at");
    EXPECT_EQ(entry["pad"], pad);
    seen.emplace(entry["t"].get<int>(), entry["i"].get<int>());
  }
  EXPECT_EQ(seen.size(), static_cast<size_t>(kThreads * kEach));
}

TEST(EventLog, DefaultPathIsInTheDataFolder) {
  test::ScopedEnv home("HOME", "/home/someone");
  EXPECT_EQ(EventLog::default_path(), "/home/someone/.tyndle/event_log.jsonl");
}

TEST(EventLog, IntegersBeyond64BitsKeepTheirDigits) {
  test::ScopedTz tz(kZone);
  test::TempDir dir;
  log_at(dir / "event_log.jsonl", kSecondUs)
      .record(
          parse_json_limited(R"({"n": 100000000000000000000, "m": [-99999999999999999999999], "f": 1.5e20, "i": 7})"));
  EXPECT_EQ(test::read_text(dir / "event_log.jsonl"),
            R"({"at": "2026-03-05T18:52:09+05:45", "n": 100000000000000000000, "m": [-99999999999999999999999], )"
            R"("f": 1.5e+20, "i": 7})"
            "\n");
}

}  // namespace
