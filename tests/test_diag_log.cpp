#include <fcntl.h>
#include <glib.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <filesystem>
#include <functional>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "shell/diag_log.h"
#include "shell/logsafe.h"
#include "shell/paths.h"
#include "support/fs_fixtures.h"
#include "support/test_util.h"
#include "util/data_file.h"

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
  std::string record() const { return home / ".tyndle/startup_log_scrub.json"; }
};

ino_t inode_of(const std::string& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  return st.st_ino;
}

size_t count_of(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// Writes `bytes` over the file at `at`, in place (same file, same size).
void overwrite_at(const std::string& path, off_t at, const std::string& bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::pwrite(fd, bytes.data(), bytes.size(), at), static_cast<ssize_t>(bytes.size()));
  ::close(fd);
}

std::string sha256_hex(const std::string& bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
  std::string hex;
  char two[3];
  for (unsigned int i = 0; i < length; ++i) {
    std::snprintf(two, sizeof two, "%02x", digest[i]);
    hex += two;
  }
  return hex;
}

// A log as an older build left it: `n` entries of about 60 bytes, every
// `secret_every`-th with a secret value (none when 0), masked when `masked`.
std::string old_log(int n, int secret_every, bool masked) {
  std::string out;
  char line[128];
  for (int i = 0; i < n; ++i) {
    const bool secret = secret_every > 0 && i % secret_every == 0;
    std::snprintf(line, sizeof line, "2026-01-01T00:%02d:%02d  entry %07d %s\n", i / 60 % 60, i % 60, i,
                  !secret  ? "with nothing secret in it"
                  : masked ? "code=***"
                           : "code=S3CRET-OLD");
    out += line;
  }
  return out;
}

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

// A link in the lock file's place: nothing follows it, the writers write
// without the lock, and the scrub still masks.
TEST_F(DiagLog, ALockFileThatCannotBeUsedStopsNoWriterAndNoScrub) {
  tyndle::test::make_dirs(home / ".tyndle");
  const std::string lock = diag_log_lock_path(log());
  tyndle::test::make_link("/dev/null", lock);
  tyndle::test::write_text(log(), "2026-01-01T00:00:00  code=S3CRET\n");
  scrub_existing_log();
  diag("after");
  const std::string text = tyndle::test::read_text(log());
  EXPECT_EQ(text.substr(0, 30), "2026-01-01T00:00:00  code=***\n");
  EXPECT_NE(text.find("  after\n"), std::string::npos);
  EXPECT_EQ(tyndle::test::link_target(lock), "/dev/null");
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

// A message past the limit is cut, so that every entry a writer makes is one
// the scrub reads whole and leaves as it is.
TEST_F(DiagLog, AMessagePastTheLimitIsCutToAnEntryTheScrubReads) {
  // Written forms grow: a masked "" becomes "***" (3 bytes in 7, the most of
  // the masking shapes tried), and an escape shows one byte as four.
  std::string masked = "\"";
  while (masked.size() < (3u << 20)) masked += "otp\":\"\"";
  const std::string escaped(3u << 20, '\x01');
  // Bytes that continue no sequence: the cut keeps them, not a character.
  const std::string stray(3u << 20, '\x80');
  for (const std::string& msg : {masked, escaped, stray}) {
    std::filesystem::remove(log());
    diag(msg);
    const std::string text = tyndle::test::read_text(log());
    EXPECT_LE(text.size(), kMaxLogMessageBytes + 64);
    EXPECT_GT(text.size(), kMaxLogMessageBytes / 4);
    const std::string note = text.substr(text.rfind('\n', text.size() - 2));
    ASSERT_EQ(note.rfind("\n[", 0), 0u) << note;
    const size_t left_out = std::stoul(note.substr(2));
    EXPECT_EQ(note, "\n[" + std::to_string(left_out) + " more bytes of this message left out]\n");
    EXPECT_LT(left_out, msg.size());
    if (msg == masked) {
      EXPECT_NE(text.find("otp\":\"***\"otp\":\"***\""), std::string::npos);
    } else {
      EXPECT_NE(text.find(msg == escaped ? "\\x01\\x01" : "\\x80\\x80"), std::string::npos);
    }
    struct stat before {
    }, after{};
    ::stat(log().c_str(), &before);
    scrub_existing_log();
    ::stat(log().c_str(), &after);
    EXPECT_EQ(before.st_ino, after.st_ino);
    EXPECT_EQ(tyndle::test::read_text(log()), text);
  }
}

// A log file with a second name (a hard link from outside the data folder):
// the other name keeps its text, the log goes on in a fresh 0600 file, and
// one line says so.
TEST_F(DiagLog, ALogWithAnotherNameGoesOnInAFreshFile) {
  tyndle::test::make_dirs(home / ".tyndle");
  const std::string outside = home / "outside.txt";
  tyndle::test::write_text(outside, "outside text\n");
  ASSERT_EQ(::link(outside.c_str(), log().c_str()), 0);
  diag("first");
  tagged_log("[updater] ", "second");
  EXPECT_EQ(tyndle::test::read_text(outside), "outside text\n");
  const std::string text = tyndle::test::read_text(log());
  EXPECT_EQ(count_of(text, "\n"), 3u) << text;
  EXPECT_NE(text.find("  first\n"), std::string::npos) << text;
  EXPECT_EQ(count_of(text, "  startup.log had more than one link: a fresh file took its place"), 1u) << text;
  EXPECT_NE(text.find("  [updater] second\n"), std::string::npos) << text;
  struct stat st {};
  ASSERT_EQ(::stat(log().c_str(), &st), 0);
  EXPECT_EQ(st.st_nlink, 1u);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// The scrub reads the log block by block: wherever the blocks are cut, the
// text is the one the whole log gives, entry by entry; an entry past the
// limit is withheld whole, never passed on unread.
TEST(Scrub, PiecesGiveTheTextOfTheWholeLog) {
  const std::string log =
      "leading junk code=1\n"
      "2026-01-01T00:00:00  STARTUP FAILED:\n"
      "trace password='pw one\n"
      "2026-01-01T00:00:0x  not a stamp {\"otp\": \"12\n34\"}\n"
      "2026-01-01T00:00:01  short\n"
      "oid=5\n"
      "2026-01-01T00:00:02  " +
      std::string(150, 'a') +
      " code=S3CRET\n"
      "2026-01-01T00:00:03  after access_token=t0k&state=1\n"
      "2026-01-01T00:00:04  no line end code=9";
  const std::string expected =
      "leading junk code=***\n"
      "2026-01-01T00:00:00  STARTUP FAILED:\n"
      "trace password='***\n"
      "2026-01-01T00:00:0x  not a stamp {\"otp\": \"***\n34\"}\n"
      "2026-01-01T00:00:01  short\n"
      "oid=***\n"
      "2026-01-01T00:00:02  *** [an entry of 184 bytes withheld: longer than the scrub reads]\n"
      "2026-01-01T00:00:03  after access_token=***&state=1\n"
      "2026-01-01T00:00:04  no line end code=***";
  for (size_t piece = 1; piece <= log.size(); ++piece) {
    ASSERT_EQ(tyndle::detail::scrub_text_in_pieces(log, piece, redact_entry, 120), expected) << piece;
  }
  // A withheld entry reads as it is the next time; so does one without a
  // time stamp, which is withheld without one.
  const std::string withheld =
      "2026-01-01T00:00:02  *** [an entry of 184 bytes withheld: longer than the scrub reads]\n";
  EXPECT_EQ(scrub_text(withheld, redact_entry, 120), withheld);
  EXPECT_EQ(scrub_text(std::string(130, 'b') + "\n", redact_entry, 120),
            "*** [an entry of 131 bytes withheld: longer than the scrub reads]\n");
}

// The same on logs made of the pieces that decide where an entry ends, at
// random cuts: a stamp cut anywhere, a line feed on either side of a cut,
// entries at and past the limit.
TEST(Scrub, PiecesAgreeWithTheWholeLogOnGeneratedLogs) {
  const std::string parts[] = {"2026-01-01T00:00:00  ",
                               "2026-01-01T00:00:0",
                               "\n",
                               "\n\n",
                               "code=",
                               "x",
                               "'",
                               "{\"otp\": ",
                               "\"",
                               std::string(40, 'y'),
                               " ",
                               "\r\n"};
  std::mt19937 rng(19);
  for (int round = 0; round < 300; ++round) {
    std::string log;
    const int n = static_cast<int>(rng() % 60);
    for (int i = 0; i < n; ++i) log += parts[rng() % std::size(parts)];
    const size_t limit = 21 + rng() % 100;
    const std::string whole = scrub_text(log, redact_entry, limit);
    const size_t piece = 1 + rng() % 30;
    ASSERT_EQ(tyndle::detail::scrub_text_in_pieces(log, piece, redact_entry, limit), whole)
        << "piece " << piece << ", limit " << limit << ", log " << testing::PrintToString(log);
  }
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

// After a scrub, the record names the file and how far it was read: the next
// scrub reads only what was appended since. Whatever makes the record not
// hold for the log makes the next scrub read the whole log again. A secret
// planted in place in the part already scrubbed (as no writer can) shows
// which of the two it did.
TEST_F(DiagLog, TheNextScrubReadsOnlyWhatWasAppendedUnlessTheRecordFails) {
  struct Case {
    const char* name;
    std::function<void(const std::string& log, const std::string& record)> change;
    bool reads_whole;
  };
  const auto edit_record = [](const std::string& record, const std::function<void(nlohmann::json&)>& edit) {
    nlohmann::json r = nlohmann::json::parse(tyndle::test::read_text(record));
    edit(r);
    tyndle::test::write_text(record, r.dump());
  };
  const Case cases[] = {
      {"nothing changed", [](const std::string&, const std::string&) {}, false},
      {"another rule version",
       [&](const std::string&, const std::string& record) {
         edit_record(record, [](nlohmann::json& r) { r["rules"] = "0123456789abcdef/entry-limit=2097152"; });
       },
       true},
      {"another file",
       [](const std::string& log, const std::string&) {
         tyndle::test::write_text(log + ".copy", tyndle::test::read_text(log));
         ASSERT_EQ(::rename((log + ".copy").c_str(), log.c_str()), 0);
       },
       true},
      {"a log emptied and grown again",
       [](const std::string& log, const std::string&) {
         std::string again = tyndle::test::read_text(log);
         again.replace(again.size() - 40, 7, "entry 9");
         ASSERT_EQ(::truncate(log.c_str(), 0), 0);
         overwrite_at(log, 0, again);
       },
       true},
      {"a record that ends mid-line",
       [&](const std::string& log, const std::string& record) {
         const std::string text = tyndle::test::read_text(log);
         edit_record(record, [&](nlohmann::json& r) {
           const size_t offset = r["offset"].get<size_t>() - 5;
           r["offset"] = offset;
           r["tail_sha256"] = sha256_hex(text.substr(offset - 4096, 4096));
         });
       },
       true},
      {"text at the recorded point that starts no entry",
       [](const std::string& log, const std::string&) {
         tyndle::append_data_file(log, "continued code=S3CRET-CONT\n");
       },
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tyndle::test::make_dirs(home / ".tyndle");
    tyndle::test::write_text(log(), old_log(200, 100, false));
    scrub_existing_log();
    ASSERT_EQ(tyndle::test::read_text(log()), old_log(200, 100, true));
    const nlohmann::json r = nlohmann::json::parse(tyndle::test::read_text(record()));
    EXPECT_EQ(r["inode"], inode_of(log()));  // the file the rewrite put in place
    EXPECT_EQ(r["offset"], old_log(200, 100, true).size());
    // Same length, same file, before the bytes the record hashes.
    const std::string plain = "entry 0000005 with nothing secret in it";
    const std::string planted = "entry 0000005 code=S3CRET-PLANTED123456";
    ASSERT_EQ(plain.size(), planted.size());
    overwrite_at(log(), static_cast<off_t>(old_log(200, 100, true).find(plain)), planted);
    c.change(log(), record());
    tyndle::append_data_file(log(), "2026-01-01T00:09:00  later code=S3CRET-NEW\n");
    scrub_existing_log();
    const std::string text = tyndle::test::read_text(log());
    EXPECT_EQ(text.find("S3CRET-NEW"), std::string::npos) << text;
    EXPECT_EQ(text.find("S3CRET-CONT"), std::string::npos);
    EXPECT_EQ(text.find("S3CRET-PLANTED") == std::string::npos, c.reads_whole);
    const nlohmann::json after = nlohmann::json::parse(tyndle::test::read_text(record()));
    EXPECT_EQ(after["inode"], inode_of(log()));
    EXPECT_EQ(after["offset"], text.size());
    ::unlink(log().c_str());
    ::unlink(record().c_str());
  }
}

// The scrub ended by SIGKILL at each of its steps, while entries are
// appended at every read: the log is always the old text or the whole
// rewrite, never a part of one, with each appended line in it once; the next
// scrub ends the work and leaves no temporary file behind.
TEST_F(DiagLog, AScrubKilledAtAnyStepLosesAndRepeatsNothing) {
  tyndle::test::make_dirs(home / ".tyndle");
  // Several blocks of reading and of writing.
  const std::string original = old_log(20000, 1000, false);
  const std::string scrubbed = old_log(20000, 1000, true);
  std::vector<std::string> steps;
  tyndle::test::write_text(log(), original);
  tyndle::detail::scrub_existing_log([&](std::string_view step) { steps.emplace_back(step); });
  ASSERT_EQ(tyndle::test::read_text(log()), scrubbed);
  ASSERT_GE(steps.size(), 8u) << testing::PrintToString(steps);
  for (size_t k = 1; k <= steps.size(); ++k) {
    SCOPED_TRACE("killed at step " + std::to_string(k) + ", " + steps[k - 1]);
    ::unlink(record().c_str());
    tyndle::test::write_text(log(), original);
    // The child notes each line in a file of its own before it appends it.
    const std::string noted = home / "appended";
    ::unlink(noted.c_str());
    const int status = tyndle::test::in_child([&] {
      size_t n = 0;
      tyndle::detail::scrub_existing_log([&](std::string_view step) {
        if (++n == k) ::raise(SIGKILL);
        if (step != "read") return;
        const std::string line = "appended at step " + std::to_string(n);
        tyndle::append_data_file(noted, line + "\n");
        diag(line);
      });
    });
    ASSERT_EQ(status, 128 + SIGKILL);
    const std::string appended = tyndle::test::exists(noted) ? tyndle::test::read_text(noted) : "";
    const auto check = [&](const std::string& text, bool rewritten) {
      const std::string& base = rewritten ? scrubbed : original;
      ASSERT_GE(text.size(), base.size());
      EXPECT_TRUE(text.compare(0, base.size(), base) == 0);
      std::string rest;
      for (size_t at = base.size(); at < text.size(); at = text.find('\n', at) + 1)
        rest += text.substr(at + 21, text.find('\n', at) + 1 - at - 21);
      EXPECT_EQ(rest, appended);
    };
    const std::string text = tyndle::test::read_text(log());
    check(text, text.find("S3CRET") == std::string::npos);
    scrub_existing_log();
    check(tyndle::test::read_text(log()), true);
    // The log, its lock file and the record.
    EXPECT_EQ(tyndle::test::entry_names(home / ".tyndle").size(), 3u)
        << testing::PrintToString(tyndle::test::entry_names(home / ".tyndle"));
  }
}

// An entry that another process appends while the scrub takes its last step
// waits for it and lands in the rewritten log.
TEST_F(DiagLog, AnEntryAppendedDuringTheLastStepLandsInTheNewLog) {
  tyndle::test::make_dirs(home / ".tyndle");
  tyndle::test::write_text(log(), old_log(100, 10, false));
  // The other process starts before the lock is taken (a child forked while
  // it is held would share it), and appends when told to.
  int go[2];
  ASSERT_EQ(::pipe(go), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(go[1]);
    char c;
    if (::read(go[0], &c, 1) == 1) diag("appended by another process");
    ::_exit(0);
  }
  ::close(go[0]);
  tyndle::detail::scrub_existing_log([&](std::string_view step) {
    if (step != "locked") return;
    ASSERT_EQ(::write(go[1], "x", 1), 1);
    // Time enough for the entry to reach the file, were it not waiting.
    ::usleep(300000);
  });
  ::close(go[1]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  const std::string text = tyndle::test::read_text(log());
  EXPECT_EQ(text.substr(0, old_log(100, 10, true).size()), old_log(100, 10, true));
  EXPECT_EQ(count_of(text, "  appended by another process\n"), 1u) << text;
}

// Another process appends without a pause while this one scrubs a log that
// an older build keeps writing secrets into: every line of the appender is
// in the log once, in order, and no secret is.
TEST_F(DiagLog, ConcurrentAppendsSurviveRepeatedScrubs) {
  tyndle::test::make_dirs(home / ".tyndle");
  tyndle::test::write_text(log(), old_log(30000, 1000, false));
  const std::string count_file = home / "count";
  const std::string stop_file = home / "stop";
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    int i = 0;
    while (!tyndle::test::exists(stop_file)) diag("appended " + std::to_string(i++));
    tyndle::test::write_text(count_file, std::to_string(i));
    ::_exit(0);
  }
  for (int round = 0; round < 20; ++round) {
    tyndle::append_data_file(log(), "2026-01-01T00:00:00  older build code=S3CRET-" + std::to_string(round) + "\n");
    scrub_existing_log();
  }
  tyndle::test::write_text(stop_file, "");
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  scrub_existing_log();
  const std::string text = tyndle::test::read_text(log());
  EXPECT_EQ(text.find("S3CRET"), std::string::npos);
  const int count = std::stoi(tyndle::test::read_text(count_file));
  ASSERT_GT(count, 0);
  size_t at = 0;
  for (int i = 0; i < count; ++i) {
    const std::string line = "  appended " + std::to_string(i) + "\n";
    const size_t found = text.find(line, at);
    ASSERT_NE(found, std::string::npos) << "line " << i << " of " << count << " is missing";
    EXPECT_EQ(text.find(line, found + 1), std::string::npos) << "line " << i << " is there twice";
    at = found;
  }
}

}  // namespace
