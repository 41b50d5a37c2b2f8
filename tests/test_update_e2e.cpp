// Whole updates on a temporary installation laid out by cmake --install,
// under a temporary HOME: the packaging script's artifact, and an offline
// update through --apply-update that swaps the folder and relaunches the
// program from it.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "support/fs_fixtures.h"
#include "support/test_util.h"

namespace fs = std::filesystem;
using namespace tyndle;
using tyndle::test::TempDir;

using tyndle::test::count_of;
using tyndle::test::processes_of;
using tyndle::test::wait_for;

namespace {

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  size_t at = 0;
  while (at < text.size()) {
    const size_t end = text.find('\n', at);
    out.push_back(text.substr(at, end == std::string::npos ? std::string::npos : end - at));
    if (end == std::string::npos) break;
    at = end + 1;
  }
  return out;
}

// <prefix>/Tyndle as cmake --install lays it out.
void install_into(const std::string& prefix) {
  const auto r = tyndle::test::run({TYNDLE_CMAKE, "--install", TYNDLE_BUILD_ROOT, "--prefix", prefix}, {}, 120000);
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
}

TEST(UpdatePackage, ArtifactHoldsTheInstallFolderAndItsManifestEntry) {
  TempDir out;
  const auto r = tyndle::test::run({TYNDLE_CMAKE, "-DBUILD_DIR=" TYNDLE_BUILD_ROOT, "-DOUT_DIR=" + out.path(), "-P",
                                    TYNDLE_SOURCE_ROOT "/packaging/package_update.cmake"},
                                   {}, 120000);
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  const std::string version = tyndle::test::read_text(TYNDLE_BUILD_ROOT "/stage/VERSION");
  const std::string name = "tyndle-" + version.substr(0, version.size() - 1) + "-linux.tar.gz";
  const std::string artifact = out / name;
  EXPECT_EQ(tyndle::test::entry_names(out.path()).size(), 2u);

  const auto listed = run_process({"tar", "-tzf", artifact});
  ASSERT_EQ(listed.exit_code, 0) << listed.err;
  const auto entries = lines_of(listed.out);
  for (const auto& e : entries) EXPECT_EQ(e.rfind("Tyndle/", 0), 0u) << e;
  for (const char* want : {"Tyndle/Tyndle", "Tyndle/VERSION", "Tyndle/certs/cacert.pem", "Tyndle/ui/dist/index.html"})
    EXPECT_NE(std::find(entries.begin(), entries.end(), want), entries.end()) << want;

  const auto sum = run_process({"sha256sum", artifact});
  ASSERT_EQ(sum.exit_code, 0);
  EXPECT_EQ(tyndle::test::read_text(artifact + ".entry.json"),
            "{\"version\": \"" + version.substr(0, version.size() - 1) + "\", \"file\": \"" + name +
                "\", \"sha256\": \"" + sum.out.substr(0, 64) +
                "\", \"size\": " + std::to_string(fs::file_size(artifact)) + "}\n");
}

// An installed program, and a newer build of it that carries a marker file.
struct OfflineUpdate {
  TempDir base, home;
  std::string root, artifact;
  OfflineUpdate() {
    const std::string dir = tyndle::test::real_path(base.path());
    root = dir + "/apps/Tyndle";
    install_into(dir + "/apps");
    install_into(dir + "/staging");
    tyndle::test::write_text(dir + "/staging/Tyndle/NEW-BUILD", "yes\n");
    artifact = dir + "/tyndle-next-linux.tar.gz";
    const auto r = run_process({"tar", "-czf", artifact, "-C", dir + "/staging", "Tyndle"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
  }
  std::string log() const { return tyndle::test::read_text(home / ".tyndle/startup.log"); }
  RunResult apply(const std::string& file) const {
    // The machine may be shared with other test runs that hold the
    // single-instance port for a moment; start when it is free.
    wait_for([] { return tyndle::test::LockPortHolder().held(); }, std::chrono::seconds(60));
    // No display: the relaunched program ends by itself once it has logged its start.
    return tyndle::test::run({root + "/Tyndle", "--apply-update", file},
                             {{"HOME", home.path()},
                              {"DISPLAY", ""},
                              {"WAYLAND_DISPLAY", ""},
                              {"TYNDLE_UPDATE_URL", "https://127.0.0.1:9"}});
  }
};

TEST(UpdateEndToEnd, ApplyUpdateSwapsTheInstallationAndRelaunchesIt) {
  OfflineUpdate u;
  const auto r = u.apply(u.artifact);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.out.find("[updater] applying update from " + u.artifact + "\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("[updater] handing off to swap script:\nset -e\nsleep 1\n"), std::string::npos) << r.out;

  // The relaunch is a second start line, from the swapped-in folder.
  const std::string start = "start argv=['" + u.root + "/Tyndle']";
  ASSERT_TRUE(wait_for([&] { return count_of(u.log(), start) == 1; }, std::chrono::seconds(20))) << u.log();
  EXPECT_TRUE(tyndle::test::exists(u.root + "/NEW-BUILD"));
  // The lock's socket did not reach the relaunched program through the script.
  EXPECT_EQ(u.log().find("duplicate launch"), std::string::npos) << u.log();
  EXPECT_EQ(tyndle::test::entry_names(fs::path(u.root).parent_path().string()), std::vector<std::string>{"Tyndle"});
  // It runs on without a display only until its window; make sure it is gone
  // before the lock is free for other tests.
  const bool ended = wait_for([&] { return processes_of(u.root + "/Tyndle").empty(); }, std::chrono::seconds(20));
  for (int pid : processes_of(u.root + "/Tyndle")) ::kill(pid, SIGKILL);
  EXPECT_TRUE(ended) << u.log();
}

TEST(UpdateEndToEnd, ApplyUpdateRefusalsEndWithStatusOne) {
  OfflineUpdate u;
  const std::string zip = tyndle::test::real_path(u.base.path()) + "/tyndle-next-linux.zip";
  fs::copy_file(u.artifact, zip);
  auto r = u.apply(zip);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "Update failed: tyndle-next-linux.zip is not a Linux update (expected a .tar.gz file)\n");

  // An archive without the install folder: refused, nothing swapped, nothing left beside it.
  const std::string other = tyndle::test::real_path(u.base.path()) + "/other.tar.gz";
  ASSERT_EQ(run_process({"tar", "-czf", other, "-C", tyndle::test::real_path(u.base.path()), "staging"}).exit_code, 0);
  r = u.apply(other);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "Update failed: other.tar.gz does not contain a Tyndle/ directory\n");
  EXPECT_NE(u.log().find("--apply-update FAILED: UpdateError('other.tar.gz does not contain a Tyndle/ directory')"),
            std::string::npos);
  EXPECT_FALSE(tyndle::test::exists(u.root + "/NEW-BUILD"));
  EXPECT_EQ(tyndle::test::entry_names(fs::path(u.root).parent_path().string()), std::vector<std::string>{"Tyndle"});
}

}  // namespace
