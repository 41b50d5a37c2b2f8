#include <glib.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <ctime>
#include <functional>
#include <string>
#include <vector>

#include "shell/diag_log.h"
#include "shell/logsafe.h"
#include "shell/paths.h"
#include "support/fs_fixtures.h"
#include "support/test_util.h"

using namespace tyndle;
using tyndle::PlatformKind;
using tyndle::test::ScopedEnv;
using tyndle::test::TempDir;

namespace {

mode_t mode_of(const std::string& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  return st.st_mode & 07777;
}

class DiagLog : public ::testing::Test {
 protected:
  TempDir home;
  ScopedEnv env{"HOME", home.path().c_str()};
  std::string log() const { return home / ".tyndle/startup.log"; }
};

TEST(LogEntry, FormatAndLineEnds) {
  ScopedEnv tz("TZ", "UTC");
  ::tzset();
  const std::time_t t = 1772703667;  // 2026-03-05T09:41:07Z
  EXPECT_EQ(format_log_entry(t, "", "hello", PlatformKind::Linux), "2026-03-05T09:41:07  hello\n");
  EXPECT_EQ(format_log_entry(t, "[updater] ", "a\nb", PlatformKind::Linux), "2026-03-05T09:41:07  [updater] a\nb\n");
  EXPECT_EQ(format_log_entry(t, "", "a\nb", PlatformKind::Windows), "2026-03-05T09:41:07  a\r\nb\r\n");
}

TEST(LogEntry, LocalTime) {
  ScopedEnv tz("TZ", "Europe/Berlin");
  ::tzset();
  EXPECT_EQ(format_log_entry(1772703667, "", "x", PlatformKind::Linux), "2026-03-05T10:41:07  x\n");
  ::unsetenv("TZ");
  ::tzset();
}

TEST(LogPath, PerPlatform) {
  auto env = [](std::optional<std::string> v) {
    return [v](const std::string& name) { return name == "LOCALAPPDATA" ? v : std::nullopt; };
  };
  EXPECT_EQ(diag_log_path_for(PlatformKind::Windows, "C:\\Users\\u", env("C:\\Users\\u\\AppData\\Local")),
            "C:\\Users\\u\\AppData\\Local\\Tyndle\\startup.log");
  EXPECT_EQ(diag_log_path_for(PlatformKind::Windows, "C:\\Users\\u", env("")), "C:\\Users\\u\\Tyndle\\startup.log");
  EXPECT_EQ(diag_log_path_for(PlatformKind::Windows, "C:\\Users\\u", env(std::nullopt)),
            "C:\\Users\\u\\Tyndle\\startup.log");
  EXPECT_EQ(diag_log_path_for(PlatformKind::MacOS, "/Users/u", env("/ignored")), "/Users/u/.tyndle/startup.log");
}

TEST_F(DiagLog, DataDirFollowsHomeAndCreatesNothing) {
  EXPECT_EQ(data_dir(), home / ".tyndle");
  TempDir other;
  ScopedEnv again("HOME", other.path().c_str());
  EXPECT_EQ(data_dir(), other / ".tyndle");
  EXPECT_FALSE(tyndle::test::exists(other / ".tyndle"));
}

TEST_F(DiagLog, FirstStartCreatesFolderThenFileWithOwnerOnlyModes) {
  scrub_existing_log();
  EXPECT_EQ(mode_of(home / ".tyndle"), 0700u);
  EXPECT_FALSE(tyndle::test::exists(log()));
  ::chmod((home / ".tyndle").c_str(), 0755);
  diag("first line\n  continued");
  EXPECT_EQ(mode_of(home / ".tyndle"), 0700u);
  EXPECT_EQ(mode_of(log()), 0600u);
  const std::string text = tyndle::test::read_text(log());
  EXPECT_EQ(text.substr(19), "  first line\n  continued\n");  // one time stamp, at the start
}

TEST_F(DiagLog, WritersRedactAndNeverFail) {
  diag("url halvek://app-open?oid=1&resetPassCode=2");
  tagged_log("[oauth_bridge] ", "token {\"access_token\": \"t\"}");
  const std::string text = tyndle::test::read_text(log());
  EXPECT_NE(text.find("  url halvek://app-open?oid=***&resetPassCode=***\n"), std::string::npos);
  EXPECT_NE(text.find("  [oauth_bridge] token {\"access_token\": \"***\"}\n"), std::string::npos);
  // A file where the folder should be: entries are lost silently.
  TempDir other;
  tyndle::test::write_text(other / ".tyndle", "not a folder");
  ScopedEnv again("HOME", other.path().c_str());
  diag("lost");
  tagged_log("[updater] ", "lost");
  scrub_existing_log();
}

TEST_F(DiagLog, ScrubRewritesOnlySecretValues) {
  tyndle::test::make_dirs(home / ".tyndle");
  const std::string old =
      "2026-01-01T00:00:00  start argv=['x', 'halvek://app-open?oid=7&resetPassCode=9']\n"
      "2026-01-01T00:00:01  plain line\n";
  tyndle::test::write_text(log(), old);
  ::chmod(log().c_str(), 0644);
  scrub_existing_log();
  EXPECT_EQ(tyndle::test::read_text(log()),
            "2026-01-01T00:00:00  start argv=['x', 'halvek://app-open?oid=***&resetPassCode=***']\n"
            "2026-01-01T00:00:01  plain line\n");
  EXPECT_EQ(mode_of(log()), 0600u);
}

TEST_F(DiagLog, ScrubLeavesCleanAndUndecodableLogsAlone) {
  tyndle::test::make_dirs(home / ".tyndle");
  struct stat before {
  }, after{};
  tyndle::test::write_text(log(), "2026-01-01T00:00:00  nothing secret code=***\n");
  ::stat(log().c_str(), &before);
  ::usleep(20000);
  scrub_existing_log();
  ::stat(log().c_str(), &after);
  EXPECT_EQ(before.st_ino, after.st_ino);
  EXPECT_EQ(before.st_mtim.tv_nsec, after.st_mtim.tv_nsec);
}

// A crash can leave NUL bytes, and outside input once left invalid UTF-8:
// neither may stop the scrub, and every byte but the secrets stays.
TEST_F(DiagLog, ScrubMasksLogsWithNulAndInvalidBytes) {
  tyndle::test::make_dirs(home / ".tyndle");
  const std::string old = std::string("2026-01-01T00:00:00  url halvek://app-open#access_token=ab\xFFTAIL&state=1\n") +
                          "2026-01-01T00:00:01  \xC3( code=secret \xFE\n" + std::string(5, '\0') + "{\"otp\": 1}";
  tyndle::test::write_text(log(), old);
  scrub_existing_log();
  EXPECT_EQ(tyndle::test::read_text(log()),
            std::string("2026-01-01T00:00:00  url halvek://app-open#access_token=***&state=1\n") +
                "2026-01-01T00:00:01  \xC3( code=*** \xFE\n" + std::string(5, '\0') + "{\"otp\": ***}");
}

// A link, a FIFO or another special file at startup.log: no writer follows,
// replaces or waits on it, and the scrub leaves it alone.
TEST_F(DiagLog, SpecialFilesInTheLogsPlaceAreNeitherFollowedNorWaitedOn) {
  tyndle::test::make_dirs(home / ".tyndle");
  const std::string secret = "2026-01-01T00:00:00  url halvek://app-open?oid=7\n";
  struct Case {
    const char* name;
    std::function<void()> make;
  };
  const Case cases[] = {
      {"a link to an old log",
       [&] {
         tyndle::test::write_text(home / "elsewhere.log", secret);
         tyndle::test::make_link(home / "elsewhere.log", log());
       }},
      {"a dangling link", [&] { tyndle::test::make_link(home / "elsewhere.log", log()); }},
      {"a FIFO", [&] { tyndle::test::make_fifo(log()); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.make();
    const std::string target = tyndle::test::link_target(log());
    const bool had_target = tyndle::test::exists(home / "elsewhere.log");
    struct stat st {};
    const bool fifo = ::lstat(log().c_str(), &st) == 0 && S_ISFIFO(st.st_mode);
    // The FIFO has a writer that never writes, so that a blocking read of the
    // scrub would wait for good.
    EXPECT_TRUE(tyndle::test::returns_without_blocking_on(
        log(),
        [] {
          scrub_existing_log();
          diag("lost");
          tagged_log("[updater] ", "lost");
        },
        fifo));
    EXPECT_EQ(tyndle::test::link_target(log()), target);
    EXPECT_EQ(tyndle::test::exists(home / "elsewhere.log"), had_target);
    if (had_target) {
      EXPECT_EQ(tyndle::test::read_text(home / "elsewhere.log"), secret);
    }
    ::unlink(log().c_str());
    ::unlink((home / "elsewhere.log").c_str());
  }
}

TEST_F(DiagLog, AnEntryNeverContinuesAnOldLogsLastLine) {
  tyndle::test::make_dirs(home / ".tyndle");
  tyndle::test::write_text(log(), "2026-01-01T00:00:00  cut sh");
  diag("next");
  tagged_log("[updater] ", "after");
  std::vector<std::string> lines;
  std::string line;
  for (const char c : tyndle::test::read_text(log())) {
    if (c != '\n') {
      line += c;
      continue;
    }
    // Without the time stamp, which is the writer's.
    lines.push_back(lines.empty() ? line : line.substr(std::min<size_t>(19, line.size())));
    line.clear();
  }
  EXPECT_EQ(line, "");
  EXPECT_EQ(lines, (std::vector<std::string>{"2026-01-01T00:00:00  cut sh", "  next", "  [updater] after"}));
}

TEST(Scrub, RedactsEntryByEntry) {
  const std::string log =
      "leading junk\n"
      "2026-01-01T00:00:00  STARTUP FAILED:\n"
      "Startup trace\n"
      "  2026-01-01T00:00:0x  not a stamp\n"
      "2026-01-01T00:00:01  one line\n"
      "2026-01-01T00:00:02  no line end";
  std::vector<std::string> entries;
  const std::string out = scrub_text(log, [&](std::string_view e) {
    entries.emplace_back(e);
    return std::string(e);
  });
  EXPECT_EQ(out, log);
  const std::vector<std::string> expected = {
      "leading junk",
      "2026-01-01T00:00:00  STARTUP FAILED:\nStartup trace\n  2026-01-01T00:00:0x  not a stamp",
      "2026-01-01T00:00:01  one line",
      "2026-01-01T00:00:02  no line end",
  };
  EXPECT_EQ(entries, expected);
}

// A matcher error withholds the rest of its own entry only; the entries
// after it keep their own lines.
TEST(Scrub, MatcherErrorKeepsEveryEntryOnItsLine) {
  const std::string log =
      "2026-01-01T00:00:00  first code=secret11\n"
      "2026-01-01T00:00:01  second {\"otp\": \"secret22\"}\n";
  const std::string out =
      scrub_text(log, [](std::string_view e) { return tyndle::detail::redact_with_match_limit(e, 1); });
  const std::string notice = tyndle::REDACTION_FAILED_NOTICE;
  size_t lines = 0;
  for (char c : out) lines += c == '\n';
  EXPECT_EQ(lines, 2u) << out;
  EXPECT_EQ(out.find("secret"), std::string::npos) << out;
  EXPECT_EQ(out.find(notice + "2026-01-01T00:00:01"), std::string::npos) << out;
  EXPECT_EQ(out.back(), '\n') << out;
}

TEST_F(DiagLog, WritersKeepTheLogValidUtf8AndTheirOwnLines) {
  diag("STARTUP FAILED:\nStartup trace\n\tcode=x\r\xFF\x01");
  tagged_log("[updater] ", "swap log:\nline 2 \xC3 \r\x1B[2J");
  diag("carriage return\rcode=s3cretcr77 next");
  const std::string text = tyndle::test::read_text(log());
  // The bad bytes and controls became part of the value, as escapes.
  EXPECT_EQ(text.substr(19, 42), "  STARTUP FAILED:\nStartup trace\n\tcode=***\n");
  EXPECT_NE(text.find("  [updater] swap log:\nline 2 \\xc3 \\x0d\\x1b[2J\n"), std::string::npos) << text;
  EXPECT_NE(text.find("  carriage return\\x0dcode=*** next\n"), std::string::npos) << text;
}

TEST_F(DiagLog, ToolkitRecordsAreCopiedWithTagAndLevel) {
  auto* route = route_toolkit_logs();
  g_log_structured("Gtk", G_LOG_LEVEL_WARNING, "MESSAGE", "widget %s failed", "x");
  g_log_structured("WebKit", G_LOG_LEVEL_CRITICAL, "MESSAGE", "engine said code=123");
  // The record is one line: its line feed is written as an escape, which
  // must not hide the secret name after it.
  g_log_structured("WebKit", G_LOG_LEVEL_WARNING, "MESSAGE", "console:\npassword=s3cretpw99");
  // Redacted before it is escaped: the tab is a blank around the separator.
  g_log_structured("WebKit", G_LOG_LEVEL_WARNING, "MESSAGE", "console: password\t=\t\"s3cret pw99\"");
  route->detach();
  g_log_structured("Gtk", G_LOG_LEVEL_WARNING, "MESSAGE", "after detach");
  const std::string text = tyndle::test::read_text(log());
  EXPECT_NE(text.find("  [webkitgtk] WARNING Gtk: widget x failed\n"), std::string::npos) << text;
  EXPECT_NE(text.find("  [webkitgtk] ERROR WebKit: engine said code=***\n"), std::string::npos) << text;
  EXPECT_NE(text.find("  [webkitgtk] WARNING WebKit: console:\\x0apassword=***\n"), std::string::npos) << text;
  EXPECT_NE(text.find(R"(  [webkitgtk] WARNING WebKit: console: password\x09=\x09"***")"
                      "\n"),
            std::string::npos)
      << text;
  EXPECT_EQ(text.find("s3cret"), std::string::npos) << text;
  EXPECT_EQ(text.find("after detach"), std::string::npos);
}

}  // namespace
