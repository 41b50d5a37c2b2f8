// Whole updates from a loopback HTTPS channel under Xvfb: a temporary
// installation of the test program (laid out by cmake --install, its CA
// bundle holding the test CA made here) under a temporary HOME, with
// TYNDLE_UPDATE_URL at the channel and manifests signed with the test key.
// The programs started here, the relaunched one too, are ended by their pid.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <random>
#include <thread>

#include "support/fs_fixtures.h"
#include "support/skip_or_fail.h"
#include "support/test_util.h"
#include "support/update_channel.h"
#include "support/update_install.h"
#include "util/json.h"
#include "util/sha256_hex.h"

namespace fs = std::filesystem;
using namespace tyndle;
namespace test = tyndle::test;
using namespace std::chrono_literals;
using test::TempDir;

using tyndle::test::count_of;
using tyndle::test::have_display;
using tyndle::test::wait_for;

namespace {

// Whether a window with exactly this title is mapped on the display.
bool window_viewable(const std::string& title) {
  const auto r = test::run({"xwininfo", "-name", title});
  return r.exit_code == 0 && r.out.find("Map State: IsViewable") != std::string::npos;
}

// How often a start that another test run on this machine kept from the
// single-instance lock is made again.
constexpr int kLockAttempts = 20;

const std::string kVersion = "0.0.7";  // the installed build; its title is unique on the shared display
const std::string kTitle = "Halvek Desktop 0.0.7 \xE2\x80\x94 DEV";

class UpdateChannelE2E : public ::testing::Test {
 public:
  void SetUp() override {
    if (!have_display()) TYNDLE_SKIP_OR_FAIL("needs an X display (run under xvfb-run)");
    dir_ = test::real_path(base_.path());
    test::make_dirs(dir_ + "/pki");
    pki_ = std::make_unique<test::TestPki>(test::TestPki::create(dir_ + "/pki"));
    root_ = dir_ + "/apps/Tyndle";
    lay_out(dir_ + "/apps", kVersion);
    channel_ = std::make_unique<test::UpdateChannel>(test::TlsFiles{pki_->server_cert, pki_->server_key});
    test::make_dirs(home());
  }

  void TearDown() override { stop(); }

  std::string home() const { return dir_ + "/home"; }
  std::string data() const { return home() + "/.tyndle"; }
  std::string log() const {
    const std::string path = data() + "/startup.log";
    return test::exists(path) ? test::read_text(path) : std::string();
  }

  // <prefix>/Tyndle as cmake --install lays it out, with the test program
  // and the test CA as the only trust anchor.
  void lay_out(const std::string& prefix, const std::string& version) {
    const auto r = test::run({TYNDLE_CMAKE, "--install", TYNDLE_BUILD_ROOT, "--prefix", prefix}, {}, 120000);
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    const std::string at = prefix + "/Tyndle";
    fs::copy_file(TYNDLE_TESTKEY_BIN, at + "/Tyndle", fs::copy_options::overwrite_existing);
    fs::copy_file(pki_->ca_cert, at + "/certs/cacert.pem", fs::copy_options::overwrite_existing);
    test::write_text(at + "/VERSION", version + "\n");
  }

  // A newer build as the channel publishes it: the archive, its manifest
  // entry, and the manifest.
  // `top`: the archive's top folder, Tyndle as the packaging makes it.
  std::string publish_build(const std::string& version, int sequence, const std::string& top = "Tyndle") {
    lay_out(dir_ + "/staging", version);
    test::write_text(dir_ + "/staging/Tyndle/NEW-BUILD", version + "\n");
    if (top != "Tyndle") fs::rename(dir_ + "/staging/Tyndle", dir_ + "/staging/" + top);
    const std::string name = "tyndle-" + version + "-linux.tar.gz";
    const auto r = run_process({"tar", "-czf", dir_ + "/" + name, "-C", dir_ + "/staging", top});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    fs::remove_all(dir_ + "/staging");
    artifact_ = test::read_text(dir_ + "/" + name);
    artifact_path_ = "/" + name;
    channel_->serve(artifact_path_, artifact_);
    manifest_ = "{\"sequence\": " + std::to_string(sequence) + ", \"platforms\": {\"linux\": {\"version\": \"" +
                version + "\", \"file\": \"" + name + "\", \"sha256\": \"" + tyndle::sha256_hex(artifact_) +
                "\", \"size\": " + std::to_string(artifact_.size()) + "}}}";
    channel_->publish(manifest_);
    return name;
  }

  // Starts the installed program. A start that another test run on this
  // machine kept from the single-instance lock (a duplicate launch) is made
  // again once the lock is free.
  void start(std::map<std::string, std::string> env = {}) {
    env["HOME"] = home();
    env.emplace("TYNDLE_UPDATE_URL", channel_->base_url());
    const std::string out = dir_ + "/stdout";
    const std::string bin = root_ + "/Tyndle";
    for (int attempt = 0;; ++attempt) {
      // The machine may be shared with other test runs that hold the
      // single-instance port for a moment; start when it is free.
      wait_for([] { return tyndle::test::LockPortHolder().held(); }, std::chrono::seconds(60));
      const size_t from = log().size();
      reaped_.reset();
      pid_ = ::fork();
      if (pid_ == 0) {
        for (const auto& [k, v] : env) ::setenv(k.c_str(), v.c_str(), 1);
        ::unsetenv("TYNDLE_ENV");
        const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        ::dup2(fd, 1);
        ::execl(bin.c_str(), bin.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
      }
      // Until it holds the lock (the line after it), knows it cannot, or ends.
      bool kept_out = false;
      wait_for(
          [&] {
            const std::string text = log().substr(std::min(from, log().size()));
            kept_out = text.find("duplicate launch") != std::string::npos;
            int status = 0;
            if (!reaped_ && ::waitpid(pid_, &status, WNOHANG) == pid_) reaped_ = status;
            return kept_out || reaped_ || text.find("mime types before pin") != std::string::npos;
          },
          30s);
      if (!kept_out || attempt == kLockAttempts) return;
      if (!reaped_) ::waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
  }

  // Ends the started program and whatever it started.
  void stop() {
    if (pid_ > 0 && !reaped_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    pid_ = -1;
    reaped_.reset();
    test::kill_all_under(dir_);
  }

  // The started program's exit status once it has ended, or none.
  std::optional<int> ended(std::chrono::milliseconds limit) {
    int status = reaped_.value_or(0);
    const bool done = reaped_ || wait_for([&] { return ::waitpid(pid_, &status, WNOHANG) == pid_; }, limit);
    if (!done) return std::nullopt;
    pid_ = -1;
    reaped_.reset();
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

  bool logged(const std::string& text, std::chrono::milliseconds limit = 30s) {
    return wait_for([&] { return log().find(text) != std::string::npos; }, limit);
  }

  std::vector<std::string> requested_artifacts() const {
    std::vector<std::string> out;
    for (const auto& target : channel_->requested())
      if (target.find(".tar.gz") != std::string::npos) out.push_back(target);
    return out;
  }

  // The installation as it was laid out, whatever an update left beside it.
  void expect_installation_whole() {
    EXPECT_FALSE(test::exists(root_ + "/NEW-BUILD"));
    EXPECT_EQ(test::read_text(root_ + "/VERSION"), kVersion + "\n");
    EXPECT_TRUE(test::exists(root_ + "/Tyndle"));
    EXPECT_TRUE(test::exists(root_ + "/certs/cacert.pem"));
  }

  // The installation as it was laid out: no new build, nothing beside it.
  void expect_installation_untouched() {
    EXPECT_FALSE(test::exists(root_ + "/NEW-BUILD"));
    EXPECT_EQ(test::read_text(root_ + "/VERSION"), kVersion + "\n");
    EXPECT_EQ(test::entry_names(dir_ + "/apps"), std::vector<std::string>{"Tyndle"});
  }

  TempDir base_;
  std::string dir_, root_, artifact_, artifact_path_, manifest_;
  std::unique_ptr<test::TestPki> pki_;
  std::unique_ptr<test::UpdateChannel> channel_;
  pid_t pid_ = -1;
  std::optional<int> reaped_;  // the started program's wait status, when start() has reaped it
};

TEST_F(UpdateChannelE2E, NewerSignedBuildIsDownloadedSwappedInAndRelaunched) {
  const std::string name = publish_build("9.9.9", 1);
  start();
  ASSERT_TRUE(logged("[updater] update available: v0.0.7 -> v9.9.9")) << log();
  EXPECT_EQ(ended(60s), 0) << log();
  // The relaunched program runs from the swapped-in folder and finds its own
  // version on the channel.
  ASSERT_TRUE(logged("[updater] v9.9.9 is current", 60s)) << log();
  const std::string text = log();
  EXPECT_EQ(count_of(text, "start argv=['" + root_ + "/Tyndle']"), 2u) << text;
  EXPECT_EQ(text.find("duplicate launch"), std::string::npos) << text;
  EXPECT_NE(
      text.find("[updater] downloaded " + name + " (" + std::to_string(artifact_.size()) + " bytes, hash verified)\n"),
      std::string::npos)
      << text;
  EXPECT_NE(text.find("[updater] applying update from " + data() + "/updates/" + name + "\n"), std::string::npos);
  EXPECT_EQ(test::read_text(root_ + "/NEW-BUILD"), "9.9.9\n");
  EXPECT_EQ(test::entry_names(dir_ + "/apps"), std::vector<std::string>{"Tyndle"});
  // The record of the hand-off has arrived and is gone.
  EXPECT_FALSE(test::exists(data() + "/last_update.json"));
  EXPECT_EQ(requested_artifacts(), std::vector<std::string>{artifact_path_});
  ASSERT_TRUE(wait_for([] { return window_viewable("Halvek Desktop 9.9.9 \xE2\x80\x94 DEV"); }, 30s)) << log();
}

// An update killed while it downloads or extracts (a logout, a power cut)
// leaves nothing that stops a later start from installing it: each start
// offers it again, never refusing it as already applied, and the one that
// runs to its end installs it; the kills' leftovers are gone by then.
TEST_F(UpdateChannelE2E, AnUpdateKilledWhileDownloadingOrExtractingIsInstalledLater) {
  const std::string name = publish_build("9.9.9", 1);
  std::atomic<bool> slow{true};
  channel_->respond(artifact_path_, [this, &slow](test::ServerConnection& conn, const test::RecordedRequest&) {
    conn.write_all("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(artifact_.size()) +
                   "\r\nConnection: close\r\n\r\n");
    for (size_t at = 0; at < artifact_.size() && !conn.stopping(); at += 65536) {
      conn.write_all(artifact_.substr(at, 65536));
      if (slow) std::this_thread::sleep_for(20ms);
    }
  });
  const std::string part = data() + "/updates/" + name + ".part";
  const auto swap_folder = [this] {
    for (const auto& entry : test::entry_names(dir_ + "/apps"))
      if (entry.rfind("halvek-update-", 0) == 0) return true;
    return false;
  };
  std::mt19937 random(3);
  for (int i = 0; i < 4; ++i) {
    const bool downloading = i % 2 == 0;
    SCOPED_TRACE(std::string(downloading ? "download" : "extraction") + " kill " + std::to_string(i));
    slow = downloading;
    start();
    if (downloading) {
      ASSERT_TRUE(wait_for([&] { return test::exists(part); }, 60s)) << log();
      std::this_thread::sleep_for(std::uniform_int_distribution<int>(0, 200)(random) * 1ms);
    } else {
      const auto until = std::chrono::steady_clock::now() + 60s;
      while (!swap_folder() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(200us);
    }
    const bool in_time = test::read_text(root_ + "/VERSION") == kVersion + "\n";
    test::kill_all_under(dir_);
    ended(10s);
    ASSERT_TRUE(in_time) << "the update ran to its end before the kill";
    expect_installation_whole();
    EXPECT_FALSE(test::exists(data() + "/last_update.json"));
  }
  slow = false;
  start();
  ASSERT_TRUE(logged("[updater] v9.9.9 is current", 60s)) << log();
  const std::string text = log();
  EXPECT_EQ(count_of(text, "[updater] update available: v0.0.7 -> v9.9.9"), 5u) << text;
  EXPECT_EQ(text.find("REFUSING"), std::string::npos) << text;
  EXPECT_EQ(test::read_text(root_ + "/NEW-BUILD"), "9.9.9\n");
  EXPECT_TRUE(wait_for([this] { return test::entry_names(dir_ + "/apps") == std::vector<std::string>{"Tyndle"}; }, 10s))
      << test::entry_names(dir_ + "/apps").size();
}

// An artifact that downloads but cannot be installed (here it holds no
// Tyndle/ folder) is not downloaded again by the next start, which says why
// and until when; once a day has passed it is tried again, and another
// artifact on the channel at once.
TEST_F(UpdateChannelE2E, AnArtifactThatFailsToInstallIsNotDownloadedAgainForADay) {
  const std::string name = publish_build("9.9.9", 1, "Other");
  const std::string failed = "[updater] update FAILED, launching installed version: UpdateError('" + name +
                             " does not contain a Tyndle/ directory (it holds Other/)')";
  // A start whose log says `line` after it began.
  const auto start_until = [&](const std::string& line, std::chrono::milliseconds limit) {
    const size_t from = log().size();
    start();
    return wait_for([&] { return log().find(line, from) != std::string::npos; }, limit);
  };
  // ... and whose main window then shows; the program is ended after.
  const auto start_until_window = [&](const std::string& line) {
    const bool said = start_until(line, 30s);
    const bool shown = said && wait_for([] { return window_viewable(kTitle); }, 30s);
    stop();
    return said && shown;
  };
  ASSERT_TRUE(start_until_window(failed)) << log();
  EXPECT_EQ(requested_artifacts(), std::vector<std::string>{artifact_path_});
  ASSERT_TRUE(start_until_window("[updater] v9.9.9 is not installed again yet: its artifact (" +
                                 tyndle::sha256_hex(artifact_).substr(0, 12) + "\xE2\x80\xA6) failed to install at "))
      << log();
  EXPECT_NE(log().find("(it holds Other/)')). It is tried again once the channel publishes another artifact, or from "),
            std::string::npos)
      << log();
  EXPECT_EQ(requested_artifacts().size(), 1u);
  expect_installation_untouched();

  // A day later, as far as the record goes.
  const std::string record_path = data() + "/failed_update.json";
  Json record = Json::parse(test::read_text(record_path));
  record["at"] = record["at"].get<std::int64_t>() - 86401;
  test::write_text(record_path, record.dump());
  ASSERT_TRUE(start_until_window(failed)) << log();
  EXPECT_EQ(count_of(log(), failed), 2u);
  EXPECT_EQ(requested_artifacts().size(), 2u);

  // Another artifact: installed at once.
  publish_build("9.9.9", 2);
  ASSERT_TRUE(start_until("[updater] v9.9.9 is current", 90s)) << log();
  EXPECT_EQ(requested_artifacts().size(), 3u);
  EXPECT_EQ(test::read_text(root_ + "/NEW-BUILD"), "9.9.9\n");
  EXPECT_FALSE(test::exists(record_path));
}

TEST_F(UpdateChannelE2E, RefusedManifestsRequestNoArtifact) {
  const struct {
    const char* name;
    std::function<void(UpdateChannelE2E&)> setup;
    std::string line;
  } cases[] = {
      {"replayed lower sequence",
       [](UpdateChannelE2E& t) {
         t.publish_build("9.9.9", 3);
         test::make_dirs(t.data());
         test::write_text(t.data() + "/update_state.json", R"({"dev": 5})");
       },
       "[updater] update manifest sequence 3 is older than accepted sequence 5 for dev \xE2\x80\x94 refusing replay"},
      {"tampered manifest",
       [](UpdateChannelE2E& t) {
         t.publish_build("9.9.9", 1);
         std::string bad = t.manifest_;
         bad.replace(bad.find("\"sequence\": 1"), 13, "\"sequence\": 2");
         t.channel_->serve("/tyndle-manifest.json", bad);
       },
       "[updater] update manifest signature INVALID \xE2\x80\x94 refusing (possible tampered/unsigned manifest)"},
      {"tampered signature",
       [](UpdateChannelE2E& t) {
         t.publish_build("9.9.9", 1);
         std::string sig = test::sign_with_test_key(t.manifest_);
         sig[10] = static_cast<char>(sig[10] ^ 1);
         t.channel_->serve("/tyndle-manifest.json.sig", test::base64(sig) + "\n");
       },
       "[updater] update manifest signature INVALID \xE2\x80\x94 refusing (possible tampered/unsigned manifest)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    c.setup(*this);
    start();
    ASSERT_TRUE(logged(c.line)) << log();
    ASSERT_TRUE(logged("window created; starting event loop")) << log();
    EXPECT_TRUE(requested_artifacts().empty());
    expect_installation_untouched();
  }
}

TEST_F(UpdateChannelE2E, TamperedArtifactIsRefusedAndTheMainWindowShown) {
  publish_build("9.9.9", 1);
  std::string bad = artifact_;
  bad[bad.size() / 2] = static_cast<char>(bad[bad.size() / 2] ^ 0x40);
  channel_->serve(artifact_path_, bad);
  start();
  ASSERT_TRUE(logged("[updater] update FAILED, launching installed version: UpdateError('SHA-256 mismatch: expected "))
      << log();
  ASSERT_TRUE(wait_for([] { return window_viewable(kTitle); }, 30s)) << log();
  // The main window is shown before the progress window closes, so the
  // progress window may still be on screen for a moment.
  EXPECT_TRUE(wait_for([] { return !window_viewable("Updating Halvek Desktop"); }, 10s));
  EXPECT_EQ(ended(0ms), std::nullopt) << "the program runs on with its main window";
  expect_installation_untouched();
  EXPECT_EQ(test::entry_names(data() + "/updates"), std::vector<std::string>{});
  EXPECT_FALSE(test::exists(data() + "/last_update.json"));
}

// An installation trusts only the bundle in its own folder. Without it the
// program does not start, whatever the build tree holds: the copy that the
// build staged there (or a CA planted in its place) never stands in.
TEST_F(UpdateChannelE2E, InstallationWithoutItsCaBundleEndsBeforeAskingTheChannel) {
  publish_build("9.9.9", 1);
  ASSERT_TRUE(test::exists(test::staged_ca_bundle()));
  fs::remove(root_ + "/certs/cacert.pem");
  start();
  EXPECT_EQ(ended(30s), 1) << log();
  EXPECT_EQ(log(), "");
  EXPECT_FALSE(test::exists(data()));
  EXPECT_TRUE(channel_->requested().empty());
  expect_installation_untouched();
}

TEST_F(UpdateChannelE2E, ServerOfAnotherCaIsRefusedEvenWhenTheEnvironmentTrustsIt) {
  TempDir other_dir;
  const auto other = test::TestPki::create(other_dir.path());
  channel_ = std::make_unique<test::UpdateChannel>(test::TlsFiles{other.server_cert, other.server_key});
  publish_build("9.9.9", 1);
  start({{"SSL_CERT_FILE", other.ca_cert}, {"CURL_CA_BUNDLE", other.ca_cert}});
  ASSERT_TRUE(logged("[updater] update check failed, launching installed version: ")) << log();
  ASSERT_TRUE(logged("window created; starting event loop")) << log();
  EXPECT_TRUE(channel_->requested().empty());
  expect_installation_untouched();
}

}  // namespace
