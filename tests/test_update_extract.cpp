// Extraction of update artifacts on real archives: made by GNU tar
// (--format=pax, members appended one by one where a test needs a recorded
// mode, owner or duplicate name) and, where tar cannot make the member, by
// hand, block by block. Every test that extracts runs as root and again as
// an unprivileged user (setpriv, user and group 65534): a device node, an
// owner or a set-uid bit is what root could make and that user could not.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "support/fs_fixtures.h"
#include "support/skip_or_fail.h"
#include "support/test_util.h"
#include "support/update_archive.h"
#include "update/update_extract.h"
#include "util/errors.h"

namespace fs = std::filesystem;
using namespace tyndle;
using tyndle::test::TempDir;

namespace {

constexpr const char* kUnprivileged = "TYNDLE_TEST_UNPRIVILEGED";

// Whether any user may run the program at `path`: it and every folder above
// it let others in.
bool others_may_run(const fs::path& path) {
  for (fs::path at = path; !at.empty(); at = at.parent_path()) {
    struct stat st {};
    if (::stat(at.c_str(), &st) != 0 || (st.st_mode & S_IXOTH) == 0) return false;
    if (at == at.root_path()) break;
  }
  return true;
}

// Runs `body`, and, when this process runs as root, this same test once more
// in a process of this program as user and group 65534, where it runs
// `body` alone.
void as_root_and_as_nobody(const std::function<void()>& body) {
  body();
  if (std::getenv(kUnprivileged) != nullptr) return;
  if (::geteuid() != 0) TYNDLE_SKIP_OR_FAIL("needs root, to extract as root and as an unprivileged user");
  const fs::path self = fs::read_symlink("/proc/self/exe");
  if (!others_may_run(self)) TYNDLE_SKIP_OR_FAIL("user 65534 cannot run " + self.string());
  const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
  const std::string filter = std::string(test->test_suite_name()) + "." + test->name();
  const auto r = tyndle::test::run({"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                                    self.string(), "--gtest_filter=" + filter},
                                   {{kUnprivileged, "1"}, {"TMPDIR", "/tmp"}}, 120000);
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("[  PASSED  ] 1 test."), std::string::npos) << r.out;
}

// A staging folder, the archives made from it, and the folder each is
// extracted into.
struct Bench {
  TempDir dir;
  std::string base = tyndle::test::real_path(dir.path());
  std::string staging = base + "/staging";
  Bench() { tyndle::test::make_dirs(staging + "/Tyndle"); }

  std::string put(const std::string& rel, const std::string& text = "x") const {
    tyndle::test::make_dirs(fs::path(staging + "/" + rel).parent_path().string());
    tyndle::test::write_text(staging + "/" + rel, text);
    return staging + "/" + rel;
  }
  void link(const std::string& target, const std::string& rel) const {
    tyndle::test::make_link(target, staging + "/" + rel);
  }
  // tar --format=pax -czf of `args` (relative to the staging folder).
  std::string pack(const std::vector<std::string>& args, const std::string& name = "t.tar.gz") const {
    std::vector<std::string> argv = {"tar", "--format=pax", "-czf", base + "/" + name, "-C", staging};
    argv.insert(argv.end(), args.begin(), args.end());
    const auto r = run_process(argv);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    return base + "/" + name;
  }
  // Each member appended on its own with its own tar options (--mode=...),
  // then compressed.
  std::string pack_each(const std::vector<std::vector<std::string>>& members) const {
    const std::string tar = base + "/each.tar";
    ::unlink(tar.c_str());
    for (const auto& member : members) {
      std::vector<std::string> argv = {"tar", "--format=pax", "-rf", tar, "-C", staging, "--no-recursion"};
      argv.insert(argv.end(), member.begin(), member.end());
      const auto r = run_process(argv);
      EXPECT_EQ(r.exit_code, 0) << r.err;
    }
    return by_hand(tyndle::test::read_text(tar));
  }
  // A stream written here, compressed.
  std::string by_hand(const std::string& stream, const std::string& name = "t.tar.gz") const {
    tyndle::test::write_text(base + "/" + name, tyndle::test::gzip(stream));
    return base + "/" + name;
  }

  // Extracts into a fresh folder ("out"); the refusal's text, or "".
  std::string extract(const std::string& artifact, const ExtractLimits& limits = {}) const {
    std::error_code ec;
    fs::remove_all(out(), ec);
    EXPECT_EQ(::mkdir(out().c_str(), 0700), 0);
    try {
      extract_archive(artifact, out(), limits);
    } catch (const UpdateError& e) {
      return e.what();
    }
    return "";
  }
  std::string out() const { return base + "/out"; }
};

// What a folder holds: "<path> <kind> <mode>" for each entry, sorted, with
// the link target for a link; every entry must belong to this process's
// user and group.
std::vector<std::string> tree(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    struct stat st {};
    EXPECT_EQ(::lstat(e.path().c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, ::geteuid()) << e.path();
    EXPECT_EQ(st.st_gid, ::getegid()) << e.path();
    const std::string rel = e.path().lexically_relative(dir).string();
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    if (S_ISLNK(st.st_mode))
      out.push_back(rel + " link " + tyndle::test::link_target(e.path()));
    else
      out.push_back(rel + (S_ISDIR(st.st_mode) ? " folder " : S_ISREG(st.st_mode) ? " file " : " other ") + mode);
  }
  std::sort(out.begin(), out.end());
  return out;
}

using Tree = std::vector<std::string>;

TEST(UpdateExtract, AnInstallationTreeComesOutWhole) {
  as_root_and_as_nobody([] {
    Bench b;
    b.put("Tyndle/Tyndle", "#!/bin/sh\n");
    ::chmod((b.staging + "/Tyndle/Tyndle").c_str(), 0755);
    b.put("Tyndle/VERSION", "2\n");
    b.put("Tyndle/lib/libx.so.1", std::string(70000, 'l'));
    b.link("libx.so.1", "Tyndle/lib/libx.so");
    b.link("../VERSION", "Tyndle/lib/version");
    ASSERT_EQ(::link((b.staging + "/Tyndle/VERSION").c_str(), (b.staging + "/Tyndle/VERSION.same").c_str()), 0);
    for (const char* format : {"--format=pax", "--format=gnu"}) {
      SCOPED_TRACE(format);
      const std::string artifact = b.pack({format, "Tyndle"});
      EXPECT_EQ(b.extract(artifact), "");
      EXPECT_EQ(tree(b.out()),
                (Tree{"Tyndle folder 0755", "Tyndle/Tyndle file 0755", "Tyndle/VERSION file 0644",
                      "Tyndle/VERSION.same file 0644", "Tyndle/lib folder 0755", "Tyndle/lib/libx.so link libx.so.1",
                      "Tyndle/lib/libx.so.1 file 0644", "Tyndle/lib/version link ../VERSION"}));
      EXPECT_EQ(tyndle::test::read_text(b.out() + "/Tyndle/lib/libx.so"), std::string(70000, 'l'));
      EXPECT_EQ(tyndle::test::read_text(b.out() + "/Tyndle/lib/version"), "2\n");
      EXPECT_EQ(fs::hard_link_count(b.out() + "/Tyndle/VERSION"), 2u);
      EXPECT_TRUE(fs::equivalent(b.out() + "/Tyndle/VERSION", b.out() + "/Tyndle/VERSION.same"));
    }
  });
}

// Modes are set from the kind of entry and the execute bits alone; no
// set-uid, set-gid or sticky bit and no recorded owner survives.
TEST(UpdateExtract, ModesAreSetAndEveryEntryBelongsToTheUserWhoExtracts) {
  as_root_and_as_nobody([] {
    Bench b;
    for (const char* f : {"suid", "sgid", "private", "none", "xonly", "group-x"}) b.put(std::string("Tyndle/") + f);
    tyndle::test::make_dirs(b.staging + "/Tyndle/sticky");
    tyndle::test::make_dirs(b.staging + "/Tyndle/closed");
    const std::string owner = "--owner=1000", group = "--group=1000";
    const std::string artifact = b.pack_each({
        {"--mode=0555", owner, group, "Tyndle"},
        {"--mode=4755", "--owner=0", "Tyndle/suid"},
        {"--mode=2711", owner, group, "Tyndle/sgid"},
        {"--mode=0600", owner, "Tyndle/private"},
        {"--mode=0000", "Tyndle/none"},
        {"--mode=0111", "Tyndle/xonly"},
        {"--mode=0650", "Tyndle/group-x"},
        {"--mode=1777", owner, "Tyndle/sticky"},
        {"--mode=0000", "Tyndle/closed"},
    });
    EXPECT_EQ(b.extract(artifact), "");
    EXPECT_EQ(tree(b.out()), (Tree{"Tyndle folder 0755", "Tyndle/closed folder 0755", "Tyndle/group-x file 0755",
                                   "Tyndle/none file 0644", "Tyndle/private file 0644", "Tyndle/sgid file 0755",
                                   "Tyndle/sticky folder 0755", "Tyndle/suid file 0755", "Tyndle/xonly file 0755"}));
  });
}

// Device nodes, FIFOs and every other kind refuse the whole artifact with
// one message that names the member; nothing of that kind is made.
TEST(UpdateExtract, OnlyFilesFoldersAndLinksAreExtracted) {
  as_root_and_as_nobody([] {
    Bench b;
    b.put("Tyndle/a");
    ::mkfifo((b.staging + "/Tyndle/fifo").c_str(), 0666);
    using tyndle::test::TarFields;
    const auto node = [&](const std::string& name, char type, unsigned mode, unsigned major, unsigned minor) {
      return b.by_hand(tyndle::test::tar_member("Tyndle/", '5') +
                       tyndle::test::tar_header(TarFields{name, type, 0, false, "", mode, 0, 0, major, minor}) +
                       tyndle::test::tar_end());
    };
    const struct {
      const char* name;
      std::function<std::string()> artifact;
      std::string refusal;
    } cases[] = {
        {"a FIFO (tar)",
         [&] {
           return b.pack({"Tyndle/a", "Tyndle/fifo"});
         },
         "t.tar.gz holds 'Tyndle/fifo', a FIFO; an update may hold only files, folders and links"},
        {"a character device (tar)",
         [&] {
           return b.pack({"Tyndle/a", "-C", "/dev", "--transform=s,^null,Tyndle/null,", "null"});
         },
         "t.tar.gz holds 'Tyndle/null', a character device; an update may hold only files, folders and links"},
        {"a world-writable node for the disk", [&] { return node("Tyndle/sda", '4', 0666, 8, 0); },
         "t.tar.gz holds 'Tyndle/sda', a block device; an update may hold only files, folders and links"},
        {"a node for the memory", [&] { return node("Tyndle/mem", '3', 0666, 1, 1); },
         "t.tar.gz holds 'Tyndle/mem', a character device; an update may hold only files, folders and links"},
        {"a FIFO by hand", [&] { return node("Tyndle/f", '6', 0666, 0, 0); },
         "t.tar.gz holds 'Tyndle/f', a FIFO; an update may hold only files, folders and links"},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      EXPECT_EQ(b.extract(c.artifact()), c.refusal);
      for (const auto& entry : tree(b.out())) EXPECT_EQ(entry.find(" other "), std::string::npos) << entry;
    }
  });
}

TEST(UpdateExtract, LinksStayInsideTheirTopFolder) {
  as_root_and_as_nobody([] {
    const struct {
      const char* at;
      const char* target;
      bool extracted;
    } cases[] = {
        {"Tyndle/l", "a", true},
        // A climb after a step down, even one that looks like it stays: the
        // step could be a link (Tyndle/sub/deeper -> ..), after which the
        // climb leaves the top folder.
        {"Tyndle/l", "./sub/../a", false},
        {"Tyndle/sub/l", "deeper/../b", false},
        {"Tyndle/sub/l", "../a", true},
        {"Tyndle/sub/deeper/l", "../../a", true},
        {"Tyndle/sub/l", "../../Tyndle/a", false},
        {"Tyndle/l", "../elsewhere", false},
        {"Tyndle/l", "/etc/passwd", false},
        {"Tyndle/l", "sub/../../x", false},
        {"Tyndle/sub/l", "../../..", false},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.at) + " -> " + c.target);
      Bench b;
      b.put("Tyndle/a");
      b.put("Tyndle/sub/deeper/b");
      b.link(c.target, c.at);
      const std::string refusal = b.extract(b.pack({"Tyndle"}));
      if (c.extracted) {
        EXPECT_EQ(refusal, "");
        EXPECT_EQ(tyndle::test::link_target(b.out() + "/" + c.at), c.target);
      } else {
        EXPECT_EQ(refusal, std::string("t.tar.gz holds '") + c.at + "', a link to '" + c.target +
                               "', which leads out of its top folder");
        EXPECT_FALSE(fs::is_symlink(fs::symlink_status(b.out() + "/" + c.at)));
      }
    }
  });
}

// A hard link leads to a file extracted before it, found without following
// any link; the archive names its target.
TEST(UpdateExtract, HardLinksLeadOnlyToFilesExtractedBeforeThem) {
  as_root_and_as_nobody([] {
    using tyndle::test::TarFields;
    const auto with = [](const std::string& target, const std::string& name) {
      return tyndle::test::tar_member("Tyndle/", '5') + tyndle::test::tar_member("Tyndle/a", '0', "a") +
             tyndle::test::tar_member("Tyndle/sub/", '5') +
             tyndle::test::tar_header(TarFields{"Tyndle/sub/l", '2', 0, false, "..", 0777}) +
             tyndle::test::tar_header(TarFields{name, '1', 0, false, target}) + tyndle::test::tar_end();
    };
    const struct {
      std::string target;
      std::string refusal;  // empty: extracted
      std::string name = "Tyndle/h";
    } cases[] = {
        {"Tyndle/a", ""},
        {"Tyndle/a", "t.tar.gz holds 'Tyndle/a', a hard link to 'Tyndle/a', which is no file extracted before it",
         "Tyndle/a"},
        {"./Tyndle/a", ""},
        {"/etc/passwd",
         "t.tar.gz holds 'Tyndle/h', a hard link to '/etc/passwd', which leads out of the folder it is extracted into"},
        {"Tyndle/../../outside",
         "t.tar.gz holds 'Tyndle/h', a hard link to 'Tyndle/../../outside', which leads out "
         "of the folder it is extracted into"},
        {"Tyndle/missing",
         "t.tar.gz holds 'Tyndle/h', a hard link to 'Tyndle/missing', which is no file extracted "
         "before it"},
        {"Tyndle/sub", "t.tar.gz holds 'Tyndle/h', a hard link to 'Tyndle/sub', which is no file extracted before it"},
        {"Tyndle/sub/l",
         "t.tar.gz holds 'Tyndle/h', a hard link to 'Tyndle/sub/l', which is no file extracted before "
         "it"},
        {"Tyndle/sub/l/a",
         "t.tar.gz holds 'Tyndle/h', a hard link to 'Tyndle/sub/l/a', which is no file extracted "
         "before it"},
        {"Tyndle/h", "t.tar.gz holds 'Tyndle/h', a hard link to 'Tyndle/h', which is no file extracted before it"},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name + " -> " + c.target);
      Bench b;
      EXPECT_EQ(b.extract(b.by_hand(with(c.target, c.name))), c.refusal);
      if (c.refusal.empty()) {
        EXPECT_TRUE(fs::equivalent(b.out() + "/Tyndle/h", b.out() + "/Tyndle/a"));
      } else {
        EXPECT_FALSE(fs::exists(fs::symlink_status(b.out() + "/Tyndle/h")));
        EXPECT_EQ(tyndle::test::read_text(b.out() + "/Tyndle/a"), "a");
      }
    }
  });
}

// Nothing is written through a link, not even one that stays inside: a
// member under a link is refused, and a member named like an earlier link
// replaces the link instead of writing to where it leads.
TEST(UpdateExtract, NothingIsWrittenThroughALink) {
  as_root_and_as_nobody([] {
    Bench b;
    b.put("Tyndle/sub/kept", "kept");
    b.link("sub", "Tyndle/esc");
    const std::string through = b.pack({"--sort=name", "--transform=s,^Tyndle/sub/kept$,Tyndle/esc/kept,", "Tyndle"});
    EXPECT_EQ(b.extract(through), "t.tar.gz holds 'Tyndle/esc/kept', which lies under 'esc', no folder");

    b.link("sub/kept", "Tyndle/named");
    b.put("Tyndle/named.file", "replaced");
    const std::string replaced = b.pack_each({{"Tyndle"},
                                              {"Tyndle/sub"},
                                              {"Tyndle/sub/kept"},
                                              {"Tyndle/named"},
                                              {"--transform=s,\\.file$,,", "Tyndle/named.file"}});
    EXPECT_EQ(b.extract(replaced), "");
    EXPECT_EQ(tyndle::test::read_text(b.out() + "/Tyndle/named"), "replaced");
    EXPECT_EQ(tyndle::test::read_text(b.out() + "/Tyndle/sub/kept"), "kept");
    EXPECT_FALSE(fs::is_symlink(fs::symlink_status(b.out() + "/Tyndle/named")));

    // A folder is never replaced by anything else.
    b.put("Tyndle/named.file", "a file in the place of a folder");
    const std::string folder_then_file =
        b.pack_each({{"Tyndle"}, {"Tyndle/sub"}, {"--transform=s,named\\.file$,sub,", "Tyndle/named.file"}});
    EXPECT_EQ(b.extract(folder_then_file),
              "t.tar.gz holds 'Tyndle/sub', which would replace a folder of the same name");
    EXPECT_TRUE(fs::is_directory(fs::symlink_status(b.out() + "/Tyndle/sub")));
  });
}

// Names that climb out with "..", absolute names, trees too deep to remove
// again and names too long to reach are refused, and nothing is written
// outside the folder.
TEST(UpdateExtract, NamesStayInsideTheFolder) {
  as_root_and_as_nobody([] {
    Bench b;
    b.put("outside", "kept");
    b.put("Tyndle/ok");
    std::string deep = "Tyndle";
    for (int i = 0; i < 62; ++i) deep += "/d";
    b.put(deep + "/f");    // 64 levels
    b.put(deep + "/e/f");  // 65
    // Each component within NAME_MAX, the whole past PATH_MAX.
    std::string long_name = "Tyndle";
    for (int i = 0; i < 17; ++i) long_name += "/" + std::string(250, 'n');
    const struct {
      const char* name;
      std::function<std::string()> artifact;
      std::string refusal;
    } cases[] = {
        {"a climb",
         [&] {
           return b.pack({"-P", "Tyndle/ok", "Tyndle/../outside"});
         },
         "t.tar.gz holds 'Tyndle/../outside', whose name leads out of the folder it is extracted into"},
        {"an absolute name",
         [&] {
           return b.pack({"-P", "Tyndle/ok", b.staging + "/outside"});
         },
         "t.tar.gz holds '" + b.staging + "/outside', whose name leads out of the folder it is extracted into"},
        {"64 levels", [&] { return b.pack({deep + "/f"}); }, ""},
        {"65 levels", [&] { return b.pack({deep + "/e/f"}); },
         "t.tar.gz holds '" + deep + "/e/f', nested deeper than 64 folders"},
        {"a name past PATH_MAX",
         [&] {
           return b.by_hand(tyndle::test::pax_member("path=" + long_name) +
                            tyndle::test::tar_member("Tyndle/short", '0', "x") + tyndle::test::tar_end());
         },
         "t.tar.gz holds '" + long_name + "', whose name is too long to extract"},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      EXPECT_EQ(b.extract(c.artifact()), c.refusal);
      EXPECT_EQ(tyndle::test::read_text(b.staging + "/outside"), "kept");
      for (const auto& name : tyndle::test::entry_names(b.out())) EXPECT_EQ(name, "Tyndle");
    }
  });
}

// Each entry costs at least one block of 4 KiB against the limit of bytes,
// whatever its kind: folders and links that hold no data, empty files, and
// the parent folders that no member names but that are made for one.
TEST(UpdateExtract, EveryEntryCostsAtLeastOneBlock) {
  as_root_and_as_nobody([] {
    constexpr int kEntries = 40;
    Bench b;
    const auto many = [&](const std::string& kind) {
      std::error_code ec;
      fs::remove_all(b.staging + "/Tyndle", ec);
      tyndle::test::make_dirs(b.staging + "/Tyndle");
      for (int i = 1; i < kEntries; ++i) {
        const std::string at = b.staging + "/Tyndle/" + std::to_string(i);
        if (kind == "folders") tyndle::test::make_dirs(at);
        if (kind == "links") tyndle::test::make_link(std::to_string(i), at);
        if (kind == "empty files") tyndle::test::write_text(at, "");
      }
      return b.pack({"Tyndle"});
    };
    std::string nested = "Tyndle";
    for (int i = 2; i < kEntries; ++i) nested += "/p";
    const struct {
      const char* kind;
      std::function<std::string()> artifact;
    } cases[] = {
        {"folders", [&] { return many("folders"); }},
        {"links", [&] { return many("links"); }},
        {"empty files", [&] { return many("empty files"); }},
        {"parent folders no member names",
         [&] {
           b.put(nested + "/f", "");
           return b.pack({"--no-recursion", nested + "/f"});
         }},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.kind);
      const std::string artifact = c.artifact();
      EXPECT_EQ(b.extract(artifact, {kMaxArchiveEntries, kEntries * kEntryBlock, 0}), "");
      EXPECT_EQ(b.extract(artifact, {kMaxArchiveEntries, kEntries * kEntryBlock - 1, 0}),
                "t.tar.gz expands to more than " + std::to_string(kEntries * kEntryBlock - 1) + " bytes");
      EXPECT_EQ(b.extract(artifact, {kEntries, kMaxExpandedBytes, 0}), "");
      EXPECT_EQ(b.extract(artifact, {kEntries - 1, kMaxExpandedBytes, 0}),
                "t.tar.gz holds more than " + std::to_string(kEntries - 1) + " entries");
    }
  });
}

// Global and per-file pax records count as tar reads them: a global header
// that sets a size, a name or a link target (which GNU tar applies to every
// member after it, and libarchive ignores) refuses the archive; a per-file
// size frames the member and counts against the limits; a per-file name or
// link target is the one checked and made.
TEST(UpdateExtract, PaxRecordsCountAsTarReadsThem) {
  as_root_and_as_nobody([] {
    Bench b;
    b.put("Tyndle/a", "a");
    const std::string long_name = "Tyndle/" + std::string(120, 'n');
    b.put(long_name, "long");
    const std::string long_target = std::string(110, 't');
    b.put("Tyndle/" + long_target, "target");
    b.link(long_target, "Tyndle/l");
    for (const char* record : {"size=10240", "path=Tyndle/elsewhere", "linkpath=/etc/shadow"}) {
      SCOPED_TRACE(record);
      const std::string key = std::string(record).substr(0, std::string(record).find('='));
      EXPECT_EQ(b.extract(b.pack({std::string("--pax-option=") + record, "Tyndle"})),
                "t.tar.gz is not an archive this updater can read (a global pax header sets \"" + key +
                    "\", which tars apply differently)");
      EXPECT_TRUE(tyndle::test::entry_names(b.out()).empty());
    }
    EXPECT_EQ(b.extract(b.pack({"--pax-option=comment=release", "Tyndle"})), "");
    EXPECT_EQ(tyndle::test::read_text(b.out() + "/" + long_name), "long");
    EXPECT_EQ(tyndle::test::link_target(b.out() + "/Tyndle/l"), long_target);

    // A size that only the pax record states: 5000 bytes, two blocks.
    const std::string sized =
        b.by_hand(tyndle::test::pax_member("size=5000") + tyndle::test::tar_header("Tyndle/p", '0', 0) +
                  std::string(5120, 'p') + tyndle::test::tar_end());
    EXPECT_EQ(b.extract(sized, {kMaxArchiveEntries, 3 * kEntryBlock, 0}), "");
    EXPECT_EQ(fs::file_size(b.out() + "/Tyndle/p"), 5000u);
    EXPECT_EQ(b.extract(sized, {kMaxArchiveEntries, 3 * kEntryBlock - 1, 0}),
              "t.tar.gz expands to more than " + std::to_string(3 * kEntryBlock - 1) + " bytes");

    using tyndle::test::TarFields;
    EXPECT_EQ(b.extract(b.by_hand(tyndle::test::pax_member("path=Tyndle/../escape") +
                                  tyndle::test::tar_member("Tyndle/fine", '0', "x") + tyndle::test::tar_end())),
              "t.tar.gz holds 'Tyndle/../escape', whose name leads out of the folder it is extracted into");
    EXPECT_EQ(b.extract(b.by_hand(tyndle::test::pax_member("linkpath=/etc/passwd") +
                                  tyndle::test::tar_header(TarFields{"Tyndle/l", '2', 0, false, "fine", 0777}) +
                                  tyndle::test::tar_end())),
              "t.tar.gz holds 'Tyndle/l', a link to '/etc/passwd', which leads out of its top folder");
  });
}

// Streams that cannot be read alike by both readings of the headers, or not
// at all, are refused.
TEST(UpdateExtract, StreamsThatCannotBeFramedAlikeAreRefused) {
  as_root_and_as_nobody([] {
    Bench b;
    const std::string good = tyndle::test::tar_member("Tyndle/", '5') + tyndle::test::tar_member("Tyndle/a", '0', "a");
    std::string bad_checksum = tyndle::test::tar_header("Tyndle/b", '0', 0);
    bad_checksum[0] = 'X';
    const std::string compressed = tyndle::test::gzip(good + tyndle::test::tar_end());
    const auto written = [&](const std::string& name, const std::string& bytes) {
      tyndle::test::write_text(b.base + "/" + name, bytes);
      return b.base + "/" + name;
    };
    const struct {
      const char* name;
      std::function<std::string()> artifact;
      std::string refusal;
    } cases[] = {
        {"a size that passes 2^64 once rounded up to whole blocks",
         [&] {
           return b.by_hand(good + tyndle::test::tar_header("Tyndle/huge", '0', UINT64_MAX, true) +
                            tyndle::test::tar_end());
         },
         "t.tar.gz is not an archive this updater can read (a member's size passes 2^64 when rounded up to whole "
         "blocks)"},
        {"a file whose name ends in a slash, which libarchive reads as a folder",
         [&] {
           return b.by_hand(good + tyndle::test::tar_header("Tyndle/dir-or-file/", '0', 0) + tyndle::test::tar_end());
         },
         "t.tar.gz is not an archive this updater can read (its headers do not frame 'Tyndle/dir-or-file/' alike "
         "from one reading to the other)"},
        {"a damaged header", [&] { return b.by_hand(good + bad_checksum + tyndle::test::tar_end()); },
         "t.tar.gz is not an archive this updater can read (a header's checksum does not match)"},
        {"no gzip data", [&] { return written("plain.tar.gz", good + tyndle::test::tar_end()); },
         "plain.tar.gz is not an archive this updater can read (not gzip data: incorrect header check)"},
        {"compressed data cut short",
         [&] { return written("cut.tar.gz", compressed.substr(0, compressed.size() / 2)); },
         "cut.tar.gz is not an archive this updater can read (its compressed data ends early)"},
        {"a name that libarchive reads only with a warning (UTF-8 where the locale is C)",
         [&] {
           return b.by_hand(tyndle::test::pax_member("path=Tyndle/caf\xC3\xA9") +
                            tyndle::test::tar_member("Tyndle/cafe", '0', "x") + tyndle::test::tar_end());
         },
         "t.tar.gz is not an archive this updater can read (Pathname can't be converted from UTF-8 to current "
         "locale.)"},
        {"an empty file", [&] { return written("empty.tar.gz", ""); },
         "empty.tar.gz is not an archive this updater can read (its compressed data ends early)"},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      EXPECT_EQ(b.extract(c.artifact()), c.refusal);
    }
    // gzip members one after the other are one stream, and what follows the
    // archive's end is not read.
    tyndle::test::write_text(b.base + "/two.tar.gz",
                             tyndle::test::gzip(good.substr(0, 700)) +
                                 tyndle::test::gzip(good.substr(700) + tyndle::test::tar_end()) +
                                 "trailing bytes that are no gzip data");
    EXPECT_EQ(b.extract(b.base + "/two.tar.gz"), "");
    EXPECT_EQ(tyndle::test::read_text(b.out() + "/Tyndle/a"), "a");
  });
}

}  // namespace
