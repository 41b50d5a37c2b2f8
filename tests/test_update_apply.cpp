// The install hand-off: artifact checks, the swap script run for real by
// /bin/sh on real folders, the Linux hand-off with real tar, and the macOS and
// Windows branches with a scripted command runner (their commands do not
// exist here).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <map>
#include <thread>

#include "support/fs_fixtures.h"
#include "support/skip_or_fail.h"
#include "support/test_util.h"
#include "support/update_archive.h"
#include "support/update_install.h"
#include "update/update_apply.h"
#include "update/update_swap.h"

using namespace tyndle;
using namespace tyndle;
using tyndle::PlatformKind;
using tyndle::test::TempDir;

namespace {

// Runs f and returns the message of the UpdateError it throws, or the text "(no UpdateError)", so
// acceptance and each refusal compare in one EXPECT_EQ; other exceptions pass through.
template <class F>
std::string refusal(F&& f) {
  try {
    f();
  } catch (const tyndle::UpdateError& e) {
    return e.what();
  }
  return "(no UpdateError)";
}

// Sorted, so comparisons do not depend on the order the directory is read in.
std::vector<std::string> listing(const std::string& dir) {
  auto names = tyndle::test::entry_names(dir);
  std::sort(names.begin(), names.end());
  return names;
}

// A result for a process that started and exited with `code`, printing `out`.
RunResult exited(int code, std::string out = {}) {
  RunResult r;
  r.started = true;
  r.exit_code = code;
  r.out = std::move(out);
  return r;
}

// A host whose commands are answered by `answer` and recorded; hand-offs are
// recorded instead of started.
struct ScriptedHost {
  // Each argv given to run_captured, in call order.
  std::vector<std::vector<std::string>> commands;
  std::vector<std::vector<std::string>> started;
  std::vector<std::string> lines;
  // By default every command exits 0 with no output.
  std::function<RunResult(const std::vector<std::string>&)> answer = [](const auto&) { return exited(0); };

  // The callbacks hold `this`, so the ScriptedHost must outlive the host it returns. run_captured
  // ignores its time limit, and writable asks the real file system.
  ApplyHost host(PlatformKind platform, const std::string& executable, const std::string& temp) {
    ApplyHost h;
    h.platform = platform;
    h.executable = executable;
    h.temp_dir = temp;
    h.run_captured = [this](const std::vector<std::string>& argv, std::optional<std::chrono::milliseconds>) {
      commands.push_back(argv);
      return answer(argv);
    };
    h.start_detached = [this](const std::vector<std::string>& argv) { started.push_back(argv); };
    h.writable = [](const std::string& folder) { return ::access(folder.c_str(), W_OK) == 0; };
    h.log = [this](const std::string& line) { lines.push_back(line); };
    return h;
  }
};

// Strings made only of the characters in the first case stay as they are. Anything else is put in
// single quotes, and a single quote closes the quotes, adds "'" in double quotes and reopens them:
// /it's becomes '/it'"'"'s'. The empty string becomes ''.
TEST(UpdateApply, ShellQuoting) {
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"/opt/Tyndle-1.2/a_b@c%d+e=f:g,h", "/opt/Tyndle-1.2/a_b@c%d+e=f:g,h"},
      {"", "''"},
      {"/home/a b/Tyndle", "'/home/a b/Tyndle'"},
      {"/it's", "'/it'\"'\"'s'"},
      {"$(rm -rf ~)", "'$(rm -rf ~)'"},
      {"caf\xC3\xA9", "'caf\xC3\xA9'"},
  };
  for (const auto& c : cases) EXPECT_EQ(shell_quote(c.in), c.out) << c.in;
}

// Arguments are the installed folder, the new one, the relaunch line, the clean-up line and the
// install command (mv by default). The script sets the old folder aside in a mktemp folder next to
// it, installs, and either drops the old folder or, on failure, removes what was installed and
// moves it back.
TEST(UpdateApply, SwapScriptTexts) {
  EXPECT_EQ(swap_script("/opt/Tyndle", "/opt/halvek-update-x/Tyndle", "exec /opt/Tyndle/Tyndle",
                        "rm -rf /opt/halvek-update-x"),
            "set -e\n"
            "sleep 1\n"
            "aside=$(mktemp -d /opt/.halvek-old-XXXXXX)\n"
            "mv /opt/Tyndle \"$aside\"/Tyndle || { rmdir \"$aside\"; rm -rf /opt/halvek-update-x; exit 1; }\n"
            "if mv /opt/halvek-update-x/Tyndle /opt/Tyndle; then rm -rf \"$aside\" || true; else rm -rf /opt/Tyndle; "
            "mv \"$aside\"/Tyndle /opt/Tyndle; rmdir \"$aside\"; exit 1; fi\n"
            "rm -rf /opt/halvek-update-x\n"
            "exec /opt/Tyndle/Tyndle");
  // The default clean-up is an empty line, still before the relaunch.
  EXPECT_EQ(swap_script("/Applications/Halvek Desktop.app", "/tmp/m/H.app", "open x", "", "ditto"),
            "set -e\n"
            "sleep 1\n"
            "aside=$(mktemp -d /Applications/.halvek-old-XXXXXX)\n"
            "mv '/Applications/Halvek Desktop.app' \"$aside\"/'Halvek Desktop.app' || { rmdir \"$aside\"; exit 1; }\n"
            "if ditto /tmp/m/H.app '/Applications/Halvek Desktop.app'; then rm -rf \"$aside\" || true; else rm -rf "
            "'/Applications/Halvek Desktop.app'; mv \"$aside\"/'Halvek Desktop.app' '/Applications/Halvek "
            "Desktop.app'; rmdir \"$aside\"; exit 1; fi\n"
            "\n"
            "open x");
}

// Runs a swap script to its end with /bin/sh.
RunResult run_script(const std::string& script) {
  // A time limit keeps a stuck script from hanging the test.
  RunOptions options;
  options.timeout = std::chrono::seconds(20);
  return run_process({"/bin/sh", "-c", script}, options);
}

TEST(UpdateApply, SwapScriptReplacesTheOldFolderOrPutsItBack) {
  TempDir dir;
  const std::string old = dir / "My Tyndle", fresh = dir / "new/My Tyndle";
  tyndle::test::make_dirs(old);
  tyndle::test::make_dirs(fresh);
  tyndle::test::write_text(old + "/VERSION", "1\n");
  tyndle::test::write_text(fresh + "/VERSION", "2\n");

  // A failing install step: the old folder comes back whole.
  auto r = run_script(swap_script(old, fresh, "echo relaunched", "echo cleaned", "false"));
  EXPECT_EQ(r.exit_code, 1) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(tyndle::test::read_text(old + "/VERSION"), "1\n");
  EXPECT_EQ(listing(dir.path()), (std::vector<std::string>{"My Tyndle", "new"}));

  // An install step that fails halfway: what it left is removed first.
  r = run_script(swap_script(old, fresh, "echo relaunched", "", "sh -c 'mkdir \"$1\"; exit 3' sh"));
  EXPECT_EQ(r.exit_code, 1) << r.err;
  EXPECT_EQ(tyndle::test::read_text(old + "/VERSION"), "1\n");
  EXPECT_EQ(listing(dir.path()), (std::vector<std::string>{"My Tyndle", "new"}));

  // The old folder already gone (another swap is moving it): this one stops
  // after its own clean-up and leaves no folder of its own.
  const std::string gone = dir / "Gone Tyndle";
  // The first mv fails: the script removes its aside folder, runs the clean-up and exits 1, never
  // reaching the relaunch, and the new folder stays untouched.
  r = run_script(swap_script(gone, fresh, "echo relaunched", "echo cleaned"));
  EXPECT_EQ(r.exit_code, 1) << r.err;
  EXPECT_EQ(r.out, "cleaned\n");
  EXPECT_EQ(listing(dir.path()), (std::vector<std::string>{"My Tyndle", "new"}));
  EXPECT_EQ(tyndle::test::read_text(fresh + "/VERSION"), "2\n");

  // Success prints the clean-up before the relaunch, the old path now holds version 2, and new/ is
  // left empty because its folder was moved.
  r = run_script(swap_script(old, fresh, "echo relaunched", "echo cleaned"));
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "cleaned\nrelaunched\n");
  EXPECT_EQ(tyndle::test::read_text(old + "/VERSION"), "2\n");
  EXPECT_EQ(listing(dir.path()), (std::vector<std::string>{"My Tyndle", "new"}));
  EXPECT_EQ(listing(dir / "new"), std::vector<std::string>{});
}

TEST(UpdateApply, ArtifactChecks) {
  TempDir dir;
  // The suffix test is case-sensitive: .TAR.GZ, .DMG and .tgz are refused, naming only the file's
  // base name.
  for (const char* name : {"a.tar.gz", "a.TAR.GZ", "a.tgz", "a.dmg", "a.DMG", "a.exe"})
    tyndle::test::write_text(dir / name, "x");
  tyndle::test::make_dirs(dir / "folder.tar.gz");
  // A link to a real artifact file is accepted, but a folder with the right suffix counts as not
  // found, with its full path.
  tyndle::test::make_link(dir / "a.tar.gz", dir / "link.tar.gz");
  const struct {
    PlatformKind platform;
    std::string path;
    std::string message;  // empty: accepted
  } cases[] = {
      {PlatformKind::Linux, dir / "a.tar.gz", ""},
      {PlatformKind::Linux, dir / "link.tar.gz", ""},
      {PlatformKind::Linux, dir / "a.TAR.GZ", "a.TAR.GZ is not a Linux update (expected a .tar.gz file)"},
      {PlatformKind::Linux, dir / "a.tgz", "a.tgz is not a Linux update (expected a .tar.gz file)"},
      {PlatformKind::Linux, dir / "folder.tar.gz", "Update file not found: " + dir / "folder.tar.gz"},
      {PlatformKind::Linux, dir / "none.tar.gz", "Update file not found: " + dir / "none.tar.gz"},
      {PlatformKind::MacOS, dir / "a.dmg", ""},
      {PlatformKind::MacOS, dir / "a.DMG", "a.DMG is not a macOS update (expected a .dmg file)"},
      {PlatformKind::Windows, dir / "a.exe", ""},
      {PlatformKind::Windows, dir / "a.tar.gz", "a.tar.gz is not a Windows update (expected a .exe file)"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(refusal([&] { validate_artifact(c.path, c.platform); }),
              c.message.empty() ? "(no UpdateError)" : c.message)
        << c.path;
}

TEST(UpdateApply, ArtifactPathsAreMadeAbsoluteEvenWhenMissing) {
  TempDir dir;
  // The results are compared with the resolved temp path, because links such as via/ come out
  // resolved.
  const std::string real = tyndle::test::real_path(dir.path());
  tyndle::test::make_dirs(dir / "sub");
  tyndle::test::make_link(dir / "sub", dir / "via");
  char cwd[4096];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  ASSERT_EQ(::chdir(dir.path().c_str()), 0);
  // Made absolute against the current folder: a missing folder followed by .. still drops out, and
  // via/ resolves to sub/.
  const std::string missing = absolute_artifact_path("missing/../u.tar.gz");
  const std::string linked = absolute_artifact_path("via/u.tar.gz");
  // The working folder is restored before any check can end the test.
  ASSERT_EQ(::chdir(cwd), 0);
  EXPECT_EQ(missing, real + "/u.tar.gz");
  EXPECT_EQ(linked, real + "/sub/u.tar.gz");
}

TEST(UpdateApply, MacBundleIsTheNearestAppFolder) {
  TempDir dir;
  const std::string base = tyndle::test::real_path(dir.path());
  tyndle::test::make_dirs(base + "/Outer.app/Contents/Inner.app/Contents/MacOS");
  tyndle::test::make_dirs(base + "/plain/bin");
  // The innermost .app above the program is the bundle, not the outer one.
  EXPECT_EQ(mac_app_bundle(base + "/Outer.app/Contents/Inner.app/Contents/MacOS/Halvek"),
            base + "/Outer.app/Contents/Inner.app");
  // Without a .app folder above the program there is no bundle.
  EXPECT_EQ(mac_app_bundle(base + "/plain/bin/Halvek"), std::nullopt);
}

// An install folder <parent>/Tyndle holding a program that records where and
// as which build it ran, and an archive of a newer one.
struct Installation {
  TempDir dir;
  std::string parent, root, marker;
  explicit Installation(const std::string& name = "Tyndle") {
    // A folder name the shell would read as code if it were not quoted.
    parent = tyndle::test::real_path(dir.path()) + "/apps 'dir' $(touch pwned)";
    root = parent + "/" + name;
    // The fake program writes its record to this file.
    marker = tyndle::test::real_path(dir.path()) + "/ran";
    write_build(root, "1");
  }
  void write_build(const std::string& at, const std::string& version) const {
    tyndle::test::make_dirs(at);
    tyndle::test::write_text(at + "/VERSION", version + "\n");
    // The fake program writes "<its VERSION> <$0> <argument count>" to a .tmp file and renames it
    // over the marker, so a reader never sees a partial record.
    tyndle::test::write_text(at + "/Tyndle", "#!/bin/sh\necho \"$(cat \"$(dirname \"$0\")/VERSION\") $0 $#\" > '" +
                                                 marker + ".tmp'\nmv '" + marker + ".tmp' '" + marker + "'\n");
    ::chmod((at + "/Tyndle").c_str(), 0755);
  }
  // An archive at `path` whose top folder is `top`.
  void archive(const std::string& path, const std::string& top, const std::string& version) const {
    // The build is tarred with `top` as the only entry; staging is then removed, ignoring errors.
    const std::string staging = tyndle::test::real_path(dir.path()) + "/staging";
    write_build(staging + "/" + top, version);
    const auto r = run_process({"tar", "-czf", path, "-C", staging, top});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    std::error_code ec;
    std::filesystem::remove_all(staging, ec);
  }
  // The real host, with the relaunch started at once: this process does not
  // end during the test.
  ApplyHost host(std::vector<std::string>* lines) const {
    // The real host with the fake program as its executable, counted as packaged; `lines` must
    // outlive the host.
    ApplyHost h = real_apply_host();
    h.executable = root + "/Tyndle";
    h.packaged = true;
    h.log = [lines](const std::string& line) { lines->push_back(line); };
    h.relaunch = [](const std::vector<std::string>& argv) {
      // The relaunch starts detached at once, and failing to start it throws with that errno.
      if (start_detached(argv) < 0) throw OsError(errno, "cannot start " + argv.front());
    };
    return h;
  }
  std::string ran() const {
    // The relaunch is a detached shell that starts four programs: on busy
    // cores that can take seconds, so only a long wait counts as none.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!tyndle::test::exists(marker) && std::chrono::steady_clock::now() < deadline) ::usleep(50000);
    // Polls every 50 ms for up to 60 seconds.
    return tyndle::test::exists(marker) ? tyndle::test::read_text(marker) : "(did not run)";
  }
};

TEST(UpdateApply, LinuxHandOffSwapsTheFolderAndRelaunches) {
  Installation inst;
  const std::string artifact = tyndle::test::real_path(inst.dir.path()) + "/tyndle-2.tar.gz";
  inst.archive(artifact, "Tyndle", "2");
  std::vector<std::string> lines;
  std::string at_hand_off;
  // The callback runs at the hand-off, when version 2 must already be in place.
  hand_off_update(artifact, inst.host(&lines), [&] { at_hand_off = tyndle::test::read_text(inst.root + "/VERSION"); });
  EXPECT_EQ(lines, (std::vector<std::string>{"installed the new build at " + inst.root,
                                             "starting it once this process has ended: " + inst.root + "/Tyndle"}));
  // The hand-off starts with the new build in place, and the old one is gone
  // before the call returns (the process then ends).
  EXPECT_EQ(at_hand_off, "2\n");
  EXPECT_EQ(listing(inst.parent), std::vector<std::string>{"Tyndle"});
  // "2 <root>/Tyndle 0": the new build ran from the install path with no arguments.
  EXPECT_EQ(inst.ran(), "2 " + inst.root + "/Tyndle 0\n");
  // The quoted parent path was never run as shell code.
  EXPECT_FALSE(tyndle::test::exists(inst.dir / "pwned"));
}

// An install folder that the user renamed gets the artifact's Tyndle/ folder
// all the same, under its own name; the old build is swapped out under that
// name too, so that a launch that started from it finds the installed one.
// An entry of the archive that bears the install folder's name beside
// Tyndle/ is no build and goes with the rest.
TEST(UpdateApply, AnInstallFolderOfAnyNameGetsTheArtifactsBuild) {
  // In the last case the archive holds a folder named like the install folder (version 3) as well
  // as the build's folder (version 2); the installed VERSION must be 2.
  for (const std::string name : {"Tyndle-0.1", "My Tyndle", "Tyndle", "Tyndle-0.1+extra"}) {
    SCOPED_TRACE(name);
    const bool extra = name == "Tyndle-0.1+extra";
    Installation inst(name);
    const std::string base = tyndle::test::real_path(inst.dir.path());
    const std::string artifact = base + "/tyndle-2.tar.gz";
    if (extra) {
      inst.write_build(base + "/staging/Tyndle", "2");
      inst.write_build(base + "/staging/" + name, "3");
      ASSERT_EQ(run_process({"tar", "-czf", artifact, "-C", base + "/staging", name, "Tyndle"}).exit_code, 0);
    } else {
      inst.archive(artifact, "Tyndle", "2");
    }
    std::vector<std::string> lines;
    std::optional<std::string> replaced_by;
    // During the hand-off the old build sits in the update folder under the install folder's own
    // name; replacement_of that old program must point to the newly installed one.
    hand_off_update(artifact, inst.host(&lines), [&] {
      for (const auto& entry : listing(inst.parent))
        if (entry.rfind("halvek-update-", 0) == 0) {
          const std::string old_program = inst.parent + "/" + entry + "/" + name + "/Tyndle";
          if (tyndle::test::read_text(inst.parent + "/" + entry + "/" + name + "/VERSION") == "1\n")
            replaced_by = replacement_of(old_program);
        }
    });
    EXPECT_EQ(replaced_by, inst.root + "/Tyndle");
    EXPECT_EQ(tyndle::test::read_text(inst.root + "/VERSION"), "2\n");
    EXPECT_EQ(listing(inst.parent), std::vector<std::string>{name});
    EXPECT_EQ(inst.ran(), "2 " + inst.root + "/Tyndle 0\n");
  }
}

// Two hand-offs one right after the other (an --apply-update run taking the
// lock as the first one ends): each exchanges whole folders, so one whole
// build is installed and nothing of either swap stays beside it.
TEST(UpdateApply, TwoHandOffsInARowLeaveOneWholeInstallation) {
  Installation inst;
  const std::string base = tyndle::test::real_path(inst.dir.path());
  inst.archive(base + "/a.tar.gz", "Tyndle", "2");
  inst.archive(base + "/b.tar.gz", "Tyndle", "3");
  std::vector<std::string> lines;
  // The second hand-off runs against the build the first one installed.
  hand_off_update(base + "/a.tar.gz", inst.host(&lines));
  hand_off_update(base + "/b.tar.gz", inst.host(&lines));
  EXPECT_EQ(listing(inst.parent), std::vector<std::string>{"Tyndle"});
  EXPECT_EQ(tyndle::test::read_text(inst.root + "/VERSION"), "3\n");
  // Only the files of the last build are there; nothing of the first archive stays inside.
  EXPECT_EQ(listing(inst.root), (std::vector<std::string>{"Tyndle", "VERSION"}));
  // The marker may already be there from the first relaunch; otherwise ran() waits for one.
  EXPECT_TRUE(tyndle::test::exists(inst.marker) || inst.ran() != "(did not run)");
}

// Where the file system cannot exchange two folders, the swap falls back to
// two renames and says so; any other refusal of the exchange stops the
// update with the installation as it was.
TEST(UpdateApply, ExchangeRefusedByTheFileSystemFallsBackToTwoRenames) {
  const struct {
    int err;
    bool installed;
  } cases[] = {{EINVAL, true}, {EXDEV, true}, {EBUSY, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::strerror(c.err));
    Installation inst;
    const std::string artifact = tyndle::test::real_path(inst.dir.path()) + "/tyndle-2.tar.gz";
    inst.archive(artifact, "Tyndle", "2");
    std::vector<std::string> lines;
    ApplyHost host = inst.host(&lines);
    // Only exchanges are refused; every other rename goes to the real renameat2.
    host.files.renameat2 = [&](int from_dir, const char* from, int to_dir, const char* to, unsigned flags) {
      if (flags & RENAME_EXCHANGE) {
        errno = c.err;
        return -1;
      }
      return ::renameat2(from_dir, from, to_dir, to, flags);
    };
    if (c.installed) {
      hand_off_update(artifact, host);
      ASSERT_FALSE(lines.empty());
      EXPECT_EQ(lines[0], std::string("the file system cannot exchange two folders in one step (") +
                              std::strerror(c.err) + ") \xE2\x80\x94 swapping them with two renames");
      EXPECT_EQ(inst.ran(), "2 " + inst.root + "/Tyndle 0\n");
    } else {
      EXPECT_THROW(hand_off_update(artifact, host), OsError);
      EXPECT_TRUE(lines.empty());
      EXPECT_EQ(tyndle::test::read_text(inst.root + "/VERSION"), "1\n");
    }
    EXPECT_EQ(listing(inst.parent), std::vector<std::string>{"Tyndle"});
  }
}

// A failed update whose own folder cannot be removed (another user's file
// came into it) says so, with the entry that stayed and why; the
// installation is as it was. Run as a user whom that file stops: root plants
// it while the swap waits.
TEST(UpdateApply, AFailedUpdatesFolderThatCannotBeRemovedIsNamedInTheLog) {
  // Root plants a root-owned file inside the update folder while the swap waits; the child that
  // runs the update then cannot remove it.
  if (::geteuid() != 0) TYNDLE_SKIP_OR_FAIL("needs root to plant another user's file");
  tyndle::test::SharedDir dir;
  const std::string parent = dir.path + "/apps", root = parent + "/Tyndle";
  tyndle::test::make_dirs(root);
  tyndle::test::write_text(root + "/VERSION", "1\n");
  tyndle::test::make_dirs(dir.path + "/staging/Tyndle");
  tyndle::test::write_text(dir.path + "/staging/Tyndle/VERSION", "2\n");
  const std::string artifact = dir.path + "/t.tar.gz";
  ASSERT_EQ(run_process({"tar", "-czf", artifact, "-C", dir.path + "/staging", "Tyndle"}).exit_code, 0);
  tyndle::test::give_away(dir.path);
  // at_swap tells the planting thread that the swap has begun; planted tells the swap that the
  // file is there.
  int at_swap[2], planted[2];
  ASSERT_EQ(::pipe2(at_swap, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(planted, O_CLOEXEC), 0);
  std::thread plant([&] {
    char c;
    // A read that does not return one byte means the child never reached the swap, and the thread
    // ends without planting.
    if (::read(at_swap[0], &c, 1) != 1) return;
    for (const auto& entry : listing(parent))
      if (entry.rfind("halvek-update-", 0) == 0) {
        tyndle::test::make_dirs(parent + "/" + entry + "/locked");
        tyndle::test::write_text(parent + "/" + entry + "/locked/file", "root's");
      }
    (void)::write(planted[1], "x", 1);
  });
  const std::string lines = tyndle::test::in_child_as(true, [&] {
    std::string out;
    ApplyHost host = real_apply_host();
    host.executable = root + "/Tyndle";
    host.packaged = true;
    host.log = [&](const std::string& line) { out += line + "\n"; };
    // Every rename waits for the planted file and then fails with EBUSY, so the update stops and
    // must remove its own folder, which the locked file prevents.
    host.files.renameat2 = [&](int, const char*, int, const char*, unsigned) {
      char c;
      if (::write(at_swap[1], "x", 1) != 1 || ::read(planted[0], &c, 1) != 1) std::abort();
      errno = EBUSY;
      return -1;
    };
    try {
      hand_off_update(artifact, host);
    } catch (const OsError& e) {
      out += std::string("threw ") + e.what() + "\n";
    }
    return out;
  });
  ::close(at_swap[1]);
  plant.join();
  std::string folder;
  for (const auto& entry : listing(parent))
    if (entry.rfind("halvek-update-", 0) == 0) folder = parent + "/" + entry;
  ASSERT_FALSE(folder.empty()) << lines;
  // First the log line naming the folder and the entry that stayed, then the OsError of the
  // refused exchange.
  EXPECT_EQ(lines, "cannot remove " + folder + ": [Errno 13] Permission denied: '" + folder +
                       "/locked/file'\nthrew cannot exchange the install folder for the new one: [Errno 16] Device or "
                       "resource busy: '" +
                       root + "'\n");
  EXPECT_EQ(tyndle::test::read_text(root + "/VERSION"), "1\n");
  // Only the planted entry stays in the update folder.
  EXPECT_EQ(listing(folder), std::vector<std::string>{"locked"});
}

// Until the relaunch is on its way nothing is final: a hand-off step that
// fails, in either kind of swap, puts the old build back.
TEST(UpdateApply, FailureAtTheHandOffPutsTheOldBuildBack) {
  // Four runs: exchange or two renames, each with either the relaunch failing or the on-hand-off
  // callback throwing; every run must throw and leave version 1 in place, with no leftover folders
  // and no run of the new build.
  for (const bool exchange : {true, false}) {
    for (const bool relaunch_fails : {false, true}) {
      SCOPED_TRACE(std::string(exchange ? "exchange" : "two renames") + (relaunch_fails ? ", relaunch" : ", record"));
      Installation inst;
      const std::string artifact = tyndle::test::real_path(inst.dir.path()) + "/tyndle-2.tar.gz";
      inst.archive(artifact, "Tyndle", "2");
      std::vector<std::string> lines;
      ApplyHost host = inst.host(&lines);
      if (!exchange)
        host.files.renameat2 = [](int, const char*, int, const char*, unsigned) {
          errno = EINVAL;
          return -1;
        };
      if (relaunch_fails) host.relaunch = [](const std::vector<std::string>&) { throw OsError(EAGAIN, "cannot fork"); };
      const auto on_hand_off = [&] {
        if (!relaunch_fails) throw std::runtime_error("no record");
      };
      EXPECT_ANY_THROW(hand_off_update(artifact, host, on_hand_off));
      EXPECT_EQ(tyndle::test::read_text(inst.root + "/VERSION"), "1\n");
      EXPECT_EQ(listing(inst.parent), std::vector<std::string>{"Tyndle"});
      EXPECT_FALSE(tyndle::test::exists(inst.marker));
    }
  }
}

TEST(UpdateApply, LinuxRefusalsLeaveNoTemporaryFolder) {
  Installation inst;
  const std::string base = tyndle::test::real_path(inst.dir.path());
  inst.archive(base + "/other.tar.gz", "Other", "2");
  tyndle::test::write_text(base + "/broken.tar.gz", "not gzip");
  std::vector<std::string> lines;
  const ApplyHost host = inst.host(&lines);

  EXPECT_EQ(refusal([&] { hand_off_update(base + "/other.tar.gz", host); }),
            "other.tar.gz does not contain a Tyndle/ directory (it holds Other/)");
  // What it holds, in order, folders marked, at most eight names; a name is
  // shown escaped.
  const std::string many = base + "/many";
  // Ten top-level entries: the listing is sorted by bytes (upper case first), folders get a slash,
  // the newline is shown as \x0a, and after eight names the rest is counted as "and 2 more".
  for (const char* folder : {"d1", "Tyndle.old", "tyndle"}) tyndle::test::make_dirs(many + "/" + folder);
  for (const char* file : {"a", "b", "c", "e", "f", "g", "Tyndle\nx"}) tyndle::test::write_text(many + "/" + file, "x");
  ASSERT_EQ(run_process({"tar", "-czf", base + "/many.tar.gz", "-C", many, "."}).exit_code, 0);
  EXPECT_EQ(refusal([&] { hand_off_update(base + "/many.tar.gz", host); }),
            "many.tar.gz does not contain a Tyndle/ directory (it holds Tyndle\\x0ax, Tyndle.old/, a, b, c, d1/, e, f "
            "and 2 more)");
  // Refusals of the archive come before anything is logged.
  EXPECT_TRUE(lines.empty());
  EXPECT_EQ(refusal([&] { hand_off_update(base + "/broken.tar.gz", host); }),
            "broken.tar.gz is not an archive this updater can read (not gzip data: incorrect header check)");
  EXPECT_TRUE(lines.empty());
  lines.clear();
  ApplyHost nowhere = host;
  // An empty executable path gives no install folder to work on.
  nowhere.executable = "";
  EXPECT_EQ(refusal([&] { hand_off_update(base + "/other.tar.gz", nowhere); }),
            "cannot tell where this program is installed");
  ApplyHost unpackaged = host;
  unpackaged.packaged = false;
  // An unpackaged run is refused with a message that mentions a build tree.
  EXPECT_NE(refusal([&] { hand_off_update(base + "/other.tar.gz", unpackaged); }).find("build tree"),
            std::string::npos);

  EXPECT_TRUE(lines.empty());
  EXPECT_EQ(listing(inst.parent), std::vector<std::string>{"Tyndle"});
  EXPECT_EQ(tyndle::test::read_text(inst.root + "/VERSION"), "1\n");
}

// Quoting carries blanks, quotes and $() (see Installation), but a line
// break in the install folder's path is refused before anything is extracted.
TEST(UpdateApply, InstallFolderWithALineBreakIsRefused) {
  TempDir dir;
  // The parent folder's name holds a newline.
  const std::string parent = tyndle::test::real_path(dir.path()) + "/apps\nrm -rf ~";
  tyndle::test::make_dirs(parent + "/Tyndle");
  tyndle::test::write_text(dir / "t.tar.gz", "unread");
  ScriptedHost scripted;
  const auto host = scripted.host(PlatformKind::Linux, parent + "/Tyndle/Tyndle", dir.path());
  EXPECT_NE(refusal([&] {
              hand_off_update(tyndle::test::real_path(dir.path()) + "/t.tar.gz", host);
            }).find("control character"),
            std::string::npos);
  // No command ran and nothing was started, so the refusal came before any extraction.
  EXPECT_TRUE(scripted.commands.empty());
  EXPECT_TRUE(scripted.started.empty());
  EXPECT_EQ(listing(parent), std::vector<std::string>{"Tyndle"});
  // Blanks, quotes, $() and multi-byte UTF-8 are not control characters; a tab is.
  EXPECT_EQ(has_control_character("/a b/'q'/$(x)/\xC3\xA9"), false);
  EXPECT_EQ(has_control_character(std::string("/a\tb")), true);
}

// Members that climb out with "..", absolute names and a link that leads out
// of the archive's folder, with a member through it: the hand-off stops at
// the first of them, nothing is written outside the extraction folder and
// that folder goes. (Each kind on its own: test_update_extract.)
TEST(UpdateApply, HostileArchiveWritesNothingOutsideAndIsRefused) {
  Installation inst;
  const std::string base = tyndle::test::real_path(inst.dir.path());
  const std::string staging = base + "/s1/s2";
  tyndle::test::make_dirs(staging + "/Tyndle/escdir");
  tyndle::test::make_dirs(base + "/outside");
  tyndle::test::write_text(staging + "/Tyndle/ok", "ok");
  tyndle::test::write_text(staging + "/Tyndle/escdir/through", "through");
  tyndle::test::write_text(base + "/s1/dotdot", "dotdot");
  tyndle::test::write_text(base + "/s1/abs", "abs");
  tyndle::test::make_link(base + "/outside", staging + "/Tyndle/esc");
  const std::string artifact = base + "/evil.tar.gz";
  // -P keeps the absolute name; the transform stores escdir's file as Tyndle/esc/through, a path
  // through the link esc to base/outside. The members also include a ../../ name and an absolute
  // one.
  const auto made =
      run_process({"tar", "-czPf", artifact, "-C", staging, "--transform=s,^Tyndle/escdir,Tyndle/esc,", "Tyndle/ok",
                   "Tyndle/esc", "Tyndle/escdir/through", "Tyndle/../../dotdot", base + "/s1/abs"});
  ASSERT_EQ(made.exit_code, 0) << made.err;
  // After archiving, dotdot is rewritten and abs removed, so an extraction that wrote either of
  // them would show.
  tyndle::test::write_text(base + "/s1/dotdot", "kept");
  ::unlink((base + "/s1/abs").c_str());

  std::vector<std::string> lines;
  // The link is the second member and the first that leads out, so the refusal names it.
  EXPECT_EQ(refusal([&] { hand_off_update(artifact, inst.host(&lines)); }),
            "evil.tar.gz holds 'Tyndle/esc', a link to '" + base + "/outside', which leads out of its top folder");
  EXPECT_TRUE(lines.empty());
  EXPECT_TRUE(listing(base + "/outside").empty());
  EXPECT_EQ(tyndle::test::read_text(base + "/s1/dotdot"), "kept");
  EXPECT_FALSE(tyndle::test::exists(base + "/s1/abs"));
  EXPECT_EQ(listing(inst.parent), std::vector<std::string>{"Tyndle"});
  EXPECT_EQ(tyndle::test::read_text(inst.root + "/VERSION"), "1\n");
}

TEST(UpdateApply, LinuxArchiveWithALinkAsItsTopFolderIsRefused) {
  Installation inst;
  const std::string base = tyndle::test::real_path(inst.dir.path());
  inst.write_build(base + "/staging/Real", "2");
  // The archive's folder of that name is only a link to Real/, which does not count as the build's
  // folder.
  tyndle::test::make_link("Real", base + "/staging/Tyndle");
  ASSERT_EQ(run_process({"tar", "-czf", base + "/link.tar.gz", "-C", base + "/staging", "Real", "Tyndle"}).exit_code,
            0);
  std::vector<std::string> lines;
  EXPECT_EQ(refusal([&] { hand_off_update(base + "/link.tar.gz", inst.host(&lines)); }),
            "link.tar.gz does not contain a Tyndle/ directory (it holds Real/, Tyndle)");
  EXPECT_EQ(listing(inst.parent), std::vector<std::string>{"Tyndle"});
}

// An archive that expands past a limit is refused at the header of the
// member past it, before tar sees that member; nothing is installed and no
// folder of the swap stays.
TEST(UpdateApply, ArchiveThatExpandsPastALimitIsRefused) {
  // A folder and six files: seven entries.
  std::string seven_files = tyndle::test::tar_member("Tyndle/", '5');
  for (int i = 0; i < 6; ++i) seven_files += tyndle::test::tar_member("Tyndle/f" + std::to_string(i), '0', "x");
  // The name's first byte is changed after the checksum was written, so the header is unreadable.
  std::string bad_checksum = tyndle::test::tar_header("Tyndle/", '5', 0);
  bad_checksum[0] = 'X';
  const struct {
    const char* name;
    std::string stream;
    ExtractLimits limits;
    // Compared as a prefix of the message.
    std::string refusal;  // its start
  } cases[] = {
      {"entries",
       seven_files + tyndle::test::tar_end(),
       {5, kMaxExpandedBytes, 0},
       "t.tar.gz holds more than 5 entries"},
      {"bytes",
       tyndle::test::tar_member("Tyndle/", '5') + tyndle::test::tar_member("Tyndle/big", '0', std::string(100000, 'b')),
       {kMaxArchiveEntries, 65536, 0},
       "t.tar.gz expands to more than 65536 bytes"},
      {"free space",
       seven_files,
       {kMaxArchiveEntries, kMaxExpandedBytes, UINT64_MAX / 2},
       "t.tar.gz needs more space than the file system has free ("},
      {"unreadable", bad_checksum, {}, "t.tar.gz is not an archive this updater can read (a header's checksum"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Installation inst;
    const std::string artifact = tyndle::test::real_path(inst.dir.path()) + "/t.tar.gz";
    tyndle::test::write_text(artifact, tyndle::test::gzip(c.stream));
    std::vector<std::string> lines;
    ApplyHost host = inst.host(&lines);
    // Each case sets its own limits on the real host; the unreadable case uses the defaults.
    host.limits = c.limits;
    // rfind(..., 0) == 0 holds only when the message starts with the expected text.
    EXPECT_EQ(refusal([&] { hand_off_update(artifact, host); }).rfind(c.refusal, 0), 0u);
    EXPECT_EQ(tyndle::test::read_text(inst.root + "/VERSION"), "1\n");
    EXPECT_EQ(listing(inst.parent), std::vector<std::string>{"Tyndle"});
  }
}

// The built-in limit: an authentic archive of 100,001 members (here the one
// folder again and again, cheap to extract) is refused.
TEST(UpdateApply, ArchiveOfMoreThanAHundredThousandEntriesIsRefused) {
  Installation inst;
  const std::string artifact = tyndle::test::real_path(inst.dir.path()) + "/many.tar.gz";
  // One folder header, repeated with no data: 100,001 entries where the built-in limit is 100000.
  const std::string folder = tyndle::test::tar_header("Tyndle/", '5', 0);
  std::string stream;
  stream.reserve(folder.size() * 100001 + 1024);
  for (int i = 0; i < 100001; ++i) stream += folder;
  tyndle::test::write_text(artifact, tyndle::test::gzip(stream + tyndle::test::tar_end()));
  std::vector<std::string> lines;
  EXPECT_EQ(refusal([&] { hand_off_update(artifact, inst.host(&lines)); }),
            "many.tar.gz holds more than 100000 entries");
  EXPECT_EQ(tyndle::test::read_text(inst.root + "/VERSION"), "1\n");
  EXPECT_EQ(listing(inst.parent), std::vector<std::string>{"Tyndle"});
}

struct MacCase {
  const char* name;
  std::vector<std::string> apps;   // made inside the mount folder by the attach
  // codesign exit status: 0 means signed.
  int installed_signed;            // codesign status of the installed bundle
  int new_signed;                  // and of the new one
  std::string refusal;             // empty: handed off
  std::vector<std::string> tools;  // the commands run, by name and first argument
};

TEST(UpdateApply, MacBranch) {
  // With the installation unsigned, only the installed bundle is checked and the new one is not;
  // of the two bundles in the image, A.app is the one copied.
  const MacCase cases[] = {
      {"unsigned installation takes any bundle", {"B.app", "A.app"}, 1, 1, "", {"hdiutil attach", "codesign /"}},
      {"signed installation, signed bundle", {"A.app"}, 0, 0, "", {"hdiutil attach", "codesign /", "codesign /"}},
      {"signed installation, unsigned bundle",
       {"A.app"},
       0,
       1,
       "u.dmg failed signature verification, but the installed app is signed. Refusing to apply.",
       {"hdiutil attach", "codesign /", "codesign /", "hdiutil detach"}},
      {"no bundle in the image",
       {"readme.txt"},
       0,
       0,
       "No .app found inside u.dmg",
       {"hdiutil attach", "hdiutil detach"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string base = tyndle::test::real_path(dir.path());
    const std::string bundle = base + "/Applications/Halvek Desktop.app";
    tyndle::test::make_dirs(bundle + "/Contents/MacOS");
    tyndle::test::make_dirs(base + "/tmp");
    tyndle::test::write_text(base + "/u.dmg", "image");
    ScriptedHost scripted;
    std::string mount;
    // The attach call makes the case's entries in its mount point, argv[5]; codesign answers by
    // whether argv[4] is the installed bundle or the new one.
    scripted.answer = [&](const std::vector<std::string>& argv) {
      if (argv[0] == "hdiutil" && argv[1] == "attach") {
        mount = argv[5];
        for (const auto& app : c.apps) tyndle::test::make_dirs(mount + "/" + app);
      }
      if (argv[0] == "codesign") return exited(argv[4] == bundle ? c.installed_signed : c.new_signed);
      return exited(0);
    };
    const auto host = scripted.host(PlatformKind::MacOS, bundle + "/Contents/MacOS/Halvek", base + "/tmp");
    EXPECT_EQ(refusal([&] { hand_off_update(base + "/u.dmg", host); }),
              c.refusal.empty() ? "(no UpdateError)" : c.refusal);
    std::vector<std::string> tools;
    // codesign's arguments are left out of the record, so it shows as "codesign /".
    for (const auto& cmd : scripted.commands) tools.push_back(cmd[0] + " " + (cmd[0] == "codesign" ? "/" : cmd[1]));
    EXPECT_EQ(tools, c.tools);
    ASSERT_FALSE(mount.empty());
    EXPECT_EQ(mount.rfind(base + "/tmp/halvek-update-", 0), 0u) << mount;
    // The image is attached hidden and read-only at a fresh update folder under the host's temp
    // folder.
    EXPECT_EQ(scripted.commands[0], (std::vector<std::string>{"hdiutil", "attach", "-nobrowse", "-readonly",
                                                              "-mountpoint", mount, base + "/u.dmg"}));
    // A refusal after mounting detaches the image and starts nothing.
    if (!c.refusal.empty()) {
      EXPECT_TRUE(scripted.started.empty());
      continue;
    }
    ASSERT_EQ(scripted.started.size(), 1u);
    const std::string q = "'" + bundle + "'";
    // The same swap-script form: ditto copies the image's A.app over the quoted bundle, the
    // clean-up detaches the image whatever happens, and open relaunches the bundle; the log
    // carries the whole script.
    const std::string script = "set -e\nsleep 1\naside=$(mktemp -d " + base + "/Applications/.halvek-old-XXXXXX)\nmv " +
                               q + " \"$aside\"/'Halvek Desktop.app' || { rmdir \"$aside\"; hdiutil detach " + mount +
                               " || true; exit 1; }\nif ditto " + mount + "/A.app " + q +
                               "; then rm -rf \"$aside\" || true; " + "else rm -rf " + q +
                               "; mv \"$aside\"/'Halvek Desktop.app' " + q + "; rmdir \"$aside\"; exit 1; fi\n" +
                               "hdiutil detach " + mount + " || true\nopen " + q;
    EXPECT_EQ(scripted.started[0], (std::vector<std::string>{"/bin/sh", "-c", script}));
    EXPECT_EQ(scripted.lines, std::vector<std::string>{"handing off to swap script:\n" + script});
  }
}

TEST(UpdateApply, MacRefusalsBeforeAnythingIsMounted) {
  TempDir dir;
  const std::string base = tyndle::test::real_path(dir.path());
  tyndle::test::write_text(base + "/u.dmg", "image");
  ScriptedHost scripted;
  auto host = scripted.host(PlatformKind::MacOS, base + "/bin/Halvek", base);
  // Refused before any command: the executable is not inside a .app.
  EXPECT_EQ(refusal([&] { hand_off_update(base + "/u.dmg", host); }),
            "Not running from a .app bundle \xE2\x80\x94 a source run cannot self-update. Build and install a "
            "packaged app first.");
  host.executable = base + "/Apps/H.app/Contents/MacOS/Halvek";
  // The folder that holds the bundle is reported as not writable.
  host.writable = [](const std::string&) { return false; };
  EXPECT_EQ(refusal([&] { hand_off_update(base + "/u.dmg", host); }),
            base +
                "/Apps is not writable \xE2\x80\x94 install Halvek Desktop somewhere writable (drag it into "
                "Applications) and run this again.");
  EXPECT_TRUE(scripted.commands.empty());
  // A failed mount is an error of its own kind, and its folder goes.
  host.writable = [](const std::string&) { return true; };
  // A failed attach throws CommandError, and the mount folder it had made in the temp folder is
  // removed, leaving only the image.
  scripted.answer = [](const auto&) { return exited(1); };
  EXPECT_THROW(hand_off_update(base + "/u.dmg", host), CommandError);
  EXPECT_EQ(listing(base), std::vector<std::string>{"u.dmg"});
}

TEST(UpdateApply, PowerShellQueryQuotesEverySingleQuoteKind) {
  // O'Neil becomes O''Neil, and each of the other quote sequences in the name is likewise written
  // twice inside the single-quoted literal path.
  const auto argv = win_signature_command("C:\\Users\\O'Neil\\\xE2\x80\x98x\xE2\x80\x99\xE2\x80\x9A\xE2\x80\x9B.exe");
  ASSERT_EQ(argv.size(), 7u);
  EXPECT_EQ(std::vector<std::string>(argv.begin(), argv.begin() + 6),
            (std::vector<std::string>{"powershell", "-NoProfile", "-NonInteractive", "-ExecutionPolicy", "Bypass",
                                      "-Command"}));
  EXPECT_EQ(argv[6],
            "$s = Get-AuthenticodeSignature -LiteralPath "
            "'C:\\Users\\O''Neil\\\xE2\x80\x98\xE2\x80\x98x\xE2\x80\x99\xE2\x80\x99\xE2\x80\x9A\xE2\x80\x9A\xE2\x80\x9B"
            "\xE2\x80\x9B.exe'; $c = $s.SignerCertificate; $e = @(); $subject = $null; if ($c) { $subject = "
            "$c.Subject; $e = @($c.EnhancedKeyUsageList | ForEach-Object { $_.ObjectId }) }; [pscustomobject]@{ "
            "Status = [string]$s.Status; Subject = $subject; Ekus = $e } | ConvertTo-Json -Compress");
}

// Ekus may be an array or a single string; a missing or null Subject is none and missing or null
// Ekus is empty; text that is not a JSON object, an empty object or a non-string Status give no
// report. A report counts as the publisher's only with Status "Valid" and the pinned EKU listed,
// and never without a pinned EKU.
TEST(UpdateApply, SignatureReports) {
  using R = SignatureReport;
  const std::string eku = "1.3.6.1.4.1.99999.1";
  const struct {
    const char* output;
    std::optional<R> report;
    bool publisher;
  } cases[] = {
      {R"({"Status":"Valid","Subject":"CN=Zelvor","Ekus":["1.3.6.1.5.5.7.3.3","1.3.6.1.4.1.99999.1"]})",
       R{"Valid", "CN=Zelvor", {"1.3.6.1.5.5.7.3.3", eku}}, true},
      {R"({"Status":"Valid","Subject":null,"Ekus":"1.3.6.1.4.1.99999.1"})", R{"Valid", std::nullopt, {eku}}, true},
      {R"({"Status":"Valid","Ekus":null})", R{"Valid", std::nullopt, {}}, false},
      {R"({"Status":"NotSigned","Subject":null,"Ekus":["1.3.6.1.4.1.99999.1"]})", R{"NotSigned", std::nullopt, {eku}},
       false},
      {R"({"Status":"HashMismatch","Ekus":["1.3.6.1.4.1.99999.1"]})", R{"HashMismatch", std::nullopt, {eku}}, false},
      {"not json", std::nullopt, false},
      {"{}", std::nullopt, false},
      {"[]", std::nullopt, false},
      {R"({"Status":1})", std::nullopt, false},
  };
  for (const auto& c : cases) {
    const auto report = parse_signature_report(c.output);
    EXPECT_EQ(report, c.report) << c.output;
    EXPECT_EQ(sig_is_publisher(report, eku), c.publisher) << c.output;
    EXPECT_FALSE(sig_is_publisher(report, std::nullopt)) << c.output;
  }
}

// Queries are told apart by whether the PowerShell command names setup.exe.
TEST(UpdateApply, WindowsBranch) {
  const std::string eku = "1.3.6.1.4.1.99999.1";
  const std::string valid = R"({"Status":"Valid","Subject":"CN=Z","Ekus":["1.3.6.1.4.1.99999.1"]})";
  const std::string other = R"({"Status":"Valid","Subject":"CN=Other","Ekus":["1.3.6.1.5.5.7.3.3"]})";
  const RunResult timed_out = [] {
    RunResult r;
    r.started = true;
    r.timed_out = true;
    return r;
  }();
  const struct {
    const char* name;
    bool eku_set;
    RunResult installed;  // the query's answer for the installed program
    RunResult artifact;   // and for the artifact
    bool refused;
    // How many signature queries ran.
    size_t queries;
  } cases[] = {
      {"no identity pinned: no query at all", false, exited(0, valid), exited(0, other), false, 0},
      {"publisher-signed installation, publisher-signed artifact", true, exited(0, valid), exited(0, valid), false, 2},
      {"publisher-signed installation, other artifact", true, exited(0, valid), exited(0, other), true, 2},
      {"installation of another signer takes anything", true, exited(0, other), exited(1), false, 1},
      {"PowerShell missing counts as undecided", true, RunResult{}, RunResult{}, true, 2},
      {"a query past its time limit counts as undecided", true, timed_out, exited(0, valid), false, 2},
      {"a failing query counts as undecided", true, exited(1, valid), exited(0, other), true, 2},
      {"output that is not JSON counts as undecided", true, exited(0, "garbage"), exited(0, valid), false, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string artifact = dir / "setup.exe";
    tyndle::test::write_text(artifact, "MZ");
    ScriptedHost scripted;
    scripted.answer = [&](const std::vector<std::string>& argv) {
      return argv[6].find("setup.exe") != std::string::npos ? c.artifact : c.installed;
    };
    auto host = scripted.host(PlatformKind::Windows, "C:\\Program Files\\Halvek\\Halvek.exe", dir.path());
    if (c.eku_set) host.win_publisher_eku = eku;
    const std::string got = refusal([&] { hand_off_update(artifact, host); });
    EXPECT_EQ(scripted.commands.size(), c.queries);
    if (c.refused) {
      EXPECT_EQ(got,
                "setup.exe is not signed by Zelvor, and the installed app is Zelvor-signed or its signature could "
                "not be read. Refusing to apply.");
      EXPECT_TRUE(scripted.started.empty());
    } else {
      EXPECT_EQ(got, "(no UpdateError)");
      // A hand-off starts the installer silently and without a restart.
      EXPECT_EQ(scripted.started, (std::vector<std::vector<std::string>>{{artifact, "/SILENT", "/NORESTART"}}));
    }
  }
}

}  // namespace
