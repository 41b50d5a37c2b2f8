// The one way the program opens a file of its data folder: what it makes of
// every kind of entry that can stand where a file of ours should be.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <functional>
#include <future>
#include <optional>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include "support/fs_fixtures.h"
#include "support/skip_or_fail.h"
#include "support/test_util.h"
#include "util/data_file.h"
#include "util/errors.h"

namespace test = tyndle::test;
using tyndle::DataFileAccess;
using tyndle::DataFileStatus;
using tyndle::FileCalls;

namespace {

const char* name_of(DataFileStatus status) {
  switch (status) {
    case DataFileStatus::Ok:
      return "Ok";
    case DataFileStatus::Missing:
      return "Missing";
    case DataFileStatus::NotRegular:
      return "NotRegular";
    case DataFileStatus::TooLarge:
      return "TooLarge";
    case DataFileStatus::Failed:
      return "Failed";
  }
  return "?";
}

mode_t type_of(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? (st.st_mode & S_IFMT) : 0;
}

class DataFile : public ::testing::Test {
 protected:
  std::string file() const { return dir_ / "state.json"; }
  std::string target() const { return dir_ / "elsewhere.json"; }
  test::TempDir dir_;
};

// What stands at the path, and what a read with a cap of 10 bytes finds.
struct Entry {
  const char* name;
  std::function<void(const std::string& path, const std::string& target)> make;
  DataFileStatus status;
  std::string text = {};
  int error = 0;
  bool peer = true;  // a FIFO: held open at its other end, so that only a non-blocking open returns without one
};

const std::vector<Entry>& entries() {
  static const std::vector<Entry> all = {
      {"nothing", [](const std::string&, const std::string&) {}, DataFileStatus::Missing},
      {"an empty file", [](const std::string& p, const std::string&) { test::write_text(p, ""); }, DataFileStatus::Ok,
       ""},
      {"a file of exactly the cap", [](const std::string& p, const std::string&) { test::write_text(p, "0123456789"); },
       DataFileStatus::Ok, "0123456789"},
      {"a file one byte past the cap",
       [](const std::string& p, const std::string&) { test::write_text(p, "0123456789a"); }, DataFileStatus::TooLarge},
      {"a link to a file",
       [](const std::string& p, const std::string& t) {
         test::write_text(t, "{}");
         test::make_link(t, p);
       },
       DataFileStatus::NotRegular, "", ELOOP},
      {"a dangling link", [](const std::string& p, const std::string& t) { test::make_link(t, p); },
       DataFileStatus::NotRegular, "", ELOOP},
      {"a link to /dev/zero", [](const std::string& p, const std::string&) { test::make_link("/dev/zero", p); },
       DataFileStatus::NotRegular, "", ELOOP},
      {"a FIFO", [](const std::string& p, const std::string&) { test::make_fifo(p); }, DataFileStatus::NotRegular, "",
       ENXIO},
      {"a FIFO without a peer", [](const std::string& p, const std::string&) { test::make_fifo(p); },
       DataFileStatus::NotRegular, "", ENXIO, false},
      {"a socket", [](const std::string& p, const std::string&) { test::make_socket_file(p); },
       DataFileStatus::NotRegular, "", ENXIO},
      {"a folder", [](const std::string& p, const std::string&) { test::make_dirs(p); }, DataFileStatus::NotRegular, "",
       EISDIR},
  };
  return all;
}

TEST_F(DataFile, ReadingTellsEveryKindOfEntryApart) {
  for (const Entry& e : entries()) {
    SCOPED_TRACE(e.name);
    test::TempDir dir;
    const std::string path = dir / "state.json";
    e.make(path, dir / "elsewhere.json");
    tyndle::DataFileText got;
    // A FIFO whose writer never writes would hold a blocking read for good.
    EXPECT_TRUE(test::returns_without_blocking_on(
        path, [&] { got = tyndle::read_data_file(path, 10); }, type_of(path) == S_IFIFO && e.peer));
    EXPECT_STREQ(name_of(got.status), name_of(e.status));
    EXPECT_EQ(got.text, e.text);
    EXPECT_EQ(got.error, 0);
  }
}

TEST_F(DataFile, OpeningForWritingNeverFollowsBlocksOrCreatesElsewhere) {
  for (const Entry& e : entries()) {
    if (e.status != DataFileStatus::NotRegular) continue;
    for (const DataFileAccess access : {DataFileAccess::Replace, DataFileAccess::Append}) {
      SCOPED_TRACE(std::string(e.name) + (access == DataFileAccess::Replace ? ", replace" : ", append"));
      test::TempDir dir;
      const std::string path = dir / "state.json";
      const std::string elsewhere = dir / "elsewhere.json";
      e.make(path, elsewhere);
      const bool had_target = test::exists(elsewhere);
      // A reader on the FIFO: an open for writing would succeed and write into it.
      const int reader =
          type_of(path) == S_IFIFO && e.peer ? ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC) : -1;
      tyndle::DataFileHandle got;
      EXPECT_TRUE(test::returns_without_blocking_on(path, [&] { got = tyndle::open_data_file(path, access); }));
      EXPECT_STREQ(name_of(got.status), name_of(DataFileStatus::NotRegular));
      EXPECT_FALSE(got.fd.valid());
      EXPECT_EQ(got.error, e.error);
      // A link's target keeps its text, and a dangling one gets none.
      if (had_target) {
        EXPECT_EQ(test::read_text(elsewhere), "{}");
      }
      EXPECT_EQ(test::exists(elsewhere), had_target);
      if (reader >= 0) {
        char byte;
        EXPECT_LE(::read(reader, &byte, 1), 0);  // nothing went into it
        ::close(reader);
      }
    }
  }
  // Nothing at the path is Missing for a read alone: a write into a folder
  // that is gone is a failure of the system.
  for (const DataFileAccess access : {DataFileAccess::Replace, DataFileAccess::Append, DataFileAccess::Create}) {
    const auto got = tyndle::open_data_file(dir_ / "gone/state.json", access);
    EXPECT_STREQ(name_of(got.status), "Failed");
    EXPECT_EQ(got.error, ENOENT);
  }
}

// A file with a second name, which may lie outside the data folder: it is
// read, but nothing is written through it. An append may put a fresh file
// in its place instead; the other name keeps the old text either way.
TEST_F(DataFile, AFileWithAnotherNameIsNeverWrittenThrough) {
  struct Case {
    const char* name;
    std::function<tyndle::DataFileStatus(const std::string&, bool* replaced)> act;
    DataFileStatus status;
    std::optional<std::string> after = std::nullopt;  // the text of a fresh file in its place
  };
  const Case cases[] = {
      {"replace", [](const std::string& p, bool*) { return tyndle::open_data_file(p, DataFileAccess::Replace).status; },
       DataFileStatus::NotRegular},
      {"append", [](const std::string& p, bool*) { return tyndle::append_data_file(p, "entry\n").status; },
       DataFileStatus::NotRegular},
      {"append with a fresh file",
       [](const std::string& p, bool* replaced) {
         const auto got = tyndle::append_data_file(p, "entry\n", {.create_mode = 0644, .fresh_if_linked = true});
         *replaced = got.replaced_linked;
         return got.status;
       },
       DataFileStatus::Ok, "entry\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    const std::string path = dir / "events.jsonl";
    const std::string outside = dir / "outside.txt";
    test::write_text(outside, "outside text\n");
    ASSERT_EQ(::link(outside.c_str(), path.c_str()), 0);
    EXPECT_EQ(tyndle::read_data_file(path, 100).text, "outside text\n");
    bool replaced = false;
    EXPECT_STREQ(name_of(c.act(path, &replaced)), name_of(c.status));
    EXPECT_EQ(test::read_text(outside), "outside text\n");
    EXPECT_EQ(replaced, c.after.has_value());
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    if (c.after) {
      EXPECT_EQ(test::read_text(path), *c.after);
      EXPECT_EQ(st.st_nlink, 1u);
      EXPECT_EQ(st.st_mode & 0777, 0600u);
    } else {
      EXPECT_EQ(st.st_nlink, 2u);
    }
  }
  // A handle that failed says why.
  test::write_text(file(), "x");
  ASSERT_EQ(::link(file().c_str(), target().c_str()), 0);
  EXPECT_EQ(tyndle::open_data_file(file(), DataFileAccess::Append).error, EMLINK);
}

// A lock file is held by one owner at a time; one that cannot be used (a
// link or a FIFO in its place) is told apart from one that another owner keeps.
TEST_F(DataFile, ALockFileHasOneHolderAndNeverFollowsALink) {
  using std::chrono::milliseconds;
  {
    const tyndle::DataFileLock first = tyndle::lock_data_file(file(), milliseconds(0));
    EXPECT_TRUE(first.held());
    const tyndle::DataFileLock second = tyndle::lock_data_file(file(), milliseconds(50));
    EXPECT_FALSE(second.held());
    EXPECT_TRUE(second.contended());
  }
  EXPECT_TRUE(tyndle::lock_data_file(file(), milliseconds(50)).held());
  test::make_link(target(), dir_ / "linked.lock");
  test::make_fifo(dir_ / "fifo.lock");
  for (const char* name : {"linked.lock", "fifo.lock"}) {
    const tyndle::DataFileLock unusable = tyndle::lock_data_file(dir_ / name, milliseconds(50));
    EXPECT_FALSE(unusable.held()) << name;
    EXPECT_FALSE(unusable.contended()) << name;
  }
  EXPECT_FALSE(test::exists(target()));
}

// A new file is only ever a new one: whatever stands at the path, a file or
// a link, refuses it, and nothing is created behind a link.
TEST_F(DataFile, CreatingTakesOnlyAFreeName) {
  const auto fresh = tyndle::open_data_file(file(), DataFileAccess::Create, 0600);
  ASSERT_STREQ(name_of(fresh.status), "Ok");
  for (const std::string& taken : {file(), std::string(dir_ / "dangling")}) {
    if (taken != file()) test::make_link(target(), taken);
    const auto again = tyndle::open_data_file(taken, DataFileAccess::Create, 0600);
    EXPECT_STREQ(name_of(again.status), "Failed") << taken;
    EXPECT_EQ(again.error, EEXIST) << taken;
  }
  EXPECT_FALSE(test::exists(target()));
}

TEST_F(DataFile, ReplacingEmptiesARegularFileInPlace) {
  test::write_text(file(), "old and longer text");
  struct stat before {};
  ASSERT_EQ(::stat(file().c_str(), &before), 0);
  auto got = tyndle::open_data_file(file(), DataFileAccess::Replace);
  ASSERT_STREQ(name_of(got.status), "Ok");
  ASSERT_EQ(::write(got.fd.get(), "new", 3), 3);
  got.fd.reset();
  struct stat after {};
  ASSERT_EQ(::stat(file().c_str(), &after), 0);
  EXPECT_EQ(before.st_ino, after.st_ino);
  EXPECT_EQ(test::read_text(file()), "new");
}

TEST_F(DataFile, APassingReadErrorIsNeitherMissingNorDamage) {
  test::write_text(file(), "[1, 2]");
  for (const int err : {EIO, ENOMEM, EMFILE}) {
    FileCalls calls;
    calls.read = [err](int, void*, std::size_t) -> ssize_t {
      errno = err;
      return -1;
    };
    const auto got = tyndle::read_data_file(file(), 100, calls);
    EXPECT_STREQ(name_of(got.status), "Failed") << err;
    EXPECT_EQ(got.error, err);
    EXPECT_EQ(got.text, "");
  }
  // Out of descriptors at the open itself: a regular file is still no damage.
  const int status = test::in_child([&] {
    test::use_up_descriptors();
    const auto got = tyndle::read_data_file(file(), 100);
    if (got.status != DataFileStatus::Failed || got.error != EMFILE) throw std::runtime_error("not a passing error");
  });
  EXPECT_EQ(status, 0);
}

TEST_F(DataFile, AFileThatGrowsPastTheCapDuringTheReadIsTooLarge) {
  test::write_text(file(), "12345");
  FileCalls calls;
  bool grown = false;
  calls.read = [&](int fd, void* buffer, std::size_t length) {
    if (!grown) {
      grown = true;
      const int out = ::open(file().c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
      EXPECT_EQ(::write(out, "6789abc", 7), 7);
      ::close(out);
    }
    return ::read(fd, buffer, length);
  };
  const auto got = tyndle::read_data_file(file(), 10, calls);
  EXPECT_STREQ(name_of(got.status), "TooLarge");
  EXPECT_EQ(got.text, "");
}

TEST_F(DataFile, AnEntryNeverContinuesAPartialLine) {
  struct Case {
    const char* name;
    std::optional<std::string> before;
    std::string after;
  };
  const Case cases[] = {
      {"a new file", std::nullopt, "entry\n"},
      {"an empty file", "", "entry\n"},
      {"a file that ends its line", "one\n", "one\nentry\n"},
      {"a line cut short", "{\"at\": \"2026-", "{\"at\": \"2026-\nentry\n"},
      {"an old log without a final line feed", "2026-01-01T00:00:00  old", "2026-01-01T00:00:00  old\nentry\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ::unlink(file().c_str());
    if (c.before) test::write_text(file(), *c.before);
    EXPECT_STREQ(name_of(tyndle::append_data_file(file(), "entry\n").status), "Ok");
    EXPECT_EQ(test::read_text(file()), c.after);
  }
}

// Another writer's lock on the file (one stopped mid-entry, or not ours)
// delays an entry briefly, never for good.
TEST_F(DataFile, AnotherWritersLockDelaysAnEntryOnlyBriefly) {
  test::write_text(file(), "one\n");
  const int holder = ::open(file().c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_EQ(::flock(holder, LOCK_EX | LOCK_NB), 0);
  auto done = std::async(std::launch::async, [this] { return tyndle::append_data_file(file(), "two\n").status; });
  const bool returned = done.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
  ::close(holder);  // ends the lock, so that a waiting append comes back either way
  EXPECT_TRUE(returned);
  EXPECT_STREQ(name_of(done.get()), "Ok");
  EXPECT_EQ(test::read_text(file()), "one\ntwo\n");
}

TEST_F(DataFile, AnAppendAfterAShortWriteStartsOnANewLine) {
  test::write_text(file(), "one\n");
  // A full disk, as far as this file goes: the entry is cut after 4 bytes.
  const int status = test::in_child([&] {
    test::limit_file_size(8);
    if (tyndle::append_data_file(file(), "cut short\n").status != DataFileStatus::Failed)
      throw std::runtime_error("the short write counted as written");
  });
  ASSERT_EQ(status, 0);
  ASSERT_EQ(test::read_text(file()), "one\ncut ");
  EXPECT_STREQ(name_of(tyndle::append_data_file(file(), "two\n").status), "Ok");
  EXPECT_EQ(test::read_text(file()), "one\ncut \ntwo\n");
}

// A log its owner may write but not read (mode 0200) is still appended to.
// Root may read anything, so as root the append runs in a child that drops
// to an unprivileged user, in a folder of that user's under /tmp (which it
// can reach whatever TMPDIR says); any other user is kept out already.
TEST_F(DataFile, ALogItsOwnerMayNotReadIsStillAppendedTo) {
  const bool as_root = ::geteuid() == 0;
  const test::ScopedEnv tmp("TMPDIR", "/tmp");
  test::TempDir dir;
  const std::string path = dir / "startup.log";
  if (as_root) {
    ASSERT_EQ(::chown(dir.path().c_str(), 65534, 65534), 0);
  }
  constexpr int kNotDropped = 2;
  const int status = test::in_child([&] {
    if (as_root && (::setgroups(0, nullptr) != 0 || ::setresgid(65534, 65534, 65534) != 0 ||
                    ::setresuid(65534, 65534, 65534) != 0 || ::access(dir.path().c_str(), W_OK | X_OK) != 0))
      ::_exit(kNotDropped);
    test::write_text(path, "one\n");
    if (::chmod(path.c_str(), 0200) != 0) ::_exit(kNotDropped);
    if (tyndle::append_data_file(path, "two\n").status != DataFileStatus::Ok)
      throw std::runtime_error("the entry was not written");
    // Only an append falls back to writing alone: a read still says why it cannot.
    const auto read = tyndle::read_data_file(path, 100);
    if (read.status != DataFileStatus::Failed || read.error != EACCES)
      throw std::runtime_error("the read did not fail with EACCES");
  });
  if (status == kNotDropped) {
    TYNDLE_SKIP_OR_FAIL("cannot run as an unprivileged user in a folder under /tmp");
  }
  EXPECT_EQ(status, 0);
  EXPECT_EQ(test::read_text(path), "one\ntwo\n");
}

TEST_F(DataFile, NewFilesTakeTheirModeNarrowedByTheUmask) {
  const mode_t old = ::umask(027);
  tyndle::append_data_file(file(), "x\n", {.create_mode = 0666});
  tyndle::append_data_file(dir_ / "owner", "x\n", {.create_mode = 0666, .owner_only_after = true});
  ::umask(old);
  struct stat st {};
  ASSERT_EQ(::stat(file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  ASSERT_EQ(::stat((dir_ / "owner").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(DataFile, AFolderMustBeAFolderItself) {
  tyndle::make_data_folder(dir_ / "a/b/updates", 0700);
  EXPECT_EQ(type_of(dir_ / "a/b/updates"), static_cast<mode_t>(S_IFDIR));
  EXPECT_NO_THROW(tyndle::make_data_folder(dir_ / "a/b/updates", 0700));

  test::make_dirs(dir_ / "real");
  test::make_link(dir_ / "real", dir_ / "linked");
  test::write_text(dir_ / "file", "x");
  test::make_fifo(dir_ / "fifo");
  const std::pair<const char*, int> cases[] = {{"linked", ELOOP}, {"file", EEXIST}, {"fifo", EEXIST}};
  for (const auto& [name, code] : cases) {
    try {
      tyndle::make_data_folder(dir_ / name, 0700);
      ADD_FAILURE() << name << " was taken for a folder";
    } catch (const tyndle::OsError& e) {
      EXPECT_EQ(e.code(), code) << name;
    }
  }
  EXPECT_EQ(test::link_target(dir_ / "linked"), dir_ / "real");
}

// The move aside of a damaged file, with the file system's own refusal to
// replace and with the claim that stands in for it where there is none.
TEST_F(DataFile, AMoveNeverReplacesWhatIsAtItsTarget) {
  const std::pair<const char*, int> systems[] = {{"RENAME_NOREPLACE", 0}, {"EINVAL", EINVAL}, {"ENOSYS", ENOSYS}};
  const std::pair<const char*, std::function<void(const std::string&)>> kinds[] = {
      {"a file", [](const std::string& p) { test::write_text(p, "damaged"); }},
      {"a link", [](const std::string& p) { test::make_link("/dev/zero", p); }},
      {"a FIFO", [](const std::string& p) { test::make_fifo(p); }},
      {"a folder", [](const std::string& p) { test::make_dirs(p); }},
  };
  for (const auto& [system, refusal] : systems) {
    FileCalls calls;
    if (refusal != 0) {
      calls.renameat2 = [refusal](int, const char*, int, const char*, unsigned) {
        errno = refusal;
        return -1;
      };
    }
    for (const auto& [kind, make] : kinds) {
      SCOPED_TRACE(std::string(system) + ", " + kind);
      test::TempDir dir;
      const std::string from = dir / "h.json";
      make(from);
      const mode_t type = type_of(from);
      test::write_text(dir / "h.json.bad", "earlier");
      try {
        tyndle::move_without_replacing(from, dir / "h.json.bad", calls);
        ADD_FAILURE() << "moved over an earlier copy";
      } catch (const tyndle::OsError& e) {
        EXPECT_EQ(e.code(), EEXIST);
      }
      EXPECT_EQ(test::read_text(dir / "h.json.bad"), "earlier");
      EXPECT_EQ(type_of(from), type);

      tyndle::move_without_replacing(from, dir / "h.json.bad-1", calls);
      EXPECT_EQ(type_of(from), 0u);
      EXPECT_EQ(type_of(dir / "h.json.bad-1"), type);
      if (type == S_IFLNK) {
        EXPECT_EQ(test::link_target(dir / "h.json.bad-1"), "/dev/zero");
      } else if (type == S_IFREG) {
        EXPECT_EQ(test::read_text(dir / "h.json.bad-1"), "damaged");
      }
    }
    // A move that fails after the target was claimed leaves no claim behind.
    const std::tuple<const char*, std::function<void(const std::string&)>, const char*, int> failures[] = {
        {"a file gone meanwhile (moved by another process)", [](const std::string&) {}, "h.json.bad", ENOENT},
        {"a folder into itself", [](const std::string& p) { test::make_dirs(p); }, "h.json/inner.bad", EINVAL},
    };
    for (const auto& [kind, make, to, code] : failures) {
      SCOPED_TRACE(std::string(system) + ", " + kind);
      test::TempDir dir;
      make(dir / "h.json");
      try {
        tyndle::move_without_replacing(dir / "h.json", dir / to, calls);
        ADD_FAILURE() << "moved";
      } catch (const tyndle::OsError& e) {
        EXPECT_EQ(e.code(), code);
      }
      EXPECT_EQ(type_of(dir / to), 0u);
    }
  }
}

}  // namespace
