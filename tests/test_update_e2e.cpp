// Whole updates on a temporary installation laid out by cmake --install,
// under a temporary HOME: the packaging script's artifact, and an offline
// update through --apply-update that swaps the folder and relaunches the
// program from it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <thread>

#include "support/fs_fixtures.h"
#include "support/skip_or_fail.h"
#include "support/test_util.h"
#include "support/update_archive.h"
#include "support/update_channel.h"
#include "support/update_install.h"
#include "util/unique_fd.h"

namespace fs = std::filesystem;
using namespace tyndle;
using tyndle::test::TempDir;

using tyndle::test::count_of;
using tyndle::test::processes_of;
using tyndle::test::wait_for;

namespace {

// How often a start that another test run on this machine kept from the
// single-instance lock is tried again.
constexpr int kLockAttempts = 20;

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

using tyndle::test::install_into;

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
    for (int attempt = 0;; ++attempt) {
      // The machine may be shared with other test runs that hold the
      // single-instance port for a moment; start when it is free, and again
      // when one took it first.
      wait_for([] { return tyndle::test::LockPortHolder().held(); }, std::chrono::seconds(60));
      // No display: the relaunched program ends by itself once it has logged its start.
      RunResult r =
          tyndle::test::run({root + "/Tyndle", "--apply-update", file}, {{"HOME", home.path()},
                                                                         {"DISPLAY", ""},
                                                                         {"WAYLAND_DISPLAY", ""},
                                                                         {"TYNDLE_UPDATE_URL", "https://127.0.0.1:9"}});
      if (r.err != "Halvek Desktop is already running. Quit it, then run the update again.\n" ||
          attempt == kLockAttempts)
        return r;
    }
  }
};

TEST(UpdateEndToEnd, ApplyUpdateSwapsTheInstallationAndRelaunchesIt) {
  OfflineUpdate u;
  const auto r = u.apply(u.artifact);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.out.find("[updater] applying update from " + u.artifact + "\n[updater] installed the new build at " +
                       u.root + "\n[updater] starting it once this process has ended: " + u.root + "/Tyndle\n"),
            std::string::npos)
      << r.out;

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
  EXPECT_EQ(r.err, "Update failed: other.tar.gz does not contain a Tyndle/ directory (it holds staging/)\n");
  EXPECT_NE(u.log().find("--apply-update FAILED: UpdateError('other.tar.gz does not contain a Tyndle/ directory (it "
                         "holds staging/)')"),
            std::string::npos);
  EXPECT_FALSE(tyndle::test::exists(u.root + "/NEW-BUILD"));
  EXPECT_EQ(tyndle::test::entry_names(fs::path(u.root).parent_path().string()), std::vector<std::string>{"Tyndle"});

  // A member the extraction refuses is named in the refusal and in the log.
  const std::string hostile = tyndle::test::real_path(u.base.path()) + "/hostile.tar.gz";
  tyndle::test::write_text(
      hostile, tyndle::test::gzip(tyndle::test::tar_member("Tyndle/", '5') +
                                  tyndle::test::tar_member("Tyndle/../escape", '0', "x") + tyndle::test::tar_end()));
  r = u.apply(hostile);
  EXPECT_EQ(r.exit_code, 1);
  const std::string why =
      "hostile.tar.gz holds 'Tyndle/../escape', whose name leads out of the folder it is extracted into";
  EXPECT_EQ(r.err, "Update failed: " + why + "\n");
  EXPECT_NE(u.log().find("--apply-update FAILED: UpdateError(\"" + why + "\")"), std::string::npos) << u.log();
  EXPECT_FALSE(tyndle::test::exists(tyndle::test::real_path(u.base.path()) + "/apps/escape"));
  EXPECT_EQ(tyndle::test::entry_names(fs::path(u.root).parent_path().string()), std::vector<std::string>{"Tyndle"});
}

}  // namespace

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// The files of a folder, by path below it.
std::set<std::string> files_of(const std::string& dir) {
  std::set<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) out.insert(fs::relative(e.path(), dir).string());
  return out;
}

ino_t inode_of(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// An installation laid out by cmake --install, and two builds of it (7.0.1
// and 7.0.2) to install in turn. Programs are started with no display and a
// channel nobody serves: a start ends by itself, soon.
class Swaps : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = tyndle::test::real_path(base_.path());
    root_ = dir_ + "/apps/Tyndle";
    tyndle::test::make_dirs(dir_ + "/pki");
    pki_ = std::make_unique<tyndle::test::TestPki>(tyndle::test::TestPki::create(dir_ + "/pki"));
    lay_out(dir_ + "/apps");
    installed_files_ = files_of(root_);
    built_version_ = installed_version();
    for (const std::string version : {"7.0.1", "7.0.2"}) {
      lay_out(dir_ + "/staging");
      tyndle::test::write_text(dir_ + "/staging/Tyndle/VERSION", version + "\n");
      artifacts_[version] = tyndle::test::pack_update(dir_ + "/staging", dir_, "tyndle-" + version + "-linux.tar.gz");
      fs::remove_all(dir_ + "/staging");
    }
    tyndle::test::make_dirs(home());
    env_.emplace_back("HOME", home().c_str());
    env_.emplace_back("DISPLAY", nullptr);
    env_.emplace_back("WAYLAND_DISPLAY", nullptr);
    env_.emplace_back("TYNDLE_UPDATE_URL", "https://127.0.0.1:9");
    env_.emplace_back("TYNDLE_ENV", nullptr);
    // The machine may be shared with other test runs that hold the
    // single-instance port for a moment; start when it is free.
    wait_for([] { return tyndle::test::LockPortHolder().held(); }, 60s);
  }
  void TearDown() override { tyndle::test::kill_all_under(dir_); }

  // <prefix>/Tyndle, trusting the test CA alone (which also keeps each
  // start short: the CA bundle is read at every start).
  void lay_out(const std::string& prefix) {
    install_into(prefix);
    fs::copy_file(pki_->ca_cert, prefix + "/Tyndle/certs/cacert.pem", fs::copy_options::overwrite_existing);
  }

  std::string home() const { return dir_ + "/home"; }
  std::string log() const {
    const std::string path = home() + "/.tyndle/startup.log";
    return tyndle::test::exists(path) ? tyndle::test::read_text(path) : std::string();
  }
  std::string installed_version() const {
    std::string v = tyndle::test::read_text(root_ + "/VERSION");
    return v.substr(0, v.size() - 1);
  }
  // The program of the installation (or `program`), its output appended to a file.
  int start(const std::vector<std::string>& args, const std::string& program = "") {
    std::vector<std::string> argv = {program.empty() ? root_ + "/Tyndle" : program};
    argv.insert(argv.end(), args.begin(), args.end());
    const tyndle::UniqueFd out(::open((dir_ + "/output").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
    const int pid = start_child(argv, {-1, out.get(), out.get()});
    EXPECT_GT(pid, 0);
    return pid;
  }
  // Whether a start logged since `from` found the single-instance lock held:
  // on a machine shared with other test runs, one of theirs may hold it.
  bool kept_from_lock(size_t from) const {
    const std::string text = log();
    return text.find("--apply-update refused: Halvek Desktop is already running", from) != std::string::npos ||
           text.find("duplicate launch", from) != std::string::npos;
  }
  // `args` run to its end by `program` (the installation's by default). A
  // start that another test run kept from the lock runs again.
  RunResult run_to_end(const std::vector<std::string>& args, const std::string& program = "") {
    for (int attempt = 0;; ++attempt) {
      wait_for([] { return tyndle::test::LockPortHolder().held(); }, 60s);
      const size_t from = log().size();
      RunResult r = finish_child(start(args, program));
      if (!kept_from_lock(from) || attempt == kLockAttempts) return r;
    }
  }
  RunResult apply_update(const std::string& artifact, const std::string& program = "") {
    return run_to_end({"--apply-update", artifact}, program);
  }
  // A started --apply-update of `artifact` that holds the lock; one that
  // another test run kept from it is started again.
  int start_update(const std::string& artifact) {
    for (int attempt = 0;; ++attempt) {
      wait_for([] { return tyndle::test::LockPortHolder().held(); }, 60s);
      const size_t from = log().size();
      const int pid = start({"--apply-update", artifact});
      bool kept_out = false;
      wait_for(
          [&] {
            kept_out = kept_from_lock(from);
            return kept_out || log().find("[updater] applying update from", from) != std::string::npos;
          },
          20s);
      if (!kept_out || attempt == kLockAttempts) return pid;
      (void)finish_child(pid);
    }
  }
  bool swap_folder_exists() const {
    for (const auto& name : tyndle::test::entry_names(dir_ + "/apps"))
      if (name.rfind("halvek-update-", 0) == 0) return true;
    return false;
  }
  // The relaunched build: a program of the installation once it was swapped.
  bool relaunched(ino_t before) const {
    return inode_of(root_) != before && !tyndle::test::processes_of(root_ + "/Tyndle").empty();
  }

  TempDir base_;
  std::string dir_, root_;
  std::unique_ptr<tyndle::test::TestPki> pki_;
  std::set<std::string> installed_files_;
  std::string built_version_;
  std::map<std::string, std::string> artifacts_;
  std::list<tyndle::test::ScopedEnv> env_;  // a list: each one restores its variable when it goes
};

// The moments of one uninterrupted update, from the program's start.
struct Timeline {
  Clock::duration folder{}, exchange{}, ended{}, relaunched{};
};

// A kill (of every process of the update, the way a logout or a power cut
// ends them) at 50 moments of an update (8 when sanitized): spread over its
// whole length, and aimed at the extraction, right after the exchange, and
// the relaunched build's start. After each, the installation is one whole build, the next
// start of DIR/Tyndle/Tyndle runs (it is the next update's), and at no
// instant of the whole test does the install path lack its program.
TEST_F(Swaps, AKillAtAnyMomentLeavesAnInstallationThatStarts) {
  std::atomic<bool> watching{true};
  std::atomic<int> missing{0};
  std::thread watcher([&] {
    while (watching) {
      struct stat st;
      if (::stat((root_ + "/Tyndle").c_str(), &st) != 0 || ::stat((root_ + "/VERSION").c_str(), &st) != 0) ++missing;
      std::this_thread::sleep_for(300us);
    }
  });
  // Also when an assertion ends the test early.
  struct Stop {
    std::atomic<bool>& watching;
    std::thread& watcher;
    ~Stop() {
      watching = false;
      if (watcher.joinable()) watcher.join();
    }
  } stop{watching, watcher};

  // One update to its end, to learn its moments.
  Timeline line;
  for (int attempt = 0;; ++attempt) {
    line = {};
    wait_for([] { return tyndle::test::LockPortHolder().held(); }, 60s);
    const size_t from = log().size();
    const ino_t before = inode_of(root_);
    const auto t0 = Clock::now();
    const int p = start({"--apply-update", artifacts_["7.0.1"]});
    int status = -1;
    while (Clock::now() - t0 < 30s && line.relaunched == Clock::duration{} && !kept_from_lock(from)) {
      const auto now = Clock::now() - t0;
      if (line.folder == Clock::duration{} && swap_folder_exists()) line.folder = now;
      if (line.exchange == Clock::duration{} && inode_of(root_) != before) line.exchange = now;
      if (line.ended == Clock::duration{} && ::waitpid(p, &status, WNOHANG) == p) line.ended = now;
      if (line.ended != Clock::duration{} && relaunched(before)) line.relaunched = now;
      std::this_thread::sleep_for(200us);
    }
    tyndle::test::kill_all_under(dir_);
    if (line.ended == Clock::duration{}) ::waitpid(p, &status, 0);
    if (line.relaunched == Clock::duration{} && kept_from_lock(from) && attempt < kLockAttempts) continue;
    ASSERT_NE(line.relaunched, Clock::duration{}) << log();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    break;
  }

  enum Aim { Spread, Extraction, Exchange, Relaunch };
#if defined(__SANITIZE_ADDRESS__)
  // A sanitized start takes several times as long: that stage looks for
  // memory faults on a few kills, the Release stage makes the count.
  const int kSpread = 2, kAimed = 2;
#else
  const int kSpread = 14, kAimed = 12;
#endif
  const int kKills = kSpread + 3 * kAimed;
  int extracting = 0, exchanged_before_end = 0, relaunching = 0, kept_out = 0;
  std::mt19937 random(7);
  for (int i = 0; i < kKills; ++i) {
    const Aim aim = i < kSpread ? Spread : static_cast<Aim>(1 + i % 3);
    SCOPED_TRACE("kill " + std::to_string(i));
    const std::string version = installed_version() == "7.0.1" ? "7.0.2" : "7.0.1";
    const ino_t before = inode_of(root_);
    const size_t from = log().size();
    const auto t0 = Clock::now();
    const int p = start({"--apply-update", artifacts_[version]});
    int status = 0;
    bool reaped = false;
    const auto ended = [&] { return reaped || (reaped = ::waitpid(p, &status, WNOHANG) == p); };
    const auto until = [&](const std::function<bool()>& done) {
      while (!done() && Clock::now() - t0 < 10s) std::this_thread::sleep_for(200us);
    };
    const auto pause = [&](Clock::duration longest) {
      std::this_thread::sleep_for(std::uniform_int_distribution<long>(0, longest.count())(random) * Clock::duration(1));
    };
    switch (aim) {
      case Spread:
        std::this_thread::sleep_until(t0 + (line.relaunched + 100ms) * i / kSpread);
        break;
      case Extraction:
        until([&] { return swap_folder_exists(); });
        pause((line.exchange - line.folder) / 2);
        break;
      case Exchange:
        until([&] { return inode_of(root_) != before; });
        break;
      case Relaunch:
        // From the waiting relaunch to the new build's own start.
        until(ended);
        pause(line.relaunched - line.ended + 100ms);
        break;
    }
    // Where the kill lands.
    const bool swapped = inode_of(root_) != before;
    const bool in_extraction = !swapped && swap_folder_exists();
    const bool handed_off = ended();
    tyndle::test::kill_all_under(dir_);
    if (!reaped) ::waitpid(p, &status, 0);
    // Another test run held the lock: this start did nothing, try again.
    if (WIFEXITED(status) && WEXITSTATUS(status) == 1 && kept_from_lock(from) && kept_out++ < kLockAttempts) {
      wait_for([] { return tyndle::test::LockPortHolder().held(); }, 60s);
      --i;
      continue;
    }
    if (in_extraction) ++extracting;
    const bool killed = WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
    ASSERT_TRUE(killed || (WIFEXITED(status) && WEXITSTATUS(status) == 0))
        << status << "\n"
        << log().substr(log().size() > 3000 ? log().size() - 3000 : 0) << tyndle::test::read_text(dir_ + "/output");
    if (swapped && killed) ++exchanged_before_end;
    if (handed_off) ++relaunching;
    // One whole build at the install path, whichever.
    EXPECT_EQ(files_of(root_), installed_files_);
    const std::string now = installed_version();
    EXPECT_TRUE(now == built_version_ || now == "7.0.1" || now == "7.0.2") << now;
  }

  // The last update runs to its end; the starts have removed what the kills left.
  const std::string version = installed_version() == "7.0.1" ? "7.0.2" : "7.0.1";
  const RunResult r = apply_update(artifacts_[version]);
  EXPECT_EQ(r.exit_code, 0) << log();
  EXPECT_TRUE(wait_for([&] { return tyndle::test::processes_under(dir_).empty(); }, 30s));
  watching = false;
  watcher.join();
  EXPECT_EQ(installed_version(), version);
  EXPECT_EQ(tyndle::test::entry_names(dir_ + "/apps"), std::vector<std::string>{"Tyndle"});
  EXPECT_EQ(missing.load(), 0) << "moments at which the install path named no complete build";
  EXPECT_GT(extracting, 0);
  EXPECT_GT(exchanged_before_end, 0);
  EXPECT_GT(relaunching, 0);
  std::printf("kills: %d in the extraction, %d after the exchange before the program ended, %d in the relaunch\n",
              extracting, exchanged_before_end, relaunching);
}

// A launch that started from the old build while an update swapped it out
// (it took the lock only after the hand-off) starts the installed build in
// its place; the folder it came from goes with the next start's clean-up.
TEST_F(Swaps, ALaunchFromASwappedOutBuildStartsTheInstalledOne) {
  const std::string old_dir = dir_ + "/apps/halvek-update-Ab12Cd";
  tyndle::test::make_dirs(old_dir);
  fs::copy(root_, old_dir + "/Tyndle", fs::copy_options::recursive);
  const RunResult r = run_to_end({"halvek://app-open?oid=1"}, old_dir + "/Tyndle/Tyndle");
  EXPECT_EQ(r.exit_code, 1);  // no display: the start ends at its window
  const std::string text = log();
  const size_t handed = text.find("[updater] this launch started from " + old_dir +
                                  "/Tyndle/Tyndle, which an update has replaced \xE2\x80\x94 starting " + root_ +
                                  "/Tyndle in its place\n");
  ASSERT_NE(handed, std::string::npos) << text;
  // The same arguments, from the installation.
  EXPECT_NE(text.find("start argv=['" + root_ + "/Tyndle', 'halvek://app-open?oid=***']", handed), std::string::npos)
      << text;
  EXPECT_NE(text.find("[updater] removed " + old_dir + ", left beside the installation", handed), std::string::npos)
      << text;
  EXPECT_EQ(tyndle::test::entry_names(dir_ + "/apps"), std::vector<std::string>{"Tyndle"});
}

// An install folder that the user renamed, and one reached through a link
// to a versioned folder, take the artifact's Tyndle/ into that folder: the
// link stays a link, and the relaunched build runs from the folder.
TEST_F(Swaps, ARenamedOrLinkedInstallationIsUpdatedInPlace) {
  const std::string folder = dir_ + "/apps/Tyndle-0.1";
  fs::rename(root_, folder);
  for (const bool linked : {false, true}) {
    SCOPED_TRACE(linked ? "reached through a link" : "renamed");
    const std::string version = linked ? "7.0.2" : "7.0.1";
    if (linked) tyndle::test::make_link("Tyndle-0.1", root_);
    const size_t from = log().size();
    const RunResult r = apply_update(artifacts_[version], (linked ? root_ : folder) + "/Tyndle");
    EXPECT_EQ(r.exit_code, 0) << log().substr(from);
    ASSERT_TRUE(wait_for([&] { return tyndle::test::processes_under(dir_).empty(); }, 30s));
    const std::string text = log().substr(from);
    EXPECT_NE(text.find("[updater] installed the new build at " + folder + "\n"), std::string::npos) << text;
    EXPECT_NE(text.find("start argv=['" + folder + "/Tyndle']"), std::string::npos) << text;
    EXPECT_EQ(tyndle::test::read_text(folder + "/VERSION"), version + "\n");
    EXPECT_EQ(files_of(folder), installed_files_);
    if (linked) {
      EXPECT_EQ(tyndle::test::link_target(root_), "Tyndle-0.1");
      EXPECT_EQ(tyndle::test::entry_names(dir_ + "/apps").size(), 2u);
    } else {
      EXPECT_EQ(tyndle::test::entry_names(dir_ + "/apps"), std::vector<std::string>{"Tyndle-0.1"});
    }
  }
}

// A launch of the old build that reaches its start only after an update has
// swapped its folder out and removed it (the kernel holds the program file
// from the exec on, here an open descriptor) starts the installed build
// instead of failing on what its folder no longer holds, the CA bundle first.
TEST_F(Swaps, ALaunchWhoseFolderAnUpdateRemovedStartsTheInstalledBuild) {
  const tyndle::UniqueFd old_program(::open((root_ + "/Tyndle").c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(old_program);
  ASSERT_EQ(apply_update(artifacts_["7.0.2"]).exit_code, 0) << log();
  ASSERT_TRUE(wait_for([&] { return tyndle::test::processes_under(dir_).empty(); }, 30s));
  ASSERT_EQ(tyndle::test::entry_names(dir_ + "/apps"), std::vector<std::string>{"Tyndle"});
  const size_t from = log().size();
  const std::string program = root_ + "/Tyndle";
  const tyndle::UniqueFd out(::open((dir_ + "/stale-output").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::dup2(out.get(), 1);
    ::dup2(out.get(), 2);
    char* const argv[] = {const_cast<char*>(program.c_str()), nullptr};
    ::fexecve(old_program.get(), argv, environ);
    ::_exit(127);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  const std::string said = tyndle::test::read_text(dir_ + "/stale-output");
  EXPECT_EQ(said.find("cannot load the CA bundle"), std::string::npos) << said;
  const std::string text = log().substr(from);
  const size_t handed = text.find("[updater] this launch started from " + dir_ + "/apps/halvek-update-");
  ASSERT_NE(handed, std::string::npos) << said << text;
  EXPECT_NE(text.find("/Tyndle/Tyndle (deleted), which an update has replaced \xE2\x80\x94 starting " + program +
                          " in its place\n",
                      handed),
            std::string::npos)
      << text;
  // The installed build's own start, with the same arguments.
  EXPECT_NE(text.find("start argv=['" + program + "']", handed), std::string::npos) << text;
}

#if defined(__SANITIZE_ADDRESS__)
constexpr auto kLaunchInterval = 400ms;  // a sanitized start costs several times as much
#else
constexpr auto kLaunchInterval = 150ms;
#endif

// Launch after launch while an update hands off and after it: each one ends
// as a duplicate or runs the new build; none runs the old one. What runs
// shows in the update check it makes, whose User-Agent names its version.
TEST_F(Swaps, ALaunchDuringTheHandOffNeverRunsTheOldBuild) {
  const std::string old_version = installed_version();
  tyndle::test::UpdateChannel channel({pki_->server_cert, pki_->server_key});
  tyndle::test::ScopedEnv url("TYNDLE_UPDATE_URL", channel.base_url().c_str());

  const int p = start_update(artifacts_["7.0.2"]);
  ASSERT_TRUE(wait_for([&] { return log().find("[updater] applying update from") != std::string::npos; }, 20s));
  std::vector<int> launches;
  std::optional<Clock::time_point> ended;
  while (!ended || Clock::now() - *ended < 1200ms) {
    launches.push_back(start({}));
    std::this_thread::sleep_for(kLaunchInterval);
    int status = 0;
    if (!ended && ::waitpid(p, &status, WNOHANG) == p) ended = Clock::now();
  }
  for (const int launch : launches) (void)finish_child(launch);
  EXPECT_TRUE(wait_for([&] { return tyndle::test::processes_under(dir_).empty(); }, 30s));
  EXPECT_EQ(installed_version(), "7.0.2");
  std::vector<std::string> agents;
  for (const auto& request : channel.requests()) agents.push_back(request.header("User-Agent").value_or("(none)"));
  ASSERT_FALSE(agents.empty()) << log();
  for (const auto& agent : agents)
    EXPECT_EQ(agent.rfind("Tyndle/7.0.2 (", 0), 0u) << agent << " (before: " << old_version << ")";
}

// A replay guard that the program's user cannot read stops the update at
// this start, says why in the log, and is neither lowered nor rewritten: the
// program runs as an unprivileged user against a state of mode 0200 that
// holds a higher sequence than the channel's signed manifest.
TEST(UpdateState, AStateTheUserCannotReadStopsTheUpdateAndStaysAsItWas) {
  if (::geteuid() != 0) TYNDLE_SKIP_OR_FAIL("needs root, to run the program as another user");
  // A folder that user can reach, wherever TMPDIR points.
  char made[] = "/tmp/tyndle-unprivileged-XXXXXX";
  ASSERT_NE(::mkdtemp(made), nullptr);
  const std::string dir = made;
  const std::unique_ptr<const std::string, void (*)(const std::string*)> remove(&dir, [](const std::string* d) {
    std::error_code ec;
    fs::remove_all(*d, ec);
  });
  ASSERT_EQ(::chmod(dir.c_str(), 0755), 0);
  tyndle::test::make_dirs(dir + "/pki");
  const auto pki = tyndle::test::TestPki::create(dir + "/pki");
  install_into(dir + "/apps");
  const std::string root = dir + "/apps/Tyndle";
  fs::copy_file(TYNDLE_TESTKEY_BIN, root + "/Tyndle", fs::copy_options::overwrite_existing);
  fs::copy_file(pki.ca_cert, root + "/certs/cacert.pem", fs::copy_options::overwrite_existing);
  tyndle::test::UpdateChannel channel({pki.server_cert, pki.server_key});
  channel.publish(R"({"sequence": 3, "platforms": {"linux": {"version": "9.9.9", "file": "t.tar.gz", "sha256": ")" +
                  std::string(64, 'a') + R"(", "size": 1}}})");
  const std::string data = dir + "/home/.tyndle", state = data + "/update_state.json";
  tyndle::test::make_dirs(data);
  tyndle::test::write_text(state, R"({"dev": 10})");
  ASSERT_EQ(::chmod(state.c_str(), 0200), 0);
  ASSERT_EQ(::chmod(data.c_str(), 0700), 0);
  for (const auto& entry : fs::recursive_directory_iterator(dir))
    ASSERT_EQ(::lchown(entry.path().c_str(), 65534, 65534), 0);
  ASSERT_EQ(::chown(dir.c_str(), 65534, 65534), 0);

  wait_for([] { return tyndle::test::LockPortHolder().held(); }, 60s);
  const auto r =
      tyndle::test::run({"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", root + "/Tyndle"},
                        {{"HOME", dir + "/home"},
                         {"DISPLAY", ""},
                         {"WAYLAND_DISPLAY", ""},
                         {"TYNDLE_ENV", ""},
                         {"TYNDLE_UPDATE_URL", channel.base_url()}},
                        30000);
  EXPECT_EQ(r.exit_code, 1) << r.err;  // no display: the start ends at its window
  const std::string log = tyndle::test::read_text(data + "/startup.log");
  const size_t line = log.find("[updater] update check failed, launching installed version: UpdateError(");
  ASSERT_NE(line, std::string::npos) << log;
  EXPECT_NE(log.find("cannot read the update state ([Errno 13] Permission denied: ", line), std::string::npos) << log;
  EXPECT_NE(log.find("no update until it can be read", line), std::string::npos) << log;
  EXPECT_EQ(tyndle::test::read_text(state), R"({"dev": 10})");
  EXPECT_EQ(channel.requested(), (std::vector<std::string>{"/tyndle-manifest.json", "/tyndle-manifest.json.sig"}));
}

}  // namespace

namespace {

// An installation laid out by cmake --install in a folder under /tmp that
// belongs, with everything in it, to an unprivileged user, who runs the
// program there: a user whom a folder's mode stops, as root it does not.
struct UnprivilegedInstallation {
  static constexpr uid_t kUser = 65534;
  std::string dir, root;
  std::unique_ptr<tyndle::test::TestPki> pki;

  UnprivilegedInstallation() {
    char made[] = "/tmp/tyndle-unprivileged-XXXXXX";
    if (::mkdtemp(made) == nullptr) throw std::runtime_error("cannot make a folder under /tmp");
    dir = made;
    ::chmod(dir.c_str(), 0755);
    tyndle::test::make_dirs(dir + "/pki");
    pki = std::make_unique<tyndle::test::TestPki>(tyndle::test::TestPki::create(dir + "/pki"));
    install_into(dir + "/apps");
    root = dir + "/apps/Tyndle";
    fs::copy_file(TYNDLE_TESTKEY_BIN, root + "/Tyndle", fs::copy_options::overwrite_existing);
    fs::copy_file(pki->ca_cert, root + "/certs/cacert.pem", fs::copy_options::overwrite_existing);
    tyndle::test::make_dirs(dir + "/home/.tyndle");
  }
  ~UnprivilegedInstallation() {
    tyndle::test::kill_all_under(dir);
    (void)run_process({"rm", "-rf", "--", dir});
  }
  UnprivilegedInstallation(const UnprivilegedInstallation&) = delete;
  UnprivilegedInstallation& operator=(const UnprivilegedInstallation&) = delete;

  // Everything made so far becomes the user's.
  void give_away() const {
    ASSERT_EQ(::chown(dir.c_str(), kUser, kUser), 0);
    for (const auto& entry : fs::recursive_directory_iterator(dir))
      ASSERT_EQ(::lchown(entry.path().c_str(), kUser, kUser), 0) << entry.path();
  }
  std::string log() const {
    const std::string path = dir + "/home/.tyndle/startup.log";
    return tyndle::test::exists(path) ? tyndle::test::read_text(path) : std::string();
  }
  std::vector<std::string> beside() const {
    auto names = tyndle::test::entry_names(dir + "/apps");
    std::sort(names.begin(), names.end());
    return names;
  }
  // The program as the user, run to its end. A start that another test run
  // on this machine kept from the single-instance lock runs again.
  RunResult run(const std::vector<std::string>& args, const std::string& channel = "https://127.0.0.1:9") const {
    std::vector<std::string> argv = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                                     root + "/Tyndle"};
    argv.insert(argv.end(), args.begin(), args.end());
    for (int attempt = 0;; ++attempt) {
      wait_for([] { return tyndle::test::LockPortHolder().held(); }, std::chrono::seconds(60));
      const size_t from = log().size();
      RunResult r = tyndle::test::run(argv,
                                      {{"HOME", dir + "/home"},
                                       {"DISPLAY", ""},
                                       {"WAYLAND_DISPLAY", ""},
                                       {"TYNDLE_ENV", ""},
                                       {"TYNDLE_UPDATE_URL", channel}},
                                      60000);
      const std::string said = log().substr(from);
      const bool kept_out =
          said.find("--apply-update refused: Halvek Desktop is already running") != std::string::npos ||
          said.find("duplicate launch") != std::string::npos;
      if (!kept_out || attempt == kLockAttempts) return r;
    }
  }
};

// A tree that denies its owner writing, as a read-only artifact leaves it.
void make_read_only_tree(const std::string& top) {
  tyndle::test::make_dirs(top + "/closed/inner");
  tyndle::test::write_text(top + "/closed/inner/f", "x");
  tyndle::test::write_text(top + "/VERSION", "0.0.1\n");
  ASSERT_EQ(::chmod((top + "/closed/inner").c_str(), 0), 0);
  ASSERT_EQ(::chmod((top + "/closed").c_str(), 0), 0);
  ASSERT_EQ(::chmod(top.c_str(), 0555), 0);
}

// Failing updates as an unprivileged user pile nothing up beside the
// installation: a read-only leftover of an older build goes at the next
// start, the failed update's own read-only folder goes at once, and a
// leftover that cannot go (another user's file in it) is named with its
// error at every start and keeps any update from adding one more, without a
// request to the channel.
TEST(UpdateLeftovers, FailingStartsLeaveAtMostOneLeftover) {
  if (::geteuid() != 0) TYNDLE_SKIP_OR_FAIL("needs root, to run the program as another user");
  UnprivilegedInstallation inst;
  const std::string apps = inst.dir + "/apps";
  // Not an update of this program: an archive of a read-only tree.
  make_read_only_tree(inst.dir + "/staging/Other");
  const std::string artifact = inst.dir + "/readonly.tar.gz";
  ASSERT_EQ(run_process({"tar", "-czf", artifact, "-C", inst.dir + "/staging", "Other"}).exit_code, 0);
  make_read_only_tree(apps + "/halvek-update-Ab12Cd/Tyndle");
  inst.give_away();

  RunResult r = inst.run({"--apply-update", artifact});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "Update failed: readonly.tar.gz does not contain a Tyndle/ directory (it holds Other/)\n");
  EXPECT_NE(inst.log().find("[updater] removed " + apps +
                            "/halvek-update-Ab12Cd, left beside the installation by an update that did not finish\n"),
            std::string::npos)
      << inst.log();
  EXPECT_EQ(inst.beside(), std::vector<std::string>{"Tyndle"});

  // A leftover with root's file in it, which the user cannot remove.
  const std::string stuck = apps + "/halvek-update-Zz99Zz";
  tyndle::test::make_dirs(stuck + "/Tyndle/locked");
  tyndle::test::write_text(stuck + "/Tyndle/locked/file", "root's");
  ASSERT_EQ(::chown(stuck.c_str(), UnprivilegedInstallation::kUser, UnprivilegedInstallation::kUser), 0);
  ASSERT_EQ(::chown((stuck + "/Tyndle").c_str(), UnprivilegedInstallation::kUser, UnprivilegedInstallation::kUser), 0);
  const std::string cannot = "[updater] cannot remove " + stuck +
                             ", left beside the installation by an update that did not finish: [Errno 13] "
                             "Permission denied: '" +
                             stuck + "/Tyndle/locked/file'\n";
  const std::string in_the_way =
      stuck +
      " was left beside the installation by an earlier update and cannot be removed \xE2\x80\x94 remove it to "
      "enable updates";
  for (int start = 0; start < 3; ++start) {
    r = inst.run({"--apply-update", artifact});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, "Update failed: " + in_the_way + "\n");
  }
  EXPECT_EQ(count_of(inst.log(), cannot), 3u) << inst.log();
  EXPECT_EQ(inst.beside(), (std::vector<std::string>{"Tyndle", "halvek-update-Zz99Zz"}));

  // A start at a channel: the same reason, and no request.
  tyndle::test::UpdateChannel channel({inst.pki->server_cert, inst.pki->server_key});
  r = inst.run({}, channel.base_url());
  EXPECT_EQ(r.exit_code, 1) << r.err;  // no display: the start ends at its window
  EXPECT_NE(inst.log().find("[updater] self-update unavailable (" + in_the_way + ") \xE2\x80\x94 launching normally\n"),
            std::string::npos)
      << inst.log();
  EXPECT_TRUE(channel.requested().empty());
  EXPECT_EQ(inst.beside(), (std::vector<std::string>{"Tyndle", "halvek-update-Zz99Zz"}));
}

}  // namespace
