// The pre-launch update: once per launch, before the main window exists,
// decide whether this installation updates itself and, when the channel
// offers another build, run the update in front of the user: a small progress
// window, the download on the toolkit's background thread, the hand-off, and
// the record of it in last_update.json, written only as the hand-off starts
// (on Linux once the new build is in place), so that an update interrupted
// before that is offered and installed again at the next start.
//
// run_update_flow returns only when there is nothing to do (each case
// logged). Otherwise it takes over the event loop and ends the process with
// status 0 when the loop ends; a hand-off ends it earlier. A failure of the
// download or the hand-off shows the main window (created hidden beforehand),
// closes the progress window and the application runs on in the same loop.
// Closing the progress window during the download abandons the update: the
// loop ends, no partial download and no record stay behind (a worker still
// waiting for the server ends the process on its own thread, see
// end_on_worker).
//
// An artifact that was downloaded and verified but failed to install is
// remembered in failed_update.json (its digest, why, when): the same
// artifact is not downloaded again until a day has passed, while another
// one is tried at once; the start that holds it back says so in the log.
//
// Errors of cannot_update_reason other than UpdateError, and errors while a
// window is created or the loop started, reach the caller.
//
// Threads: the flow runs on the main thread; the worker on the toolkit's
// background thread, which alone touches the record once the loop runs.
#pragma once

#include <pthread.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "util/json.h"

#include "update/update_check.h"
#include "util/platform_kind.h"

namespace tyndle {

inline constexpr const char* LAST_UPDATE_NAME = "last_update.json";
inline constexpr const char* FAILED_UPDATE_NAME = "failed_update.json";

// How long an artifact that failed to install is held back.
inline constexpr std::chrono::seconds kFailedUpdateHold{86400};
// The longest reason a failure record keeps.
inline constexpr std::size_t kFailureReasonLimit = 2048;

// The progress window's page: setProgress(p) moves the bar to p percent.
extern const char* const PROGRESS_HTML;

// last_update.json: what was handed off last, from which version. A key
// missing from the file is null.
struct AppliedRecord {
  Json sha256;
  Json version;
  Json from;
};

// The record in `data_folder`; the empty record when the file is missing,
// unreadable, not JSON, or JSON other than an object, and when a link, a FIFO
// or another special file, or a file over 64 KiB, stands in its place (none
// is followed, waited on or read). Never throws.
AppliedRecord last_applied(const std::string& data_folder);
// Writes {"sha256": …, "version": …, "from": …}, creating the data folder
// (not its parents) when missing. Throws OsError when the folder or the file
// cannot be made, ValueError for a text that is not UTF-8; the old record
// stays then. The flow logs the error and goes on with the hand-off.
void record_applied(const std::string& data_folder, const UpdateOffer& offer, const std::string& from);
// Deletes the record; a missing file is fine and every error is swallowed.
void forget_applied(const std::string& data_folder) noexcept;

// failed_update.json: the artifact that failed to install last, why, and
// when (seconds since the epoch).
struct FailedUpdate {
  std::string sha256;
  std::string reason;
  std::int64_t at = 0;
  bool operator==(const FailedUpdate&) const = default;
};

// The failure record in `data_folder`; none when it is missing, cannot be
// read, or is not an object with a text "sha256", a text "reason" and an
// integer "at" (a link or special file in its place counts as missing; none
// is followed, waited on or read, nor a file over 64 KiB). Never throws.
std::optional<FailedUpdate> last_failure(const std::string& data_folder);
// Writes {"sha256": …, "reason": …, "at": …} for `offer`, the reason cut at
// kFailureReasonLimit bytes, creating the data folder (not its parents) when
// missing. Throws OsError when the folder or the file cannot be made,
// ValueError for a text that is not UTF-8.
void record_failure(const std::string& data_folder, const UpdateOffer& offer, const std::string& reason,
                    std::int64_t at);
// Deletes the failure record; a missing file is fine and every error is
// swallowed.
void forget_failure(const std::string& data_folder) noexcept;
// Whether `failure` holds back `offer` at `now` (seconds since the epoch):
// the same digest (letter case aside) that failed less than
// kFailedUpdateHold before. A record from the future holds nothing back.
bool held_back(const std::optional<FailedUpdate>& failure, const UpdateOffer& offer, std::int64_t now);

// done * 100 / total, truncated; 0 when total is 0.
int progress_percent(std::int64_t done, std::int64_t total);

// The partial download of `url` inside `data_folder`'s updates folder, or
// none when the URL gives no plain file name.
std::optional<std::string> partial_download_path(const std::string& data_folder, const std::string& url);

// Why this installation cannot replace itself, or none when it can.
// `executable` is the resolved path of the running program; `packaged` false
// means it runs from its build tree, which never updates itself. Throws
// nothing of its own: the macOS refusal comes back as the reason.
std::optional<std::string> cannot_update_reason_for(PlatformKind platform, const std::string& executable, bool packaged,
                                                    const std::function<bool(const std::string&)>& writable);

// The windows of an update as the flow drives them.
class UpdateWindows {
 public:
  virtual ~UpdateWindows() = default;
  // The progress window; `on_closed` runs on the main thread once it is gone.
  virtual void create_progress(std::function<void()> on_closed) = 0;
  // The main window from start-up's factory, created hidden.
  virtual void create_main_hidden() = 0;
  // The event loop with `worker` on a background thread; returns when it ends.
  virtual void run(std::function<void()> worker) = 0;
  // From any thread; the loop ends after its current dispatch.
  virtual void quit() = 0;
  // From the worker; waits for the page; never throws.
  virtual void report(int percent) noexcept = 0;
  // From the worker.
  virtual void show_main() = 0;
  virtual void close_progress() = 0;
};

// The collaborators of the flow; start-up's are real_update_flow's.
struct UpdateFlow {
  std::string data_folder;
  std::function<std::optional<std::string>()> cannot_update_reason;
  std::function<std::optional<UpdateOffer>(const std::string& version)> check;
  std::function<std::string(const UpdateOffer& offer,
                            const std::function<void(std::int64_t done, std::int64_t total)>& on_progress)>
      download;
  // Does not return once the hand-off has started. Runs `on_hand_off` as the
  // hand-off starts (update_apply's hand_off_update).
  std::function<void(const std::string& artifact, const std::function<void()>& on_hand_off)> apply;
  std::function<void(const std::string& line)> log;
  std::function<std::unique_ptr<UpdateWindows>()> windows;
  // Ends the process at once.
  std::function<void(int status)> end_process;
  // After an abandoned update whose worker has not stopped: ends the process
  // with status 0 on the worker's own thread once `part` is removed there,
  // so that the worker cannot create it afterwards; returns when that thread
  // cannot be reached. Empty: the partial file is removed from the main
  // thread before end_process.
  std::function<void(pthread_t worker, const std::string& part)> end_on_worker;
  // How long an abandoned update waits for its worker to stop on its own
  // before the process ends without it.
  std::chrono::milliseconds abandon_grace{2000};
  // The time that failure records are written with and held against.
  std::function<std::chrono::system_clock::time_point()> now = [] { return std::chrono::system_clock::now(); };
};

// The real end_on_worker: a signal whose handler, on `thread`, unlinks
// `part` and calls _exit(0). Returns after about a second when the thread
// did not take the signal.
void end_process_on_thread(pthread_t thread, const std::string& part);

void run_update_flow(const std::string& version, const UpdateFlow& flow);

}  // namespace tyndle
