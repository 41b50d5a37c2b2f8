#include "update/update_flow.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <thread>

#include "shell/logsafe.h"
#include "update/update_apply.h"
#include "update/update_download.h"
#include "util/atomic_file.h"
#include "util/basics.h"
#include "util/data_file.h"
#include "util/errors.h"
#include "util/json.h"
#include "util/json_text.h"
#include "util/utf8.h"

namespace tyndle {

const char* const PROGRESS_HTML =
    "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><style>"
    "html,body{margin:0;height:100%;background:#1a1a1a;color:#eee;"
    "font:14px -apple-system,\"Segoe UI\",system-ui,sans-serif}"
    "body{display:flex;flex-direction:column;align-items:center;justify-content:center;gap:14px}"
    "#bar{width:280px;height:6px;background:#333;border-radius:3px;overflow:hidden}"
    "#fill{height:100%;width:0;background:#4ade80;transition:width 0.2s}"
    "#pct{opacity:0.6}"
    "</style></head><body>"
    "<div>Updating Halvek Desktop\xE2\x80\xA6</div>"
    "<div id=\"bar\"><div id=\"fill\"></div></div>"
    "<div id=\"pct\">starting</div>"
    "<script>function setProgress(p){document.getElementById('fill').style.width=p+'%';"
    "document.getElementById('pct').textContent=p+'%';}</script>"
    "</body></html>";

namespace {

// A record is three short values; a larger file is no record of ours.
constexpr size_t kRecordLimit = 65536;

std::string record_path(const std::string& data_folder) { return data_folder + "/" + LAST_UPDATE_NAME; }
std::string failure_path(const std::string& data_folder) { return data_folder + "/" + FAILED_UPDATE_NAME; }

std::int64_t seconds_of(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

// Local time as the log's own time stamps show it.
std::string local_time_text(std::int64_t seconds) {
  const std::time_t t = static_cast<std::time_t>(seconds);
  std::tm local{};
  char text[32];
  if (::localtime_r(&t, &local) == nullptr || std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &local) == 0)
    return std::to_string(seconds) + " seconds after 1970";
  return text;
}

void make_data_folder(const std::string& data_folder) {
  if (::mkdir(data_folder.c_str(), 0777) != 0 && errno != EEXIST)
    throw OsError(errno, "cannot create the data folder", data_folder);
}

// The first `n` characters of a UTF-8 text.
std::string first_chars(const std::string& text, size_t n) {
  size_t i = 0;
  for (size_t seen = 0; i < text.size() && seen < n; ++seen) {
    ++i;
    while (i < text.size() && utf8_continuation(text[i])) ++i;
  }
  return text.substr(0, i);
}

// The record file's text: none unless it is a regular file of at most
// kRecordLimit bytes. A link is not followed, and a FIFO or a device never
// blocks the launch.
std::optional<std::string> read_record(const std::string& path) {
  DataFileText file = read_data_file(path, kRecordLimit);
  if (file.status != DataFileStatus::Ok) return std::nullopt;
  return std::move(file.text);
}

// Where the update stands; each move is one compare-and-swap, so that the
// window's close and the worker's outcome never both act.
enum class Phase { Downloading, Installing, Failed, Abandoned };

struct Run {
  std::atomic<Phase> phase{Phase::Downloading};
  std::mutex mutex;
  std::condition_variable cv;
  bool worker_started = false;
  bool worker_done = false;
  pthread_t worker{};

  void start() {
    std::lock_guard lock(mutex);
    worker = ::pthread_self();
    worker_started = true;
  }

  bool move(Phase from, Phase to) { return phase.compare_exchange_strong(from, to); }
  void finish() {
    std::lock_guard lock(mutex);
    worker_done = true;
    cv.notify_all();
  }
  void wait_for_worker(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex);
    cv.wait_for(lock, limit, [this] { return worker_done; });
  }
};

struct Abandoned {};

void log_quietly(const UpdateFlow& flow, const std::string& line) noexcept {
  try {
    flow.log(line);
  } catch (...) {
    // The log is where this would be said: a line that cannot be written
    // (the updater's writer never throws; a memory shortage can) is lost.
  }
}

// Runs one step of a path that must go on whatever the step does; a step
// that throws leaves the line "<what>: <error>".
template <class Step>
void step_quietly(const UpdateFlow& flow, std::string_view what, Step step) noexcept {
  std::string why = "unknown error";
  try {
    step();
    return;
  } catch (const std::exception& e) {
    try {
      why = error_repr(e);
    } catch (...) {
      // Out of memory for the error's text: the line says less.
    }
  } catch (...) {
    // Not one of ours: the line says "unknown error".
  }
  try {
    log_quietly(flow, std::string(what) + ": " + why);
  } catch (...) {
    // Out of memory for the line itself: see log_quietly.
  }
}

// The failure path: the main window before the progress window goes, so that
// there is a window at every moment, whatever the log does.
// `installing`: the verified artifact whose installation failed, remembered
// so that the next starts do not download it again.
void fail(const UpdateFlow& flow, UpdateWindows& windows, const std::string& why,
          const UpdateOffer* installing) noexcept {
  log_quietly(flow, "update FAILED, launching installed version: " + why);
  forget_applied(flow.data_folder);
  if (installing)
    step_quietly(flow, "cannot remember the failed update in failed_update.json",
                 [&] { record_failure(flow.data_folder, *installing, why, seconds_of(flow.now())); });
  step_quietly(flow, "cannot show the main window", [&] { windows.show_main(); });
  step_quietly(flow, "cannot close the progress window", [&] { windows.close_progress(); });
}

// The worker's failure, unless the window's close came first. A download
// that fails is tried again at the next start; an artifact that failed to
// install is held back.
void failed(const UpdateFlow& flow, UpdateWindows& windows, Run& run, const UpdateOffer& offer,
            const std::string& why) noexcept {
  if (run.move(Phase::Downloading, Phase::Failed))
    fail(flow, windows, why, nullptr);
  else if (run.move(Phase::Installing, Phase::Failed))
    fail(flow, windows, why, &offer);
}

void work(const std::string& version, const UpdateOffer& offer, const UpdateFlow& flow, UpdateWindows& windows,
          Run& run) {
  try {
    const std::string artifact = flow.download(offer, [&](std::int64_t done, std::int64_t total) {
      if (run.phase.load() != Phase::Downloading) throw Abandoned{};
      windows.report(progress_percent(done, total));
    });
    if (!run.move(Phase::Downloading, Phase::Installing)) return;
    // Without the record, a build that does not hold the version its
    // manifest claims would be installed again at every start.
    flow.apply(artifact, [&] {
      step_quietly(flow, "cannot record the update in last_update.json",
                   [&] { record_applied(flow.data_folder, offer, version); });
      forget_failure(flow.data_folder);
    });
  } catch (const Abandoned&) {
    // The progress window was closed: that path has logged it and ends the
    // process.
  } catch (const std::exception& e) {
    failed(flow, windows, run, offer, error_repr(e));
  } catch (...) {
    failed(flow, windows, run, offer, "unknown error");
  }
}

// Steps 1 to 5: answers the offer to install, or none after logging why not.
std::optional<UpdateOffer> offer_to_install(const std::string& version, const UpdateFlow& flow) {
  if (last_applied(flow.data_folder).version == Json(version)) forget_applied(flow.data_folder);
  if (const auto reason = flow.cannot_update_reason()) {
    flow.log("self-update unavailable (" + *reason + ") \xE2\x80\x94 launching normally");
    return std::nullopt;
  }
  std::optional<UpdateOffer> offer;
  try {
    offer = flow.check(version);
  } catch (const std::exception& e) {
    flow.log("update check failed, launching installed version: " + error_repr(e));
    return std::nullopt;
  }
  if (!offer) {
    flow.log("v" + version + " is current");
    return std::nullopt;
  }
  const AppliedRecord record = last_applied(flow.data_folder);
  if (!offer->sha256.empty() && record.sha256 == Json(offer->sha256) && record.from == Json(version)) {
    flow.log("REFUSING to re-apply " + first_chars(offer->sha256, 12) +
             "\xE2\x80\xA6 \xE2\x80\x94 already applied, yet this build is still v" + version +
             " while the manifest claims v" + offer->version +
             ". The published artifact does not contain the version the manifest advertises; re-publish it. "
             "Launching normally.");
    return std::nullopt;
  }
  const auto failure = last_failure(flow.data_folder);
  if (held_back(failure, *offer, seconds_of(flow.now()))) {
    flow.log("v" + offer->version + " is not installed again yet: its artifact (" + first_chars(offer->sha256, 12) +
             "\xE2\x80\xA6) failed to install at " + local_time_text(failure->at) + " (" + log_piece(failure->reason) +
             "). It is tried again once the channel publishes another artifact, or from " +
             local_time_text(failure->at + kFailedUpdateHold.count()) + " on. Launching normally.");
    return std::nullopt;
  }
  return offer;
}

// The partial download that the worker's signal handler removes; written
// before the signal is sent, so that the handler only reads it.
char g_doomed_part[PATH_MAX];

// A real-time signal, which no terminal, toolkit or the C library sends on
// its own; a step above the lowest, which other code in the process is the
// likeliest to claim.
int end_on_worker_signal() { return SIGRTMIN + 2; }

// How long end_process_on_thread waits for the worker's thread to end the
// process: its handler does that as soon as the thread takes the signal.
constexpr auto kEndOnWorkerWait = std::chrono::seconds(1);

// Where ending the process returns (tests), how long the flow still waits for
// its worker before it leaves: longer than any test's download, short
// enough that a stuck worker fails the test instead of hanging it.
constexpr auto kReturningEndWorkerWait = std::chrono::seconds(120);

extern "C" void end_on_this_thread(int) {
  if (g_doomed_part[0] != '\0') (void)::unlink(g_doomed_part);
  ::_exit(0);
}

}  // namespace

void end_process_on_thread(pthread_t thread, const std::string& part) {
  if (part.size() >= sizeof g_doomed_part) return;
  std::fflush(stdout);
  std::fflush(stderr);
  std::memcpy(g_doomed_part, part.c_str(), part.size() + 1);
  struct sigaction action = {};
  action.sa_handler = end_on_this_thread;
  sigfillset(&action.sa_mask);
  const int signal = end_on_worker_signal();
  if (::sigaction(signal, &action, nullptr) != 0 || ::pthread_kill(thread, signal) != 0) return;
  // The process normally ends within this wait; a thread stuck where no
  // signal reaches it leaves the caller to end the process itself.
  std::this_thread::sleep_for(kEndOnWorkerWait);
}

AppliedRecord last_applied(const std::string& data_folder) {
  AppliedRecord record;
  const auto text = read_record(record_path(data_folder));
  if (!text || text->rfind("\xEF\xBB\xBF", 0) == 0) return record;
  Json json;
  try {
    // Depth-limited: a deeply nested file must not take the stack at every launch.
    json = parse_json_limited(*text);
  } catch (const std::exception&) {
    return record;
  }
  if (!json.is_object()) return record;
  const auto field = [&](const char* key) { return json.contains(key) ? json.at(key) : Json(); };
  record.sha256 = field("sha256");
  record.version = field("version");
  record.from = field("from");
  return record;
}

void record_applied(const std::string& data_folder, const UpdateOffer& offer, const std::string& from) {
  make_data_folder(data_folder);
  Json record = Json::object();
  record["sha256"] = offer.sha256;
  record["version"] = offer.version;
  record["from"] = from;
  write_file_atomic(record_path(data_folder), json_text(record));
  // What a write killed at an earlier start left beside it.
  remove_stale_temporary_files(record_path(data_folder));
}

void forget_applied(const std::string& data_folder) noexcept { (void)::unlink(record_path(data_folder).c_str()); }

std::optional<FailedUpdate> last_failure(const std::string& data_folder) {
  const auto text = read_record(failure_path(data_folder));
  if (!text) return std::nullopt;
  Json json;
  try {
    json = parse_json_limited(*text);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  if (!json.is_object()) return std::nullopt;
  const auto sha256 = json.find("sha256"), reason = json.find("reason"), at = json.find("at");
  if (sha256 == json.end() || !sha256->is_string() || reason == json.end() || !reason->is_string() ||
      at == json.end() || !at->is_number_integer())
    return std::nullopt;
  // An integer past 64 bits is kept as its digits, not as a number.
  if (at->is_number_unsigned() && at->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
  return FailedUpdate{sha256->get<std::string>(), reason->get<std::string>(), at->get<std::int64_t>()};
}

void record_failure(const std::string& data_folder, const UpdateOffer& offer, const std::string& reason,
                    std::int64_t at) {
  make_data_folder(data_folder);
  Json record = Json::object();
  record["sha256"] = offer.sha256;
  record["reason"] = reason.substr(0, utf8_cut(reason, kFailureReasonLimit));
  record["at"] = at;
  write_file_atomic(failure_path(data_folder), json_text(record), AtomicWriteOptions{0600});
  remove_stale_temporary_files(failure_path(data_folder));
}

void forget_failure(const std::string& data_folder) noexcept { (void)::unlink(failure_path(data_folder).c_str()); }

bool held_back(const std::optional<FailedUpdate>& failure, const UpdateOffer& offer, std::int64_t now) {
  if (!failure || offer.sha256.empty() || !ascii_caseless_equal(failure->sha256, offer.sha256)) return false;
  return failure->at <= now && failure->at > now - kFailedUpdateHold.count();
}

int progress_percent(std::int64_t done, std::int64_t total) {
  if (total == 0) return 0;
  return static_cast<int>(done * 100 / total);
}

std::optional<std::string> partial_download_path(const std::string& data_folder, const std::string& url) {
  const std::string name = artifact_name(url);
  if (name.empty() || name == "." || name == "..") return std::nullopt;
  for (const char c : name)
    if (c == '/' || c == '\\' || static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return std::nullopt;
  return data_folder + "/updates/" + name + ".part";
}

std::optional<std::string> cannot_update_reason_for(PlatformKind platform, const std::string& executable, bool packaged,
                                                    const std::function<bool(const std::string&)>& writable) {
  if (executable.empty() || executable.front() != '/') return "the program's own path is unknown";
  std::string root;
  if (platform == PlatformKind::MacOS) {
    const auto bundle = mac_app_bundle(executable);
    if (!bundle)
      return "Not running from a .app bundle \xE2\x80\x94 a source run cannot self-update. Build and install a "
             "packaged "
             "app first.";
    root = *bundle;
  } else {
    if (!packaged)
      return "running from the build tree \xE2\x80\x94 a build-tree run cannot self-update. Install it with cmake "
             "--install first.";
    root = executable.substr(0, executable.rfind('/'));
  }
  if (has_control_character(root))
    return "the installation's path holds a line break or another control character \xE2\x80\x94 move Halvek Desktop "
           "to a folder without one to enable updates";
  const std::string holder = root.substr(0, root.rfind('/'));
  if (writable(holder.empty() ? "/" : holder)) return std::nullopt;
  if (root.rfind("/Volumes/", 0) == 0)
    return "running from the disk image at " + holder +
           " \xE2\x80\x94 drag Halvek Desktop into Applications to enable updates";
  return holder + " is not writable";
}

void run_update_flow(const std::string& version, const UpdateFlow& flow) {
  const auto offer = offer_to_install(version, flow);
  if (!offer) return;
  flow.log("update available: v" + version + " -> v" + offer->version);

  auto windows = flow.windows();
  auto run = std::make_shared<Run>();
  windows->create_progress([run, &flow, w = windows.get()] {
    if (!run->move(Phase::Downloading, Phase::Abandoned)) return;
    log_quietly(flow, "update abandoned: the progress window was closed");
    w->quit();
  });
  windows->create_main_hidden();
  windows->run([&, run] {
    run->start();
    work(version, *offer, flow, *windows, *run);
    run->finish();
  });
  if (run->phase.load() == Phase::Abandoned) {
    // The worker stops at its next chunk and its download removes the
    // partial file. One that still waits for the server could create the
    // partial file at any moment until the process is gone, so the process
    // ends on the worker's own thread, which removes the file first.
    run->wait_for_worker(flow.abandon_grace);
    const auto part = partial_download_path(flow.data_folder, offer->url);
    if (part && flow.end_on_worker) {
      // Held so that the worker's thread cannot end meanwhile.
      std::lock_guard lock(run->mutex);
      if (run->worker_started && !run->worker_done) flow.end_on_worker(run->worker, *part);
    }
    if (part) (void)::unlink(part->c_str());
  }
  flow.end_process(0);
  // Reached only where ending the process returns (tests): the worker uses
  // what this frame holds.
  run->wait_for_worker(kReturningEndWorkerWait);
}

}  // namespace tyndle
