#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bridge/history.h"
#include "support/fs_fixtures.h"
#include "support/test_util.h"
#include "util/errors.h"

using namespace tyndle;
namespace test = tyndle::test;

namespace {

// 2026-03-05T13:07:09.120400Z
constexpr std::int64_t kNowUs = 1772716029120400;
constexpr const char* kBadName = "upload_history.json.bad-20260305T130709.120400Z";

std::vector<std::string> sorted_names(const std::string& folder) {
  auto n = test::entry_names(folder);
  std::sort(n.begin(), n.end());
  return n;
}

class History : public ::testing::Test {
 protected:
  std::string data() const { return dir_ / ".tyndle"; }
  std::string file() const { return data() + "/upload_history.json"; }
  UploadHistory history() const {
    return UploadHistory([this] { return data(); }, [] { return kNowUs; });
  }
  // The lock file between processes stands beside the history for good.
  std::vector<std::string> names() const { return sorted_names(data()); }
  // A zone far from UTC, so that a damaged copy's name in local time
  // (18:52 here) would not pass for the UTC one (13:07).
  test::ScopedTz tz_{"Asia/Kathmandu"};
  test::TempDir dir_;
};

bool all_ascii(const std::string& s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

TEST_F(History, FileTextIsIndentedAsciiWithKeysInTheirOrder) {
  struct Case {
    const char* name;
    const char* record;
    const char* text;
  };
  const Case cases[] = {
      {"empty object", "{}", "[\n  {}\n]"},
      {"empty array", "[]", "[\n  []\n]"},
      {"nested", R"({"a": [1, {"b": []}], "c": {"d": null, "e": true}})",
       "[\n  {\n    \"a\": [\n      1,\n      {\n        \"b\": []\n      }\n    ],\n    \"c\": {\n      \"d\": null,\n"
       "      \"e\": true\n    }\n  }\n]"},
      {"key order", R"({"z": 1, "a": 2, "m": 3})", "[\n  {\n    \"z\": 1,\n    \"a\": 2,\n    \"m\": 3\n  }\n]"},
      {"non-ASCII", "{\"name\": \"caf\xc3\xa9\", \"cjk\": \"\xe4\xb8\xad\", \"smile\": \"\xf0\x9f\x98\x80\"}",
       "[\n  {\n    \"name\": \"caf\\u00e9\",\n    \"cjk\": \"\\u4e2d\",\n    \"smile\": \"\\ud83d\\ude00\"\n  }\n]"},
      {"escapes", R"({"q": "a\"b\\c\n\t\u0001/"})", "[\n  {\n    \"q\": \"a\\\"b\\\\c\\n\\t\\u0001/\"\n  }\n]"},
      {"numbers", R"({"i": -5, "f": 37.0, "u": 18446744073709551615, "s": 1e-05, "g": 13.42})",
       "[\n  {\n    \"i\": -5,\n    \"f\": 37.0,\n    \"u\": 18446744073709551615,\n    \"s\": 1e-05,\n"
       "    \"g\": 13.42\n  }\n]"},
      {"a text", R"("clip.mp4")", "[\n  \"clip.mp4\"\n]"},
      {"null", "null", "[\n  null\n]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    history().clear_history();
    const Json record = Json::parse(c.record);
    history().record_upload(record);
    const std::string text = test::read_text(file());
    EXPECT_EQ(text, c.text);
    EXPECT_TRUE(all_ascii(text));
    EXPECT_EQ(history().load_history(), Json::array({record}));
  }
}

TEST_F(History, RecordsAppendInOrderAndTheSameRecordStandsTwice) {
  EXPECT_EQ(history().load_history(), Json::array());
  EXPECT_FALSE(test::exists(file()));
  history().record_upload(Json{{"f", "a"}});
  history().record_upload(Json{{"f", "b"}});
  history().record_upload(Json{{"f", "a"}});
  EXPECT_EQ(test::read_text(file()),
            "[\n  {\n    \"f\": \"a\"\n  },\n  {\n    \"f\": \"b\"\n  },\n  {\n    \"f\": \"a\"\n  }\n]");
  EXPECT_EQ(history().load_history(), Json::parse(R"([{"f": "a"}, {"f": "b"}, {"f": "a"}])"));
}

TEST_F(History, ClearDeletesTheFileAndIsFineTwice) {
  history().clear_history();  // nothing there yet, and the data folder is made
  EXPECT_TRUE(test::exists(data()));
  history().record_upload(Json{{"f", "a"}});
  history().clear_history();
  history().clear_history();
  EXPECT_FALSE(test::exists(file()));
  EXPECT_EQ(history().load_history(), Json::array());
}

TEST_F(History, EachOperationMakesTheDataFolderButNeverItsParents) {
  for (int op = 0; op < 3; ++op) {
    test::TempDir dir;
    const UploadHistory h([&] { return dir / ".tyndle"; });
    if (op == 0) {
      EXPECT_EQ(h.load_history(), Json::array());
    } else if (op == 1) {
      h.record_upload(Json::object());
    } else {
      h.clear_history();
    }
    struct stat st;
    ASSERT_EQ(::stat((dir / ".tyndle").c_str(), &st), 0) << op;
    EXPECT_EQ(st.st_mode & 0777, 0700u);
  }
  const UploadHistory orphan([this] { return dir_ / "no-home/.tyndle"; });
  orphan.record_upload(Json::object());
  EXPECT_EQ(orphan.load_history(), Json::array());
  EXPECT_FALSE(test::exists(dir_ / "no-home"));
}

TEST_F(History, TheFilesModeFollowsTheUmask) {
  const std::pair<mode_t, mode_t> cases[] = {{077, 0600}, {022, 0644}, {002, 0664}, {0, 0666}};
  for (const auto& [mask, mode] : cases) {
    const mode_t old = ::umask(mask);
    history().clear_history();
    history().record_upload(Json{{"f", "a"}});
    // A rewrite makes a new file: it takes the umask of its own time.
    history().record_upload(Json{{"f", "b"}});
    ::umask(old);
    struct stat st {};
    ASSERT_EQ(::stat(file().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, mode) << std::oct << mask;
  }
}

// Nothing fails for the page, but each operation leaves a line that says why
// it did nothing in the diagnostic log (of the home folder the environment
// names, which the program could not have found either).
TEST_F(History, WithoutAHomeFolderNothingFailsAndNothingIsWritten) {
  // Where a file could land instead: the working folder (a path relative to
  // it) and the home folder that the environment names.
  test::make_dirs(dir_ / "cwd");
  test::make_dirs(dir_ / "home");
  test::ScopedEnv home("HOME", (dir_ / "home").c_str());
  char old_cwd[4096];
  ASSERT_NE(::getcwd(old_cwd, sizeof old_cwd), nullptr);
  ASSERT_EQ(::chdir((dir_ / "cwd").c_str()), 0);
  const UploadHistory h([]() -> std::string { throw tyndle::OsError(ENOENT, "no home folder"); });
  EXPECT_EQ(h.load_history(), Json::array());
  EXPECT_NO_THROW(h.record_upload(Json::object()));
  EXPECT_NO_THROW(h.clear_history());
  ASSERT_EQ(::chdir(old_cwd), 0);
  EXPECT_EQ(test::entry_names(dir_ / "cwd"), std::vector<std::string>{});
  EXPECT_EQ(sorted_names(dir_ / "home/.tyndle"), (std::vector<std::string>{"startup.log", "startup.log.lock"}));
  std::vector<std::string> said;
  std::istringstream log(test::read_text(dir_ / "home/.tyndle/startup.log"));
  for (std::string line; std::getline(log, line);) said.push_back(line.substr(line.find("  ") + 2));  // no time stamp
  const std::string why = "OSError('no home folder: [Errno 2] No such file or directory')";
  EXPECT_EQ(said,
            (std::vector<std::string>{"upload history: not read: " + why, "upload history: a record was lost: " + why,
                                      "upload history: not cleared: " + why}));
}

TEST_F(History, AnArrayOfNonObjectsIsKeptAndAppendedTo) {
  test::make_dirs(data());
  test::write_text(file(), "[1, \"two\", [3]]");
  EXPECT_EQ(history().load_history(), Json::parse(R"([1, "two", [3]])"));
  history().record_upload(Json{{"f", "a"}});
  EXPECT_EQ(history().load_history(), Json::parse(R"([1, "two", [3], {"f": "a"}])"));
  EXPECT_EQ(names(), (std::vector<std::string>{"upload_history.json", "upload_history.json.lock"}));
}

TEST_F(History, ADamagedFileReadsEmptyAndIsMovedAsideBeforeTheNextRecord) {
  const std::string too_deep = std::string(258, '[') + std::string(258, ']');
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"cut off", "[{\"f\": \"a\"}, {\"f\": "},
      {"object", "{\"f\": \"a\"}"},
      {"text", "\"a\""},
      {"number", "3"},
      {"null", "null"},
      {"invalid UTF-8", "[\"\xff\xfe\"]"},
      {"white space only", " \n"},
      {"nested too deep", too_deep},
      {"nested 100,000 levels", std::string(100000, '[') + std::string(100000, ']')},
  };
  for (const auto& [name, content] : cases) {
    SCOPED_TRACE(name);
    test::TempDir dir;
    const std::string folder = dir / ".tyndle";
    const UploadHistory h([&] { return folder; }, [] { return kNowUs; });
    test::make_dirs(folder);
    test::write_text(folder + "/upload_history.json", content);
    EXPECT_EQ(h.load_history(), Json::array());
    h.record_upload(Json{{"f", "new"}});
    EXPECT_EQ(test::read_text(folder + "/" + kBadName), content);
    EXPECT_EQ(h.load_history(), Json::parse(R"([{"f": "new"}])"));
  }
}

// A link, a FIFO or another special file is no history of ours: it reads as
// empty without being followed or waited on, and the entry itself, never what
// a link leads to, is moved aside before the next record.
TEST_F(History, SpecialFilesAreDamageAndMovedAsideThemselves) {
  struct Case {
    const char* name;
    std::function<void(const std::string& path, const std::string& elsewhere)> make;
    mode_t type;
  };
  const Case cases[] = {
      {"a link to a valid history",
       [](const std::string& p, const std::string& e) {
         test::write_text(e, R"([{"f": "elsewhere"}])");
         test::make_link(e, p);
       },
       S_IFLNK},
      {"a dangling link", [](const std::string& p, const std::string& e) { test::make_link(e, p); }, S_IFLNK},
      {"a link to /dev/zero", [](const std::string& p, const std::string&) { test::make_link("/dev/zero", p); },
       S_IFLNK},
      {"a FIFO", [](const std::string& p, const std::string&) { test::make_fifo(p); }, S_IFIFO},
      {"a socket", [](const std::string& p, const std::string&) { test::make_socket_file(p); }, S_IFSOCK},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    const std::string folder = dir / ".tyndle";
    const std::string path = folder + "/upload_history.json";
    const std::string elsewhere = dir / "elsewhere.json";
    const UploadHistory h([&] { return folder; }, [] { return kNowUs; });
    test::make_dirs(folder);
    c.make(path, elsewhere);
    const std::string target = test::link_target(path);
    Json loaded;
    // A FIFO with a writer that never writes: a blocking read would wait for good.
    const bool fifo = c.type == S_IFIFO;
    EXPECT_TRUE(test::returns_without_blocking_on(
        path, [&] { loaded = h.load_history(); }, fifo));
    EXPECT_EQ(loaded, Json::array());
    EXPECT_TRUE(test::returns_without_blocking_on(
        path,
        [&] {
          h.record_upload(Json{{"f", "new"}});
        },
        fifo));

    const std::string bad = folder + "/" + kBadName;
    struct stat st {};
    ASSERT_EQ(::lstat(bad.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & S_IFMT, c.type);
    EXPECT_EQ(test::link_target(bad), target);
    EXPECT_EQ(test::read_text(path), "[\n  {\n    \"f\": \"new\"\n  }\n]");
    if (c.type == S_IFLNK && test::exists(elsewhere)) {
      EXPECT_EQ(test::read_text(elsewhere), R"([{"f": "elsewhere"}])");
    }
    EXPECT_FALSE(test::exists(elsewhere) && target != elsewhere);
  }
}

TEST_F(History, AHistoryOver256MiBIsDamageAndIsNeverRead) {
  test::make_dirs(data());
  constexpr off_t kCap = off_t{256} << 20;
  int reads = 0;
  tyndle::FileCalls calls;
  calls.read = [&reads](int fd, void* buffer, std::size_t length) {
    ++reads;
    return ::read(fd, buffer, length);
  };
  const UploadHistory h([this] { return data(); }, [] { return kNowUs; }, calls);
  // A sparse file: no disk space, and no byte of it is read.
  const int fd = ::open(file().c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::ftruncate(fd, kCap + 1), 0);
  ::close(fd);
  EXPECT_EQ(h.load_history(), Json::array());
  h.record_upload(Json{{"f", "a"}});
  EXPECT_EQ(reads, 0);
  struct stat st {};
  ASSERT_EQ(::stat((data() + "/" + kBadName).c_str(), &st), 0);
  EXPECT_EQ(st.st_size, kCap + 1);
  EXPECT_EQ(h.load_history(), Json::parse(R"([{"f": "a"}])"));
}

TEST_F(History, AnEmptyFileIsAnEmptyHistoryAndNotMovedAside) {
  test::make_dirs(data());
  test::write_text(file(), "");
  history().record_upload(Json{{"f", "a"}});
  EXPECT_EQ(names(), (std::vector<std::string>{"upload_history.json", "upload_history.json.lock"}));
  EXPECT_EQ(history().load_history(), Json::parse(R"([{"f": "a"}])"));
}

TEST_F(History, AnEarlierDamagedCopyIsNeverOverwritten) {
  test::make_dirs(data());
  test::write_text(data() + "/" + kBadName, "first damage");
  test::write_text(file(), "second damage");
  history().record_upload(Json{{"f", "a"}});
  EXPECT_EQ(test::read_text(data() + "/" + kBadName), "first damage");
  EXPECT_EQ(test::read_text(data() + "/" + kBadName + "-1"), "second damage");
  // Microseconds keep their six digits, so that the names sort by time.
  test::write_text(file(), "third damage");
  const UploadHistory early([this] { return data(); }, [] { return kNowUs - 120400 + 7; });
  early.record_upload(Json{{"f", "b"}});
  EXPECT_EQ(test::read_text(data() + "/upload_history.json.bad-20260305T130709.000007Z"), "third damage");
}

// Network and FUSE file systems answer RENAME_NOREPLACE with EINVAL or
// ENOSYS; the move aside must still never replace an earlier copy.
TEST_F(History, WithoutANoReplaceRenameAnEarlierDamagedCopyIsStillKept) {
  for (const int refusal : {EINVAL, ENOSYS}) {
    SCOPED_TRACE(refusal);
    test::TempDir dir;
    const std::string folder = dir / ".tyndle";
    tyndle::FileCalls calls;
    calls.renameat2 = [refusal](int, const char*, int, const char*, unsigned) {
      errno = refusal;
      return -1;
    };
    const UploadHistory h([&] { return folder; }, [] { return kNowUs; }, calls);
    test::make_dirs(folder);
    test::write_text(folder + "/" + kBadName, "first damage");
    test::write_text(folder + "/upload_history.json", "second damage");
    h.record_upload(Json{{"f", "a"}});
    EXPECT_EQ(test::read_text(folder + "/" + kBadName), "first damage");
    EXPECT_EQ(test::read_text(folder + "/" + kBadName + "-1"), "second damage");
    // A folder in the file's place goes aside the same way.
    ASSERT_EQ(::unlink((folder + "/upload_history.json").c_str()), 0);
    test::make_dirs(folder + "/upload_history.json/keep");
    h.record_upload(Json{{"f", "b"}});
    EXPECT_TRUE(test::exists(folder + "/" + kBadName + "-2/keep"));
    EXPECT_EQ(h.load_history(), Json::parse(R"([{"f": "b"}])"));
  }
}

TEST_F(History, AHistoryThatCannotBeReadIsMovedAsideNotOverwritten) {
  // A folder in the file's place cannot be read as a file.
  test::make_dirs(file());
  test::write_text(file() + "/keep", "x");
  EXPECT_EQ(history().load_history(), Json::array());
  history().record_upload(Json{{"f", "a"}});
  EXPECT_EQ(test::read_text(data() + "/" + kBadName + "/keep"), "x");
  EXPECT_EQ(history().load_history(), Json::parse(R"([{"f": "a"}])"));
}

// Out of descriptors or memory, or an I/O error: the history is intact, only
// unreadable for now. It stays where it is and nothing is written.
TEST_F(History, APassingReadErrorLeavesTheHistoryAndWritesNothing) {
  const std::string two = "[\n  {\n    \"f\": \"a\"\n  },\n  {\n    \"f\": \"b\"\n  }\n]";
  for (const int err : {EIO, ENOMEM, EMFILE}) {
    SCOPED_TRACE(err);
    test::TempDir dir;
    const std::string folder = dir / ".tyndle";
    test::make_dirs(folder);
    test::write_text(folder + "/upload_history.json", two);
    tyndle::FileCalls calls;
    calls.read = [err](int, void*, std::size_t) -> ssize_t {
      errno = err;
      return -1;
    };
    const UploadHistory failing([&] { return folder; }, [] { return kNowUs; }, calls);
    EXPECT_EQ(failing.load_history(), Json::array());
    failing.record_upload(Json{{"f", "c"}});
    EXPECT_EQ(test::read_text(folder + "/upload_history.json"), two);
    EXPECT_EQ(sorted_names(folder), (std::vector<std::string>{"upload_history.json", "upload_history.json.lock"}));
    const UploadHistory h([&] { return folder; });
    EXPECT_EQ(h.load_history(), Json::parse(R"([{"f": "a"}, {"f": "b"}])"));
  }
  // The same with the process really out of descriptors at the open.
  test::make_dirs(data());
  test::write_text(file(), two);
  const int status = test::in_child([this] {
    test::use_up_descriptors();
    history().record_upload(Json{{"f", "c"}});
  });
  EXPECT_EQ(status, 0);
  EXPECT_EQ(test::read_text(file()), two);
  EXPECT_EQ(names(), std::vector<std::string>{"upload_history.json"});  // not even the lock file could be made
}

TEST_F(History, WhenTheDamagedFileCannotBeMovedAsideNothingIsWritten) {
  // A data folder path of 4050 bytes: the moved-aside name (47 bytes) runs
  // past PATH_MAX, while the history file and the temporary file beside it
  // (at most 42 bytes) still fit, so only the move can fail.
  std::string folder = dir_.path();
  while (folder.size() < 4050) {
    const size_t room = 4050 - folder.size() - 1;
    folder.push_back('/');
    folder.append(std::min<size_t>(200, room), 'd');
  }
  ASSERT_EQ(folder.size(), 4050u);
  test::make_dirs(folder);
  const std::string path = folder + "/upload_history.json";
  test::write_text(path, "{\"damaged\": ");
  const UploadHistory h([&] { return folder; }, [] { return kNowUs; });
  h.record_upload(Json{{"f", "a"}});
  EXPECT_EQ(test::read_text(path), "{\"damaged\": ");
  EXPECT_EQ(sorted_names(folder), (std::vector<std::string>{"upload_history.json", "upload_history.json.lock"}));
}

TEST_F(History, AWriteCutShortKeepsTheOldHistoryAndLeavesNoTemporaryFile) {
  history().record_upload(Json{{"f", "a"}});
  const std::string before = test::read_text(file());
  const int status = test::in_child([this] {
    test::limit_file_size(8);  // a disk that fills during the write
    history().record_upload(Json{{"f", "b"}});
  });
  EXPECT_EQ(status, 0);
  EXPECT_EQ(test::read_text(file()), before);
  EXPECT_EQ(names(), (std::vector<std::string>{"upload_history.json", "upload_history.json.lock"}));
}

// A process killed during a write leaves its temporary file, as large as the
// history; the next write that succeeds removes it, but never the temporary
// file of a process that still runs.
TEST_F(History, TemporaryFilesOfKilledWritersAreRemovedAtTheNextWrite) {
  history().record_upload(Json{{"f", "a"}});
  const int status = test::in_child([this] {
    test::limit_file_size(8, /*killed=*/true);
    history().record_upload(Json{{"f", "b"}, {"pad", std::string(100000, 'x')}});
  });
  EXPECT_EQ(status, 128 + SIGXFSZ);
  std::vector<std::string> left = names();
  ASSERT_EQ(left.size(), 3u);
  const std::string stale = left[0];  // names sort the dot first
  ASSERT_EQ(stale.rfind(".upload_history.json.tmp", 0), 0u) << stale;

  // The same name, owned by a process that runs.
  const pid_t live = ::fork();
  ASSERT_GE(live, 0);
  if (live == 0) {
    ::pause();
    ::_exit(0);
  }
  const std::string pid_and_rest = stale.substr(std::string(".upload_history.json.tmp").size());
  const std::string running =
      ".upload_history.json.tmp" + std::to_string(live) + pid_and_rest.substr(pid_and_rest.find('.'));
  test::write_text(data() + "/" + running, "a live writer's");
  // Names that only look alike stay too.
  const std::vector<std::string> others = {".upload_history.json.tmpx.1.2", ".upload_history.json.tmp1.2",
                                           ".event_log.jsonl.tmp" + pid_and_rest};
  for (const auto& name : others) test::write_text(data() + "/" + name, "other");

  history().record_upload(Json{{"f", "c"}});
  ::kill(live, SIGKILL);
  ::waitpid(live, nullptr, 0);
  std::vector<std::string> expected = others;
  expected.push_back(running);
  expected.push_back("upload_history.json");
  expected.push_back("upload_history.json.lock");
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(names(), expected);
  EXPECT_EQ(history().load_history(), Json::parse(R"([{"f": "a"}, {"f": "c"}])"));
}

// Records as deep as the bridge lets in (256 levels, one more for the file's
// array) that an earlier version wrote still read back and take new records.
TEST_F(History, DeepRecordsWrittenEarlierReadBackAndAreKept) {
  const std::string deep = std::string(256, '[') + std::string(256, ']');
  test::make_dirs(data());
  test::write_text(file(), "[" + deep + "]");
  history().record_upload(Json{{"f", "a"}});
  const Json loaded = history().load_history();
  ASSERT_EQ(loaded.size(), 2u);
  EXPECT_EQ(loaded[0], Json::parse(deep));
  EXPECT_EQ(loaded[1], Json::parse(R"({"f": "a"})"));
}

Json nested(int levels) { return Json::parse(std::string(levels, '[') + std::string(levels, ']')); }

// A record is refused when it nests past 32 levels or when its text in the
// file, from its first character to its last, would pass 1 MiB: one record
// of a 1.2 MB message once made a 308 MB history that no read would take.
// Nothing is written then.
TEST_F(History, ARecordPastTheLimitsIsRefusedAndNothingIsWritten) {
  // {"s": "…"} stands in the file as {\n    "s": "…"\n  }: 17 bytes around the text.
  const auto text_of = [](std::size_t n, const std::string& unit = "x") {
    std::string s;
    for (std::size_t i = 0; i < n; ++i) s += unit;
    return Json{{"s", s}};
  };
  // With "e": [] beside it, 13 bytes more: ",\n    \"e\": []".
  const auto with_empty_array = [&](std::size_t n) {
    Json record = text_of(n);
    record["e"] = Json::array();
    return record;
  };
  // 30 levels, then 40,000 zeros: an 80 KB message, but each zero stands on a
  // line of its own behind 62 blanks.
  std::string zeros = "0";
  for (int i = 1; i < 40000; ++i) zeros += ",0";
  const Json wide = Json::parse(std::string(30, '[') + zeros + std::string(30, ']'));
  struct Case {
    const char* name;
    Json record;
    bool refused;
  };
  const Case cases[] = {
      {"32 levels", nested(32), false},
      {"33 levels", nested(33), true},
      {"250 levels", nested(250), true},
      {"a text of 1 MiB", text_of((std::size_t{1} << 20) - 17), false},
      {"a text a byte past 1 MiB", text_of((std::size_t{1} << 20) - 16), true},
      {"a bare text of exactly 1 MiB", Json(std::string((std::size_t{1} << 20) - 2, 'x')), false},
      {"an empty array counts its two brackets", with_empty_array((std::size_t{1} << 20) - 29), true},
      {"escapes count as written", text_of(174760, "\xc3\xa9"), true},  // 6 bytes each: \u00e9
      {"blanks of the indentation count", wide, true},
      {"a text that is not UTF-8", Json{{"s", "\xff"}}, true},
  };
  const std::string before = "[\n  {\n    \"f\": \"a\"\n  }\n]";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    history().clear_history();
    history().record_upload(Json{{"f", "a"}});
    if (c.refused) {
      EXPECT_THROW(history().record_upload(c.record), tyndle::ValueError);
      EXPECT_EQ(test::read_text(file()), before);
    } else {
      history().record_upload(c.record);
      const Json loaded = history().load_history();
      ASSERT_EQ(loaded.size(), 2u);
      EXPECT_EQ(loaded[1], c.record);
    }
  }
}

// A record that would take the file past the size a read accepts is
// refused: the history stays readable with every record it held.
TEST_F(History, ARecordThatWouldPassTheReadLimitIsRefused) {
  const UploadHistory h([this] { return data(); }, [] { return kNowUs; }, tyndle::real_file_calls(),
                        {.file_bytes = 64});
  h.record_upload(Json{{"f", "a"}});
  h.record_upload(Json{{"f", "b"}});  // 46 bytes in all; a third such record adds 22
  const std::string two = test::read_text(file());
  ASSERT_EQ(two.size(), 46u);
  try {
    h.record_upload(Json{{"f", "c"}});
    ADD_FAILURE() << "no error";
  } catch (const tyndle::ValueError& e) {
    EXPECT_STREQ(e.what(), "upload history full: the record would take its file past 64 bytes");
  }
  EXPECT_EQ(test::read_text(file()), two);
  EXPECT_EQ(h.load_history(), Json::parse(R"([{"f": "a"}, {"f": "b"}])"));
  h.record_upload(12345678901234);  // ",\n  12345678901234" makes the file exactly 64 bytes, which still fits
  EXPECT_EQ(test::read_text(file()).size(), 64u);
  EXPECT_EQ(h.load_history(), Json::parse(R"([{"f": "a"}, {"f": "b"}, 12345678901234])"));
}

// Eight processes recording twenty uploads each at once, as tyndle-call does
// beside the running program: every record arrives, each process's in the
// order it made them.
TEST_F(History, RecordsOfManyProcessesAtOnceAllArrive) {
  constexpr int kProcesses = 8, kRecords = 20;
  std::vector<std::thread> runs;
  std::vector<tyndle::RunResult> results(kProcesses);
  for (int p = 0; p < kProcesses; ++p) {
    std::string script;
    for (int n = 0; n < kRecords; ++n)
      script += R"(["record_upload", {"p": )" + std::to_string(p) + R"(, "n": )" + std::to_string(n) + "}]\n";
    const std::string path = dir_ / ("calls" + std::to_string(p));
    test::write_text(path, script);
    runs.emplace_back([&, p, path] {
      results[p] = test::run({TYNDLE_CALL_BIN, "--script", path}, {{"HOME", dir_.path()}});
    });
  }
  for (auto& t : runs) t.join();
  for (const auto& r : results) {
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(test::count_of(r.out, R"({"ok":true,"value":null})"), static_cast<std::size_t>(kRecords)) << r.out;
  }
  const Json loaded = history().load_history();
  ASSERT_EQ(loaded.size(), static_cast<std::size_t>(kProcesses * kRecords));
  std::vector<int> next(kProcesses, 0);
  for (const Json& r : loaded) EXPECT_EQ(r["n"], next[r["p"].get<int>()]++) << r;
  EXPECT_EQ(next, std::vector<int>(kProcesses, kRecords));
}

// A lock that another process keeps (one stopped mid-write, or not ours)
// holds a record or a clear up for the wait at most, and they change nothing
// then; a link or a FIFO where the lock file goes is never opened through.
TEST_F(History, WithoutTheLockBetweenProcessesNothingChanges) {
  const std::string lock = data() + "/upload_history.json.lock";
  const std::string elsewhere = dir_ / "elsewhere";
  struct Case {
    const char* name;
    std::function<int()> take;  // answers a descriptor to close afterwards, or -1
  };
  const Case cases[] = {
      {"kept by another",
       [&] {
         // flock belongs to the open file: a second open stands for another process.
         const int fd = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
         EXPECT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
         return fd;
       }},
      {"a link",
       [&] {
         test::write_text(elsewhere, "not a lock");
         test::make_link(elsewhere, lock);
         return -1;
       }},
      {"a FIFO",
       [&] {
         test::make_fifo(lock);
         return -1;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const UploadHistory h([this] { return data(); }, [] { return kNowUs; }, tyndle::real_file_calls(),
                          {.lock_wait = std::chrono::milliseconds(300)});
    ::unlink(lock.c_str());
    h.clear_history();
    h.record_upload(Json{{"f", "a"}});
    const std::string before = test::read_text(file());
    ::unlink(lock.c_str());
    const int held = c.take();
    const auto start = std::chrono::steady_clock::now();
    h.record_upload(Json{{"f", "b"}});
    h.clear_history();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    EXPECT_EQ(test::read_text(file()), before);
    if (held >= 0) {
      ::close(held);
      h.record_upload(Json{{"f", "c"}});
      EXPECT_EQ(h.load_history(), Json::parse(R"([{"f": "a"}, {"f": "c"}])"));
    }
  }
  EXPECT_EQ(test::read_text(elsewhere), "not a lock");
}

TEST_F(History, OverlappingRecordsAllArriveWhole) {
  constexpr int kThreads = 16;
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([this, i] {
      // Each thread's own object: the lock is the process's, not the object's.
      history().record_upload(Json{{"n", i}, {"pad", std::string(4096, 'x')}});
    });
  }
  for (auto& t : threads) t.join();
  const Json loaded = history().load_history();
  ASSERT_EQ(loaded.size(), static_cast<size_t>(kThreads));
  std::set<int> seen;
  for (const auto& r : loaded) {
    EXPECT_EQ(r["pad"], std::string(4096, 'x'));
    seen.insert(r["n"].get<int>());
  }
  EXPECT_EQ(seen.size(), static_cast<size_t>(kThreads));
}

TEST_F(History, IntegersBeyond64BitsKeepTheirDigits) {
  // One already in the file, and others in the new record as the page sends
  // them; a float keeps its float form.
  test::make_dirs(data());
  test::write_text(file(), "[\n  {\n    \"n\": 123456789012345678901234567890\n  }\n]");
  history().record_upload(
      parse_json_limited(R"({"big": 100000000000000000000, "neg": [-18446744073709551617], "f": 1e20})"));
  EXPECT_EQ(test::read_text(file()),
            "[\n  {\n    \"n\": 123456789012345678901234567890\n  },\n  {\n    \"big\": 100000000000000000000,\n"
            "    \"neg\": [\n      -18446744073709551617\n    ],\n    \"f\": 1e+20\n  }\n]");
}

TEST_F(History, AFileWithANulByteIsDamagedNotCutShort) {
  // The parser used to take the NUL for the end of the text: the history read
  // as its first record only, and the next record dropped the rest.
  test::make_dirs(data());
  const char raw[] = "[\n  {\"a\": 1}\n]\0[\n  {\"b\": 2}\n]";
  const std::string text(raw, sizeof raw - 1);
  test::write_text(file(), text);
  EXPECT_EQ(history().load_history(), Json::array());
  history().record_upload(Json{{"c", 3}});
  EXPECT_EQ(test::read_text(data() + "/" + kBadName), text);
  EXPECT_EQ(test::read_text(file()), "[\n  {\n    \"c\": 3\n  }\n]");
}

}  // namespace
