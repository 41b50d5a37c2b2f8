// The update's windows on the real toolkit under Xvfb: the progress window
// during a slow download from a loopback HTTPS channel, the main window
// shown when the download fails (also when the log cannot be written), and
// closing the progress window, which abandons the update. Each test runs the
// one event loop of its process.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "platform/window_gtk.h"
#include "support/skip_or_fail.h"
#include "support/test_util.h"
#include "support/update_channel.h"
#include "support/window_util.h"
#include "update/update_download.h"
#include "update/update_flow.h"
#include "update/update_progress_window.h"
#include "util/errors.h"
#include "util/sha256_hex.h"

using namespace tyndle;
namespace test = tyndle::test;
using namespace std::chrono_literals;
using test::TempDir;

using tyndle::test::snapshot_window;
using tyndle::test::wait_for;

namespace {

// What xwininfo says of the window with this title: "" when there is none.
std::string window_info(const std::string& title) {
  const auto r = test::run({"xwininfo", "-name", title});
  return r.exit_code == 0 ? r.out : std::string();
}

constexpr const char* kMainTitle = "Halvek Desktop (update test main window)";

// One update of a 3 MiB artifact whose first 1 MiB arrives at once and the
// rest only when the test opens the gate. A download that the gate never
// lets through is cut short once the flow has ended the process (or after
// 30 s of nothing), so that no test waits for the server.
class UpdateWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!toolkit_init()) TYNDLE_SKIP_OR_FAIL("no display for the window toolkit (run under xvfb-run -a)");
    pki_ = std::make_unique<test::TestPki>(test::TestPki::create(pki_dir_.path()));
    channel_ = std::make_unique<test::UpdateChannel>(test::TlsFiles{pki_->server_cert, pki_->server_key});
    body_.resize(3 * 1048576);
    for (size_t i = 0; i < body_.size(); ++i) body_[i] = static_cast<char>((i * 7919) >> 5);
    offer_ = {"9.9.9", channel_->base_url() + "/tyndle-9.9.9-linux.tar.gz", sha256_hex(body_),
              static_cast<std::int64_t>(body_.size())};
    channel_->respond("/tyndle-9.9.9-linux.tar.gz", [this](test::ServerConnection& conn, const test::RecordedRequest&) {
      const std::string sent = tamper_ ? body_.substr(0, body_.size() - 1) + "!" : body_;
      conn.write_all("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(sent.size()) +
                     "\r\nConnection: close\r\n\r\n");
      conn.write_all(sent.substr(0, 1048576));
      wait_for([this, &conn] { return gate_.load() || ended_.load() >= 0 || conn.stopping(); }, 30s);
      if (gate_.load()) conn.write_all(sent.substr(1048576));
    });
    deps_.tls = TlsClientContext::from_file(pki_->ca_cert);
    deps_.data_dir = data();
  }

  std::string data() const { return home_ / ".tyndle"; }

  UpdateFlow flow() {
    UpdateFlow f;
    f.data_folder = data();
    f.cannot_update_reason = [] { return std::optional<std::string>(); };
    f.check = [this](const std::string&) { return std::optional<UpdateOffer>(offer_); };
    f.download = [this](const UpdateOffer& o, const DownloadProgress& progress) {
      return download(o.url, o.sha256, o.size, progress, deps_);
    };
    f.apply = [this](const std::string& artifact, const std::function<void()>&) {
      applied_ = artifact;
      throw tyndle::UpdateError("the test hands nothing off");
    };
    f.log = [this](const std::string& line) {
      if (log_fails_) throw std::runtime_error("log echo failed");
      std::lock_guard lock(mutex_);
      lines_.push_back(line);
    };
    f.windows = [] {
      return toolkit_update_windows(
          [](bool hidden) {
            WindowOptions options;
            options.title = kMainTitle;
            options.html = "<!DOCTYPE html><title>main</title><p>main window</p>";
            options.hidden = hidden;
            return Window::create(options);
          },
          std::nullopt);
    };
    f.end_process = [this](int status) {
      ended_at_ = std::chrono::steady_clock::now();
      ended_ = status;
    };
    return f;
  }

  std::vector<std::string> lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }

  // The progress window once the first chunk has moved its bar.
  Window* progress_window_after_first_chunk() {
    // It is made first, before the main window.
    if (!wait_for([] { return !window_info(PROGRESS_TITLE).empty() && !windows().empty(); })) return nullptr;
    // The page says 33% once the first MiB of three is in.
    const bool moved = wait_for([&] {
      return windows().front()->evaluate_js_sync(
          "if (document.getElementById('pct').textContent !== '33%') throw new Error('not yet');");
    });
    return moved ? windows().front() : nullptr;
  }

  void check_progress_window(std::string& failure);

  TempDir pki_dir_, home_;
  std::unique_ptr<test::TestPki> pki_;
  std::unique_ptr<test::UpdateChannel> channel_;
  std::string body_;
  UpdateOffer offer_;
  UpdateDeps deps_;
  std::atomic<bool> gate_{false}, tamper_{false}, log_fails_{false};
  std::atomic<int> ended_{-1};
  std::chrono::steady_clock::time_point ended_at_;
  std::string applied_;
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

// The progress window is up, 420 x 180, and shows the first chunk; a
// screenshot goes to the test output.
void UpdateWindow::check_progress_window(std::string& failure) {
  Window* progress = progress_window_after_first_chunk();
  if (progress == nullptr) {
    failure = "no progress window";
    quit_event_loop();
    return;
  }
  // Screenshot of the progress window while the download waits.
  const std::string info = window_info(PROGRESS_TITLE);
  if (info.find("Width: 420\n") == std::string::npos || info.find("Height: 180\n") == std::string::npos ||
      info.find("Map State: IsViewable") == std::string::npos)
    failure += "progress window: " + info;
  std::this_thread::sleep_for(400ms);  // the bar's width change is animated
  if (!snapshot_window(PROGRESS_TITLE, std::string(TYNDLE_TEST_OUTPUT) + "/update_progress_window.png"))
    failure += "no screenshot; ";
  if (window_info(kMainTitle).find("Map State: IsViewable") != std::string::npos) failure += "main shown too early; ";
}

TEST_F(UpdateWindow, ProgressDuringASlowDownloadThenTheMainWindowWhenItFails) {
  tamper_ = true;
  std::string failure;
  // Joined also when the flow throws, so that a failure is reported, not an abort.
  std::jthread driver([&] {
    check_progress_window(failure);
    gate_ = true;
    // The worker's failure path: the main window alone, visible.
    if (!wait_for(
            [] { return windows().size() == 1 && window_info(kMainTitle).find("IsViewable") != std::string::npos; }))
      failure += "main window not shown alone; ";
    // The X server learns of the destroyed window a moment after the toolkit does.
    if (!wait_for([] { return window_info(PROGRESS_TITLE).empty(); })) failure += "progress window still there; ";
    for (Window* w : windows()) w->destroy();
  });
  run_update_flow("1.0.0", flow());
  driver.join();
  EXPECT_EQ(failure, "");
  EXPECT_EQ(ended_, 0);
  EXPECT_EQ(applied_, "");
  const auto got = lines();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], "update available: v1.0.0 -> v9.9.9");
  EXPECT_EQ(got[1].rfind("update FAILED, launching installed version: UpdateError('SHA-256 mismatch: expected " +
                             offer_.sha256 + ", got ",
                         0),
            0u)
      << got[1];
  EXPECT_FALSE(test::exists(data() + "/updates/tyndle-9.9.9-linux.tar.gz.part"));
  EXPECT_FALSE(test::exists(data() + "/updates/tyndle-9.9.9-linux.tar.gz"));
  EXPECT_FALSE(test::exists(data() + "/last_update.json"));
}

TEST_F(UpdateWindow, FailedHandOffShowsTheMainWindowEvenWhenTheLogFails) {
  std::string failure;
  std::jthread driver([&] {
    if (!wait_for([] { return !window_info(PROGRESS_TITLE).empty(); })) failure += "no progress window; ";
    // Only the lines after the download fail: "update available" may still be
    // on its way when the window shows.
    if (!wait_for([this] { return !lines().empty(); })) failure += "no first line; ";
    log_fails_ = true;
    gate_ = true;
    if (!wait_for(
            [] { return windows().size() == 1 && window_info(kMainTitle).find("IsViewable") != std::string::npos; }))
      failure += "main window not shown alone; ";
    for (Window* w : windows()) w->destroy();
  });
  run_update_flow("1.0.0", flow());
  driver.join();
  EXPECT_EQ(failure, "");
  EXPECT_EQ(ended_, 0);
  // The download was verified and handed to apply, which refused: the record goes again.
  EXPECT_EQ(applied_, data() + "/updates/tyndle-9.9.9-linux.tar.gz");
  EXPECT_FALSE(test::exists(data() + "/last_update.json"));
}

TEST_F(UpdateWindow, ClosingTheProgressWindowAbandonsTheUpdate) {
  std::string failure;
  std::chrono::steady_clock::time_point closed_at;
  std::jthread driver([&] {
    Window* progress = progress_window_after_first_chunk();
    if (progress == nullptr) {
      failure = "no progress window";
      quit_event_loop();
      return;
    }
    if (!test::exists(data() + "/updates/tyndle-9.9.9-linux.tar.gz.part")) failure += "no partial file; ";
    // As the window manager would close it; the server never sends the rest.
    closed_at = std::chrono::steady_clock::now();
    progress->destroy();
  });
  run_update_flow("1.0.0", flow());
  driver.join();
  EXPECT_EQ(failure, "");
  EXPECT_EQ(ended_, 0);
  // The process ends after the grace for the stalled worker, not when the
  // server gives up on the rest of the body 30 s after the first chunk (the
  // bound is wide: this is no timing test).
  EXPECT_LT(ended_at_ - closed_at, 20s);
  EXPECT_EQ(applied_, "");
  EXPECT_EQ(lines(), (std::vector<std::string>{"update available: v1.0.0 -> v9.9.9",
                                               "update abandoned: the progress window was closed"}));
  EXPECT_FALSE(test::exists(data() + "/updates/tyndle-9.9.9-linux.tar.gz.part"));
  EXPECT_FALSE(test::exists(data() + "/last_update.json"));
}

}  // namespace
