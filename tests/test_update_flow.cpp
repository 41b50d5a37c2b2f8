// The pre-launch update up to the point where it takes over the event loop:
// the last-applied record, the reasons an installation cannot update itself,
// and the decisions taken before any window exists.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "support/fs_fixtures.h"
#include "support/test_util.h"
#include "update/command_error.h"
#include "update/update_apply.h"
#include "update/update_flow.h"
#include "util/atomic_file.h"
#include "util/errors.h"

using namespace tyndle;
using tyndle::PlatformKind;
using tyndle::test::TempDir;

namespace {

const std::string kSha = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

TEST(UpdateFlow, RecordThatIsNoObjectIsTheEmptyRecord) {
  for (const char* text : {"[]", "null", "\"text\"", "{", "", "\xEF\xBB\xBF{\"version\": \"1.0\"}", "{\"from\": 1"}) {
    TempDir data;
    tyndle::test::write_text(data / "last_update.json", text);
    const auto record = last_applied(data.path());
    EXPECT_TRUE(record.sha256.is_null() && record.version.is_null() && record.from.is_null()) << text;
  }
  TempDir data;
  tyndle::test::write_text(data / "last_update.json", std::string(1000000, '[') + std::string(1000000, ']'));
  EXPECT_TRUE(last_applied(data.path()).version.is_null());
  EXPECT_TRUE(last_applied(data / "missing").version.is_null());
  tyndle::test::write_text(data / "last_update.json", R"({"version": 2, "other": true})");
  const auto record = last_applied(data.path());
  EXPECT_EQ(record.version, Json(2));
  EXPECT_TRUE(record.sha256.is_null());
}

// A FIFO, a device or a huge file in the record's place is no record: the
// launch neither blocks on it nor reads it whole.
TEST(UpdateFlow, RecordThatCannotBeOursIsTheEmptyRecord) {
  TempDir data;
  const std::string path = data / "last_update.json";
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  // A writer that never writes: a blocking read would wait for ever.
  const int writer = ::open(path.c_str(), O_RDWR | O_NONBLOCK);
  ASSERT_GE(writer, 0);
  EXPECT_TRUE(last_applied(data.path()).version.is_null());
  ::close(writer);
  ::unlink(path.c_str());
  tyndle::test::make_link("/dev/zero", path);
  EXPECT_TRUE(last_applied(data.path()).version.is_null());
  ::unlink(path.c_str());
  tyndle::test::write_text(path, R"({"version": "2.0", "pad": ")" + std::string(70000, 'x') + "\"}");
  EXPECT_TRUE(last_applied(data.path()).version.is_null());
  tyndle::test::write_text(path, R"({"version": "2.0", "pad": ")" + std::string(60000, 'x') + "\"}");
  EXPECT_EQ(last_applied(data.path()).version, Json("2.0"));
  // A link is not followed, even to a record that would be valid.
  ::unlink(path.c_str());
  tyndle::test::write_text(data / "elsewhere.json", R"({"version": "2.0"})");
  tyndle::test::make_link(data / "elsewhere.json", path);
  EXPECT_TRUE(last_applied(data.path()).version.is_null());
}

TEST(UpdateFlow, RecordIsWrittenAsOneAsciiLine) {
  TempDir home;
  const std::string data = home / ".tyndle";
  record_applied(data, {"2.0-\xC3\xA9", "https://u/x.tar.gz", kSha, 5}, "1.0");
  EXPECT_EQ(tyndle::test::read_text(data + "/last_update.json"),
            "{\"sha256\": \"" + kSha + "\", \"version\": \"2.0-\\u00e9\", \"from\": \"1.0\"}");
  forget_applied(data);
  EXPECT_FALSE(tyndle::test::exists(data + "/last_update.json"));
  forget_applied(data);  // a missing record is fine

  // Only the data folder itself is made, never its parents.
  EXPECT_THROW(record_applied(home / "a/b", {"2", "u", kSha, 1}, "1"), OsError);
  EXPECT_FALSE(tyndle::test::exists(home / "a"));
  // A text that is no UTF-8 cannot be written.
  EXPECT_THROW(record_applied(data, {"\xFF", "u", kSha, 1}, "1"), ValueError);
  EXPECT_FALSE(tyndle::test::exists(data + "/last_update.json"));
}

TEST(UpdateFlow, ProgressPercentages) {
  const struct {
    std::int64_t done, total;
    int percent;
  } cases[] = {{0, 0, 0},
               {5, 0, 0},
               {1, 3, 33},
               {2, 3, 66},
               {3, 3, 100},
               {2147483647, 2147483648, 99},
               {2147483648, 2147483648, 100}};
  for (const auto& c : cases) EXPECT_EQ(progress_percent(c.done, c.total), c.percent) << c.done << "/" << c.total;
}

TEST(UpdateFlow, PartialDownloadPaths) {
  EXPECT_EQ(partial_download_path("/d", "https://h/builds/t-2.tar.gz?sig=a/b"), "/d/updates/t-2.tar.gz.part");
  for (const char* url : {"https://h/", "https://h/..", "https://h/.", "https://h/a\\b", "https://h/a\nb"})
    EXPECT_EQ(partial_download_path("/d", url), std::nullopt) << url;
}

TEST(UpdateFlow, ReasonsAnInstallationCannotUpdateItself) {
  const auto writable = [](const std::string& folder) { return folder == "/opt" || folder == "/Applications"; };
  const struct {
    PlatformKind platform;
    const char* executable;
    bool packaged;
    std::optional<std::string> reason;
  } cases[] = {
      {PlatformKind::Linux, "/opt/Tyndle/Tyndle", true, std::nullopt},
      {PlatformKind::Linux, "", true, "the program's own path is unknown"},
      {PlatformKind::Linux, "/usr/lib/Tyndle/Tyndle", true, "/usr/lib is not writable"},
      {PlatformKind::Linux, "/opt/Tyndle/Tyndle", false,
       "running from the build tree \xE2\x80\x94 a build-tree run cannot self-update. Install it with cmake --install "
       "first."},
      {PlatformKind::Windows, "/opt/Tyndle/Tyndle.exe", true, std::nullopt},
      {PlatformKind::MacOS, "/Applications/H.app/Contents/MacOS/H", true, std::nullopt},
      // A bundle needs no build-tree check: a source run has none.
      {PlatformKind::MacOS, "/src/build/H", true,
       "Not running from a .app bundle \xE2\x80\x94 a source run cannot self-update. Build and install a packaged app "
       "first."},
      // A line break in the path would smuggle a line into the swap script and its log entry.
      {PlatformKind::Linux, "/opt/a\nb/Tyndle/Tyndle", true,
       "the installation's path holds a line break or another control character \xE2\x80\x94 move Halvek Desktop to "
       "a folder without one to enable updates"},
      {PlatformKind::MacOS, "/Applications/H\x7F.app/Contents/MacOS/H", true,
       "the installation's path holds a line break or another control character \xE2\x80\x94 move Halvek Desktop to "
       "a folder without one to enable updates"},
      {PlatformKind::MacOS, "/Volumes/Halvek Desktop/H.app/Contents/MacOS/H", true,
       "running from the disk image at /Volumes/Halvek Desktop \xE2\x80\x94 drag Halvek Desktop into Applications to "
       "enable updates"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(cannot_update_reason_for(c.platform, c.executable, c.packaged, writable), c.reason) << c.executable;
}

// A flow that records what it was asked and stops where windows would be made.
struct Probe {
  TempDir home;
  std::vector<std::string> lines;
  int checks = 0;
  bool windows = false;
  std::optional<std::string> reason;
  std::function<std::optional<UpdateOffer>()> offer = [] { return std::nullopt; };

  std::string data() const { return home / ".tyndle"; }
  UpdateFlow flow() {
    UpdateFlow f;
    f.data_folder = data();
    f.cannot_update_reason = [this] { return reason; };
    f.check = [this](const std::string&) {
      ++checks;
      return offer();
    };
    f.log = [this](const std::string& line) { lines.push_back(line); };
    f.windows = [this]() -> std::unique_ptr<UpdateWindows> {
      windows = true;
      throw std::runtime_error("cannot open the display");
    };
    f.end_process = [](int) { FAIL() << "ended the process"; };
    return f;
  }
  void record(const std::string& text) {
    tyndle::test::make_dirs(data());
    tyndle::test::write_text(data() + "/last_update.json", text);
  }
};

TEST(UpdateFlow, ArrivedRecordIsDeletedWhateverTheCheckSays) {
  for (int variant = 0; variant < 3; ++variant) {
    Probe probe;
    probe.record(R"({"sha256": "ab", "version": "2.0", "from": "1.0"})");
    if (variant == 1) probe.offer = []() -> std::optional<UpdateOffer> { throw tyndle::UpdateError("down"); };
    if (variant == 2) probe.reason = "/opt is not writable";
    run_update_flow("2.0", probe.flow());
    EXPECT_FALSE(tyndle::test::exists(probe.data() + "/last_update.json")) << variant;
  }
  // A record of another version stays.
  Probe probe;
  probe.record(R"({"sha256": "ab", "version": "2.0", "from": "1.0"})");
  run_update_flow("1.0", probe.flow());
  EXPECT_TRUE(tyndle::test::exists(probe.data() + "/last_update.json"));
}

TEST(UpdateFlow, OutcomesBeforeAnyWindow) {
  const UpdateOffer offer{"2.0", "https://h/t.tar.gz", kSha, 10};
  const std::string refusing =
      "REFUSING to re-apply 0123456789ab\xE2\x80\xA6 \xE2\x80\x94 already applied, yet this "
      "build is still v1.0 while the manifest claims v2.0. The published artifact does not "
      "contain the version the manifest advertises; re-publish it. Launching normally.";
  const struct {
    const char* name;
    std::optional<std::string> reason;
    int check;  // 0 none, 1 throws, 2 offer
    const char* record;
    std::vector<std::string> lines;
    int checks;
  } cases[] = {
      {"cannot update: no request",
       "/usr/lib is not writable",
       2,
       "",
       {"self-update unavailable (/usr/lib is not writable) \xE2\x80\x94 launching normally"},
       0},
      {"failed check",
       std::nullopt,
       1,
       "",
       {"update check failed, launching installed version: UpdateError('update fetch exceeded its total deadline')"},
       1},
      {"nothing offered", std::nullopt, 0, "", {"v1.0 is current"}, 1},
      {"same artifact again from the same version",
       std::nullopt,
       2,
       R"({"sha256": "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef", "version": "2.0", "from": "1.0"})",
       {refusing},
       1},
      {"same artifact again, every launch",
       std::nullopt,
       2,
       R"({"sha256": "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef", "from": "1.0"})",
       {refusing},
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Probe probe;
    probe.reason = c.reason;
    if (*c.record) probe.record(c.record);
    probe.offer = [&]() -> std::optional<UpdateOffer> {
      if (c.check == 1) throw tyndle::UpdateError("update fetch exceeded its total deadline");
      if (c.check == 2) return offer;
      return std::nullopt;
    };
    run_update_flow("1.0", probe.flow());
    EXPECT_EQ(probe.lines, c.lines);
    EXPECT_EQ(probe.checks, c.checks);
    EXPECT_FALSE(probe.windows);
    if (*c.record) {
      EXPECT_TRUE(tyndle::test::exists(probe.data() + "/last_update.json"));
    }
  }
}

TEST(UpdateFlow, OfferGoesOnToTheWindowsAndTheirErrorsReachTheCaller) {
  const UpdateOffer offer{"2", "https://h/t.tar.gz", kSha, 10};
  for (const char* record : {"", R"({"sha256": "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef",
                                    "version": "2", "from": "0.9"})",
                             R"({"sha256": "other", "version": "2", "from": "1.0"})"}) {
    Probe probe;
    if (*record) probe.record(record);
    probe.offer = [&] { return std::optional<UpdateOffer>(offer); };
    EXPECT_THROW(run_update_flow("1.0", probe.flow()), std::runtime_error) << record;
    EXPECT_EQ(probe.lines, std::vector<std::string>{"update available: v1.0 -> v2"});
    EXPECT_TRUE(probe.windows);
  }
  // An offer without a digest repeats no artifact, even against a record
  // without one from this version.
  Probe probe;
  probe.record(R"({"sha256": "", "version": "2", "from": "1.0"})");
  probe.offer = [] { return std::optional<UpdateOffer>(UpdateOffer{"2", "https://h/t.tar.gz", "", 10}); };
  EXPECT_THROW(run_update_flow("1.0", probe.flow()), std::runtime_error);
  EXPECT_EQ(probe.lines, std::vector<std::string>{"update available: v1.0 -> v2"});
}

}  // namespace

namespace {

// Windows whose progress window the user closes as soon as the loop runs.
struct ClosedAtOnce : UpdateWindows {
  std::function<void()> closed;
  void create_progress(std::function<void()> on_closed) override { closed = std::move(on_closed); }
  void create_main_hidden() override {}
  void run(std::function<void()> worker) override {
    std::thread(std::move(worker)).detach();
    closed();
  }
  void quit() override {}
  void report(int) noexcept override {}
  void show_main() override {}
  void close_progress() override {}
};

}  // namespace

// Windows that run the worker to its end at once and show nothing.
struct Invisible : UpdateWindows {
  void create_progress(std::function<void()>) override {}
  void create_main_hidden() override {}
  void run(std::function<void()> worker) override { std::thread(std::move(worker)).join(); }
  void quit() override {}
  void report(int) noexcept override {}
  void show_main() override {}
  void close_progress() override {}
};

// The record of a hand-off is written only as the hand-off starts: while the
// artifact is extracted (where a logout or a kill may end the process) there
// is none, so the next start offers and installs the update again instead of
// refusing it.
TEST(UpdateFlow, RecordIsWrittenOnlyAsTheHandOffStarts) {
  const UpdateOffer offer{"2.0", "https://h/t.tar.gz", kSha, 10};
  for (const bool hand_off_starts : {true, false}) {
    SCOPED_TRACE(hand_off_starts ? "handed off" : "failed while extracting");
    TempDir home;
    const std::string data = home / ".tyndle";
    bool record_while_extracting = true;
    std::string record_at_hand_off;
    UpdateFlow f;
    f.data_folder = data;
    f.cannot_update_reason = [] { return std::optional<std::string>(); };
    f.check = [&](const std::string&) { return std::optional<UpdateOffer>(offer); };
    f.download = [&](const UpdateOffer&, const auto&) { return data + "/updates/t.tar.gz"; };
    f.apply = [&](const std::string&, const std::function<void()>& on_hand_off) {
      record_while_extracting = tyndle::test::exists(data + "/last_update.json");
      if (!hand_off_starts) throw CommandError("command tar failed with exit status 2");
      on_hand_off();
      record_at_hand_off = tyndle::test::read_text(data + "/last_update.json");
    };
    f.log = [](const std::string&) {};
    f.windows = [] { return std::make_unique<Invisible>(); };
    f.end_process = [](int) {};
    run_update_flow("1.0", f);
    EXPECT_FALSE(record_while_extracting);
    if (hand_off_starts) {
      EXPECT_EQ(record_at_hand_off, "{\"sha256\": \"" + kSha + "\", \"version\": \"2.0\", \"from\": \"1.0\"}");
    }
    EXPECT_EQ(tyndle::test::exists(data + "/last_update.json"), hand_off_starts);
  }
}

// A record that cannot be written says so in the log, and the hand-off goes
// on: the new build is in place by then.
TEST(UpdateFlow, ARecordThatCannotBeWrittenIsLoggedAndTheHandOffGoesOn) {
  TempDir home;
  const std::string data = home / "missing/.tyndle";
  bool handed_off = false;
  std::vector<std::string> lines;
  UpdateFlow f;
  f.data_folder = data;
  f.cannot_update_reason = [] { return std::optional<std::string>(); };
  f.check = [](const std::string&) {
    return std::optional<UpdateOffer>(UpdateOffer{"2.0", "https://h/t.tar.gz", kSha, 10});
  };
  f.download = [&](const UpdateOffer&, const auto&) { return data + "/updates/t.tar.gz"; };
  f.apply = [&](const std::string&, const std::function<void()>& on_hand_off) {
    on_hand_off();
    handed_off = true;
  };
  f.log = [&](const std::string& line) { lines.push_back(line); };
  f.windows = [] { return std::make_unique<Invisible>(); };
  f.end_process = [](int) {};
  run_update_flow("1.0", f);
  EXPECT_TRUE(handed_off);
  EXPECT_EQ(lines,
            (std::vector<std::string>{
                "update available: v1.0 -> v2.0",
                "cannot record the update in last_update.json: OSError(\"cannot create the data folder: [Errno 2] "
                "No such file or directory: '" +
                    data + "'\")"}));
}

// Windows that cannot be shown or closed, as after the display has gone.
struct Unreachable : Invisible {
  void show_main() override { throw std::runtime_error("no display"); }
  void close_progress() override { throw std::runtime_error("no display"); }
};

// A failed update whose windows cannot be shown or closed says so, one line
// each, after the failure itself.
TEST(UpdateFlow, WindowsThatFailOnTheFailurePathAreLogged) {
  TempDir home;
  std::vector<std::string> lines;
  UpdateFlow f;
  f.data_folder = home / ".tyndle";
  f.cannot_update_reason = [] { return std::optional<std::string>(); };
  f.check = [](const std::string&) {
    return std::optional<UpdateOffer>(UpdateOffer{"2.0", "https://h/t.tar.gz", kSha, 10});
  };
  f.download = [](const UpdateOffer&, const auto&) -> std::string { throw tyndle::UpdateError("SHA-256 mismatch"); };
  f.log = [&](const std::string& line) { lines.push_back(line); };
  f.windows = [] { return std::make_unique<Unreachable>(); };
  f.end_process = [](int) {};
  run_update_flow("1.0", f);
  EXPECT_EQ(lines,
            (std::vector<std::string>{"update available: v1.0 -> v2.0",
                                      "update FAILED, launching installed version: UpdateError('SHA-256 mismatch')",
                                      "cannot show the main window: RuntimeError('no display')",
                                      "cannot close the progress window: RuntimeError('no display')"}));
}

// The progress window is closed while the download still waits for the
// server's answer, which arrives only after the grace for the worker: the
// partial file the download then creates must not outlive the process, even
// when ending the process takes a while (a slow flush of standard output).
TEST(UpdateFlow, AbandonedDownloadLeavesNoPartialFileWhenTheServerAnswersLate) {
  TempDir home;
  const std::string data = home / ".tyndle";
  const std::string part = data + "/updates/t.tar.gz.part";
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    UpdateFlow f;
    f.data_folder = data;
    f.cannot_update_reason = [] { return std::optional<std::string>(); };
    f.check = [](const std::string&) {
      return std::optional<UpdateOffer>(UpdateOffer{"2.0", "https://h/t.tar.gz", kSha, 5});
    };
    // The response head comes 300 ms after the grace, while ending the
    // process still takes another 300 ms; the download then opens its
    // partial file and waits for the body, which never comes.
    f.abandon_grace = std::chrono::milliseconds(300);
    f.download = [&](const UpdateOffer&, const auto&) -> std::string {
      std::this_thread::sleep_for(std::chrono::milliseconds(600));
      tyndle::test::make_dirs(data + "/updates");
      tyndle::test::write_text(part, "");
      std::this_thread::sleep_for(std::chrono::seconds(60));
      return {};
    };
    f.apply = [](const std::string&, const std::function<void()>&) {};
    f.log = [](const std::string&) {};
    f.windows = [] { return std::make_unique<ClosedAtOnce>(); };
    f.end_process = [](int status) {
      std::this_thread::sleep_for(std::chrono::milliseconds(600));
      ::_exit(status);
    };
    f.end_on_worker = [](pthread_t worker, const std::string& path) { end_process_on_thread(worker, path); };
    run_update_flow("1.0", f);
    ::_exit(3);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // Whatever the worker was about to do has no time left after the process.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_FALSE(tyndle::test::exists(part));
}

namespace {

const std::int64_t kFailedAt = 1700000000;  // 2023-11-14T22:13:20 UTC

TEST(UpdateFlow, FailureRecordIsReadBackAndAnythingElseIsNone) {
  TempDir home;
  const std::string data = home / ".tyndle";
  EXPECT_EQ(last_failure(data), std::nullopt);
  // The reason is cut at its limit, never inside a character.
  const std::string reason = std::string(kFailureReasonLimit - 1, 'r') + "\xC3\xA9";
  record_failure(data, {"2.0", "https://h/t.tar.gz", kSha, 10}, reason, kFailedAt);
  const auto failure = last_failure(data);
  ASSERT_TRUE(failure.has_value());
  EXPECT_EQ(failure->sha256, kSha);
  EXPECT_EQ(failure->reason, std::string(kFailureReasonLimit - 1, 'r'));
  EXPECT_EQ(failure->at, kFailedAt);
  struct stat st {};
  ASSERT_EQ(::stat((data + "/failed_update.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  forget_failure(data);
  EXPECT_EQ(last_failure(data), std::nullopt);
  forget_failure(data);  // a missing record is fine

  for (const std::string text :
       {"[]", "{}", "null", R"({"sha256": "ab", "reason": "r"})", R"({"sha256": "ab", "reason": "r", "at": "1"})",
        R"({"sha256": "ab", "reason": "r", "at": 1.5})", R"({"sha256": 1, "reason": "r", "at": 1})",
        R"({"sha256": "ab", "reason": null, "at": 1})", R"({"sha256": "ab", "reason": "r", "at": 9223372036854775808})",
        R"({"sha256": "ab", "reason": "r", "at": 123456789012345678901234567890})", "{\"sha256\": \"ab\""}) {
    tyndle::test::write_text(data + "/failed_update.json", text);
    EXPECT_EQ(last_failure(data), std::nullopt) << text;
  }
  tyndle::test::write_text(data + "/failed_update.json", R"({"sha256": "ab", "reason": "r", "at": -5, "x": 1})");
  EXPECT_EQ(last_failure(data), (FailedUpdate{"ab", "r", -5}));
  // A link is not followed, even to a record that would be valid.
  tyndle::test::write_text(data + "/elsewhere.json", R"({"sha256": "ab", "reason": "r", "at": 1})");
  ::unlink((data + "/failed_update.json").c_str());
  tyndle::test::make_link(data + "/elsewhere.json", data + "/failed_update.json");
  EXPECT_EQ(last_failure(data), std::nullopt);
}

TEST(UpdateFlow, WhichFailuresHoldAnOfferBack) {
  const UpdateOffer offer{"2.0", "https://h/t.tar.gz", kSha, 10};
  std::string upper = kSha;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const struct {
    const char* name;
    std::optional<FailedUpdate> failure;
    std::string offered;  // the offer's digest
    std::int64_t now;
    bool held;
  } cases[] = {
      {"no record", std::nullopt, kSha, kFailedAt, false},
      {"the same artifact at once", FailedUpdate{kSha, "r", kFailedAt}, kSha, kFailedAt, true},
      {"the same artifact, its digest in capitals", FailedUpdate{kSha, "r", kFailedAt}, upper, kFailedAt + 60, true},
      {"the last second of the day", FailedUpdate{kSha, "r", kFailedAt}, kSha, kFailedAt + 86399, true},
      {"a day later", FailedUpdate{kSha, "r", kFailedAt}, kSha, kFailedAt + 86400, false},
      {"another artifact", FailedUpdate{kSha, "r", kFailedAt}, std::string(64, 'f'), kFailedAt + 60, false},
      {"an offer without a digest", FailedUpdate{"", "r", kFailedAt}, "", kFailedAt + 60, false},
      {"a record from the future", FailedUpdate{kSha, "r", kFailedAt}, kSha, kFailedAt - 1, false},
      {"a record from before 1970", FailedUpdate{kSha, "r", INT64_MIN}, kSha, kFailedAt, false},
  };
  for (const auto& c : cases) {
    UpdateOffer o = offer;
    o.sha256 = c.offered;
    EXPECT_EQ(held_back(c.failure, o, c.now), c.held) << c.name;
  }
}

// A flow whose artifact downloads and then fails (or not) as it is installed.
struct Installs {
  TempDir home;
  std::vector<std::string> lines;
  int downloads = 0;
  std::int64_t now = kFailedAt;
  std::function<void(const std::function<void()>& on_hand_off)> apply = [](const auto&) {
    throw tyndle::UpdateError("t.tar.gz does not contain a Tyndle/ directory (it holds Other/)");
  };
  std::function<void()> download = [] {};

  std::string data() const { return home / ".tyndle"; }
  std::vector<std::string> start(const UpdateOffer& offer) {
    lines.clear();
    UpdateFlow f;
    f.data_folder = data();
    f.cannot_update_reason = [] { return std::optional<std::string>(); };
    f.check = [&](const std::string&) { return std::optional<UpdateOffer>(offer); };
    f.download = [&](const UpdateOffer&, const auto&) {
      ++downloads;
      download();
      return data() + "/updates/t.tar.gz";
    };
    f.apply = [&](const std::string&, const std::function<void()>& on_hand_off) { apply(on_hand_off); };
    f.log = [&](const std::string& line) { lines.push_back(line); };
    f.windows = [] { return std::make_unique<Invisible>(); };
    f.end_process = [](int) {};
    f.now = [&] { return std::chrono::system_clock::time_point(std::chrono::seconds(now)); };
    run_update_flow("1.0", f);
    return lines;
  }
};

const std::string kHeldBack =
    "v2.0 is not installed again yet: its artifact (0123456789ab\xE2\x80\xA6) failed to install at "
    "2023-11-14T22:13:20 (UpdateError('t.tar.gz does not contain a Tyndle/ directory (it holds Other/)')). It is "
    "tried again once the channel publishes another artifact, or from 2023-11-15T22:13:20 on. Launching normally.";

// An artifact that downloads but fails to install is not downloaded again at
// every start: it is held back for a day, with a line that says why and
// until when; another artifact is tried at once, and a failed download is
// no reason to hold anything back.
TEST(UpdateFlow, AnArtifactThatFailedToInstallIsHeldBackForADay) {
  tyndle::test::ScopedTz tz("UTC0");
  const UpdateOffer offer{"2.0", "https://h/t.tar.gz", kSha, 10};
  Installs installs;
  EXPECT_EQ(installs.start(offer),
            (std::vector<std::string>{"update available: v1.0 -> v2.0",
                                      "update FAILED, launching installed version: UpdateError('t.tar.gz does not "
                                      "contain a Tyndle/ directory (it holds Other/)')"}));
  installs.now = kFailedAt + 3600;
  EXPECT_EQ(installs.start(offer), std::vector<std::string>{kHeldBack});
  EXPECT_EQ(installs.downloads, 1);

  UpdateOffer other = offer;
  other.sha256 = std::string(64, 'f');
  EXPECT_EQ(installs.start(other).front(), "update available: v1.0 -> v2.0");
  EXPECT_EQ(installs.downloads, 2);
  EXPECT_EQ(last_failure(installs.data())->sha256, other.sha256);

  // The first artifact again, a day after the second one failed: tried.
  installs.now = kFailedAt + 3600 + 86400;
  EXPECT_EQ(installs.start(offer).front(), "update available: v1.0 -> v2.0");
  EXPECT_EQ(installs.downloads, 3);

  // A download that fails holds nothing back; a hand-off that starts
  // forgets the failure.
  Installs again;
  again.download = [] { throw tyndle::UpdateError("SHA-256 mismatch"); };
  again.start(offer);
  EXPECT_EQ(last_failure(again.data()), std::nullopt);
  again.start(offer);
  EXPECT_EQ(again.downloads, 2);
  again.download = [] {};
  again.start(offer);
  ASSERT_TRUE(last_failure(again.data()).has_value());
  again.apply = [](const std::function<void()>& on_hand_off) { on_hand_off(); };
  again.now += 86400;
  again.start(offer);
  EXPECT_EQ(last_failure(again.data()), std::nullopt);
}

}  // namespace

namespace {

// An update that fails after its hand-off began (the new build was in place
// and the hand-off recorded, then the relaunch could not be started) puts
// the old build back and leaves no hand-off record: the next start never
// refuses the artifact as applied; it holds it back as failed, and installs
// it once that has passed. A real archive, swapped in and back by the real
// hand-off.
TEST(UpdateFlow, AnUpdateThatFailsAfterItsHandOffBeganLeavesNoRecord) {
  tyndle::test::ScopedTz tz("UTC0");
  TempDir dir;
  const std::string base = tyndle::test::real_path(dir.path());
  const std::string root = base + "/apps/Tyndle";
  for (const auto& [at, version] : {std::pair{root, "1.0"}, std::pair{base + "/staging/Tyndle", "2.0"}}) {
    tyndle::test::make_dirs(at);
    tyndle::test::write_text(at + "/VERSION", std::string(version) + "\n");
    tyndle::test::write_text(at + "/Tyndle", "#!/bin/sh\n");
  }
  const std::string artifact = base + "/t.tar.gz";
  ASSERT_EQ(run_process({"tar", "-czf", artifact, "-C", base + "/staging", "Tyndle"}).exit_code, 0);

  Installs installs;
  ApplyHost host = real_apply_host();
  host.executable = root + "/Tyndle";
  host.packaged = true;
  host.log = [](const std::string&) {};
  bool relaunch_fails = true;
  std::vector<std::string> relaunched;
  host.relaunch = [&](const std::vector<std::string>& argv) {
    if (relaunch_fails) throw OsError(EAGAIN, "cannot start " + argv.front());
    relaunched = argv;
  };
  std::string record_at_hand_off;
  installs.apply = [&](const std::function<void()>& on_hand_off) {
    hand_off_update(artifact, host, [&] {
      on_hand_off();
      record_at_hand_off = tyndle::test::read_text(installs.data() + "/last_update.json");
    });
  };
  const UpdateOffer offer{"2.0", "https://h/t.tar.gz", kSha, 10};
  EXPECT_EQ(installs.start(offer).back(), "update FAILED, launching installed version: OSError('cannot start " + root +
                                              "/Tyndle: [Errno 11] Resource temporarily unavailable')");
  EXPECT_EQ(record_at_hand_off, "{\"sha256\": \"" + kSha + "\", \"version\": \"2.0\", \"from\": \"1.0\"}");
  EXPECT_FALSE(tyndle::test::exists(installs.data() + "/last_update.json"));
  EXPECT_EQ(tyndle::test::read_text(root + "/VERSION"), "1.0\n");

  installs.now += 60;
  const auto held = installs.start(offer);
  ASSERT_EQ(held.size(), 1u);
  EXPECT_EQ(
      held[0].rfind("v2.0 is not installed again yet: its artifact (0123456789ab\xE2\x80\xA6) failed to install", 0),
      0u)
      << held[0];

  installs.now += 86400;
  relaunch_fails = false;
  EXPECT_EQ(installs.start(offer), std::vector<std::string>{"update available: v1.0 -> v2.0"});
  EXPECT_EQ(relaunched, std::vector<std::string>{root + "/Tyndle"});
  EXPECT_EQ(tyndle::test::read_text(root + "/VERSION"), "2.0\n");
  EXPECT_EQ(installs.downloads, 2);
}

}  // namespace

namespace {

// A write of either record that a kill cut short leaves a temporary file;
// the next write of that record removes it, once its process is gone.
TEST(UpdateFlow, TemporaryFilesOfKilledRecordWritesGo) {
  TempDir home;
  const std::string data = home / ".tyndle";
  tyndle::test::make_dirs(data);
  for (const char* name : {"last_update.json", "failed_update.json"}) {
    const std::string path = data + "/" + name;
    ASSERT_EQ(tyndle::test::in_child([&] { tyndle::test::write_text(temporary_name_for(path), "{\"sha"); }), 0);
  }
  const auto temporaries = [&] {
    auto names = tyndle::test::entry_names(data);
    std::erase_if(names, [](const std::string& n) { return n == "last_update.json" || n == "failed_update.json"; });
    return names;
  };
  ASSERT_EQ(temporaries().size(), 2u);
  const UpdateOffer offer{"2.0", "https://h/t.tar.gz", kSha, 10};
  record_applied(data, offer, "1.0");
  EXPECT_EQ(temporaries().size(), 1u);
  record_failure(data, offer, "why", kFailedAt);
  EXPECT_EQ(temporaries(), std::vector<std::string>{});
}

}  // namespace
