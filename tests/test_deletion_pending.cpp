#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <sstream>
#include <string>
#include <vector>

#include "signin/deletion_pending.h"
#include "support/fs_fixtures.h"
#include "support/test_util.h"

using Json = nlohmann::ordered_json;
using tyndle::test::read_text;
using tyndle::test::ScopedEnv;
using tyndle::test::TempDir;
using tyndle::test::write_text;

namespace {

class DeletionPending : public ::testing::Test {
 protected:
  TempDir home;
  ScopedEnv env{"HOME", home.path().c_str()};
  std::string file() const { return home / ".tyndle/deletion_pending.json"; }
};

TEST_F(DeletionPending, NothingPendingCreatesTheDataFolder) {
  EXPECT_EQ(tyndle::get_deletion_pending(), std::nullopt);
  EXPECT_TRUE(tyndle::test::exists(home / ".tyndle"));
  EXPECT_FALSE(tyndle::test::exists(file()));
}

TEST_F(DeletionPending, WrittenTextIsExactAndReadsBack) {
  tyndle::set_deletion_pending("alice");
  EXPECT_EQ(read_text(file()), R"({"username": "alice"})");
  EXPECT_EQ(read_text(file()).size(), 21u);
  EXPECT_EQ(tyndle::get_deletion_pending(), "alice");

  tyndle::set_deletion_pending("Jos\xC3\xA9 \"q\"/\x01\xF0\x9F\x98\x80");
  EXPECT_EQ(read_text(file()), R"({"username": "Jos\u00e9 \"q\"/\u0001\ud83d\ude00"})");
  EXPECT_EQ(tyndle::get_deletion_pending(), "Jos\xC3\xA9 \"q\"/\x01\xF0\x9F\x98\x80");
}

TEST_F(DeletionPending, RewrittenInPlaceLeavingOnlyTheLastAccount) {
  tyndle::set_deletion_pending("a-much-longer-first-account");
  struct stat before {};
  ASSERT_EQ(::stat(file().c_str(), &before), 0);
  tyndle::set_deletion_pending("bob");
  struct stat after {};
  ASSERT_EQ(::stat(file().c_str(), &after), 0);
  EXPECT_EQ(before.st_ino, after.st_ino);
  EXPECT_EQ(read_text(file()), R"({"username": "bob"})");
}

TEST_F(DeletionPending, ValuesThatAreNotTextAreWrittenAsJsonAndReadAsNothing) {
  const std::pair<Json, std::string> cases[] = {
      {Json(42), R"({"username": 42})"},
      {Json(nullptr), R"({"username": null})"},
      {Json::parse(R"([1, "x"])"), R"({"username": [1, "x"]})"},
      {Json::parse(R"({"a": true})"), R"({"username": {"a": true}})"},
      {Json(""), R"({"username": ""})"},
  };
  for (const auto& [value, text] : cases) {
    tyndle::set_deletion_pending(value);
    EXPECT_EQ(read_text(file()), text);
    EXPECT_EQ(tyndle::get_deletion_pending(), std::nullopt) << text;
  }
}

TEST_F(DeletionPending, FileContentsTable) {
  tyndle::test::make_dirs(home / ".tyndle");
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {R"({"username": "a", "extra": 1})", "a"},
      {R"({"username": " "})", " "},
      {R"({"username": ""})", std::nullopt},
      {R"({"username": 5})", std::nullopt},
      {R"({"username": null})", std::nullopt},
      {R"({"user": "a"})", std::nullopt},
      {R"(["a"])", std::nullopt},
      {R"({"username": "a")", std::nullopt},
      {"{\"username\": \"\xFF\"}", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [text, expected] : cases) {
    write_text(file(), text);
    EXPECT_EQ(tyndle::get_deletion_pending(), expected) << text;
  }
  ::unlink(file().c_str());
  tyndle::test::make_dirs(file());  // a folder where the file goes
  EXPECT_EQ(tyndle::get_deletion_pending(), std::nullopt);
  EXPECT_NO_THROW(tyndle::set_deletion_pending("a"));
  EXPECT_NO_THROW(tyndle::clear_deletion_pending());
  // Nothing was written into it or beside it, and it is still the folder;
  // the diagnostic log says why the flag did not change.
  struct stat st {};
  ASSERT_EQ(::lstat(file().c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(tyndle::test::entry_names(file()), std::vector<std::string>{});
  std::vector<std::string> names = tyndle::test::entry_names(home / ".tyndle");
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"deletion_pending.json", "startup.log", "startup.log.lock"}));
  std::vector<std::string> said;
  std::istringstream log(read_text(home / ".tyndle/startup.log"));
  for (std::string line; std::getline(log, line);) said.push_back(line.substr(line.find("  ") + 2));  // no time stamp
  // The error as the log shows it: the path in quotes, so the text in double ones.
  const std::string why = "OSError(\"[Errno 21] Is a directory: '" + file() + "'\")";
  EXPECT_EQ(said, (std::vector<std::string>{"deletion_pending.json not written: " + why,
                                            "deletion_pending.json not removed: " + why}));
}

// A link in the file's place is never followed: it reads as nothing pending,
// a set writes nothing (and never creates what a dangling link names), and a
// clear removes the link itself.
TEST_F(DeletionPending, ALinkInTheFilesPlaceIsNeverFollowed) {
  tyndle::test::make_dirs(home / ".tyndle");
  const std::string target = home / "elsewhere.json";
  for (const bool dangling : {false, true}) {
    SCOPED_TRACE(dangling ? "dangling" : "to a flag");
    if (!dangling) write_text(target, R"({"username": "alice"})");
    tyndle::test::make_link(target, file());
    EXPECT_EQ(tyndle::get_deletion_pending(), std::nullopt);
    tyndle::set_deletion_pending("mallory");
    EXPECT_EQ(tyndle::test::link_target(file()), target);
    EXPECT_EQ(tyndle::test::exists(target), !dangling);
    if (!dangling) {
      EXPECT_EQ(read_text(target), R"({"username": "alice"})");
    }
    tyndle::clear_deletion_pending();
    struct stat st {};
    EXPECT_NE(::lstat(file().c_str(), &st), 0);
    EXPECT_EQ(tyndle::test::exists(target), !dangling);
    ::unlink(target.c_str());
  }
}

// A flag file with a second name (a hard link from outside the data folder,
// a folder restored from a hard-link snapshot): setting writes nothing
// through it, and clearing removes only the flag's own name.
TEST_F(DeletionPending, AFileWithAnotherNameIsNeverWrittenThrough) {
  tyndle::test::make_dirs(home / ".tyndle");
  const std::string outside = home / "outside.txt";
  write_text(outside, R"({"username": "alice"})");
  ASSERT_EQ(::link(outside.c_str(), file().c_str()), 0);
  tyndle::set_deletion_pending("bob");
  EXPECT_EQ(read_text(outside), R"({"username": "alice"})");
  EXPECT_EQ(tyndle::get_deletion_pending(), "alice");
  tyndle::clear_deletion_pending();
  EXPECT_FALSE(tyndle::test::exists(file()));
  EXPECT_EQ(read_text(outside), R"({"username": "alice"})");
  // With one name again, the flag is written as ever.
  tyndle::set_deletion_pending("bob");
  EXPECT_EQ(tyndle::get_deletion_pending(), "bob");
  EXPECT_EQ(read_text(outside), R"({"username": "alice"})");
}

// A FIFO in the file's place (directly or behind a link) never blocks a
// bridge call: writing gives up, reading finds nothing pending.
TEST_F(DeletionPending, FifoInTheFilesPlaceNeverBlocks) {
  tyndle::test::make_dirs(home / ".tyndle");
  const std::string fifo = home / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  for (const std::string& target : {file(), fifo}) {
    if (target == fifo)
      ASSERT_EQ(::symlink(fifo.c_str(), file().c_str()), 0);
    else
      ASSERT_EQ(::mkfifo(file().c_str(), 0600), 0);
    auto set = std::async(std::launch::async, [] { tyndle::set_deletion_pending("alice"); });
    auto get = std::async(std::launch::async, [] { return tyndle::get_deletion_pending(); });
    const bool set_done = set.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
    const bool get_done = get.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
    if (!set_done || !get_done) {
      // Let a blocked call go before failing, so that the test ends.
      const int reader = ::open(file().c_str(), O_RDONLY | O_NONBLOCK);
      const int writer = ::open(file().c_str(), O_WRONLY | O_NONBLOCK);
      set.wait();
      get.wait();
      ::close(reader);
      ::close(writer);
    }
    EXPECT_TRUE(set_done) << target;
    EXPECT_TRUE(get_done) << target;
    EXPECT_EQ(get.get(), std::nullopt) << target;
    ::unlink(file().c_str());
  }
}

TEST_F(DeletionPending, ClearingIsQuietAndEndsTheFlag) {
  EXPECT_NO_THROW(tyndle::clear_deletion_pending());
  tyndle::set_deletion_pending("alice");
  tyndle::clear_deletion_pending();
  EXPECT_FALSE(tyndle::test::exists(file()));
  EXPECT_EQ(tyndle::get_deletion_pending(), std::nullopt);
}

TEST(DeletionPendingNoHome, FolderThatCannotBeMadeReadsAsNothingAndNeverThrows) {
  TempDir dir;
  write_text(dir / "home", "a file, not a folder");
  ScopedEnv env("HOME", (dir / "home").c_str());
  EXPECT_EQ(tyndle::get_deletion_pending(), std::nullopt);
  EXPECT_NO_THROW(tyndle::set_deletion_pending("alice"));
  EXPECT_NO_THROW(tyndle::clear_deletion_pending());
  // The file in the home folder's place is untouched, and nothing lies beside it.
  EXPECT_EQ(read_text(dir / "home"), "a file, not a folder");
  EXPECT_EQ(tyndle::test::entry_names(dir.path()), std::vector<std::string>{"home"});
}

}  // namespace
