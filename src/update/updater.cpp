/*
 * Connects start-up to the update machinery. cannot_update_reason reports the installation's own
 * obstacle first and, on Linux, a leftover folder that cannot be removed. run_if_needed fills an
 * UpdateFlow with the real check, download, apply, log, window and exit callbacks and hands it to
 * run_update_flow. apply validates a supplied file, hands it off and ends the process.
 * settle_installation either restarts the launch as the program that replaced it or sweeps away
 * what interrupted updates left.
 */
#include "update/updater.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/process.h"
#include "shell/diag_log.h"
#include "shell/logsafe.h"
#include "shell/paths.h"
#include "update/update_apply.h"
#include "update/update_download.h"
#include "update/update_flow.h"
#include "update/update_progress_window.h"
#include "update/update_swap.h"
#include "util/errors.h"
#include "util/process_info.h"

namespace tyndle {

namespace {

// The folder holding the executable: "/opt/halvek/halvek" gives "/opt/halvek".
std::string install_dir_of(const ApplyHost& host) { return host.executable.substr(0, host.executable.rfind('/')); }

// What keeps this installation from replacing itself, leftovers aside.
std::optional<std::string> installation_reason(const ApplyHost& host) {
  return cannot_update_reason_for(current_platform(), host.executable, host.packaged, host.writable);
}

std::optional<std::string> cannot_update_reason(const ApplyHost& host) {
  if (auto reason = installation_reason(host)) return reason;
  // Leftover folders are only looked for on Linux, and an installation obstacle already found wins
  // over them.
  if (current_platform() != PlatformKind::Linux) return std::nullopt;
  return leftover_reason(install_dir_of(host));
}

}  // namespace

std::optional<std::string> cannot_update_reason() { return cannot_update_reason(real_apply_host()); }

void run_if_needed(const std::string& version, const MainWindowFactory& on_abort,
                   const std::optional<std::string>& icon) {
  UpdateFlow flow;
  flow.data_folder = data_dir();
  flow.cannot_update_reason = [] { return cannot_update_reason(); };
  flow.check = [](const std::string& running) { return check(running); };
  flow.download = [](const UpdateOffer& offer, const DownloadProgress& on_progress) {
    return download(offer.url, offer.sha256, offer.size, on_progress);
  };
  flow.apply = [](const std::string& artifact, const std::function<void()>& on_hand_off) {
    apply(artifact, on_hand_off);
  };
  flow.log = [](const std::string& line) { tagged_log(UPDATER_TAG, line); };
  // Captures the factory and icon by reference, which holds because run_update_flow finishes
  // before this function returns.
  flow.windows = [&] { return toolkit_update_windows(on_abort, icon); };
  // _exit skips stdio's own flushing, so buffered output is flushed first.
  flow.end_process = [](int status) {
    std::fflush(stdout);
    std::fflush(stderr);
    ::_exit(status);
  };
  flow.end_on_worker = [](pthread_t worker, const std::string& part) { end_process_on_thread(worker, part); };
  run_update_flow(version, flow);
}

void apply(const std::string& artifact, const std::function<void()>& on_hand_off) {
  const ApplyHost host = real_apply_host();
  const std::string path = absolute_artifact_path(artifact);
  // Validation comes before any log or hand-off, so a rejected file leaves the installation
  // untouched.
  validate_artifact(path, host.platform);
  host.log("applying update from " + path);
  hand_off_update(path, host, on_hand_off);
  std::fflush(stdout);
  std::fflush(stderr);
  ::_exit(0);
}

void settle_installation(const std::vector<std::string>& args, bool remove_leftovers) {
  if (current_platform() != PlatformKind::Linux) return;
  const ApplyHost host = real_apply_host();
  if (const auto replacement = replacement_of(host.executable)) {
    host.log("this launch started from " + log_piece(host.executable) +
             ", which an update has replaced \xE2\x80\x94 starting " + log_piece(*replacement) + " in its place");
    std::vector<std::string> argv = args;
    // An empty argument list still needs a slot for the program path.
    if (argv.empty()) argv.emplace_back();
    argv[0] = *replacement;
    // Control comes back here only when the replacement could not be started, with errno holding
    // why.
    replace_process(argv);
    host.log("cannot start " + log_piece(*replacement) + ": " + std::strerror(errno) +
             " \xE2\x80\x94 ending this launch");
    std::fflush(stdout);
    std::fflush(stderr);
    ::_exit(1);
  }
  // Leftovers are swept only when asked for and when the installation itself could update.
  if (!remove_leftovers || installation_reason(host)) return;
  const std::string install_dir = install_dir_of(host);
  // Leftovers sit beside the installation folder, so the sweep runs in its parent: "/opt/halvek"
  // gives "/opt".
  const LeftoverSweep sweep = remove_swap_leftovers(install_dir.substr(0, install_dir.rfind('/')));
  for (const auto& folder : sweep.removed)
    host.log("removed " + log_piece(folder) + ", left beside the installation by an update that did not finish");
  for (const auto& stuck : sweep.stuck)
    host.log("cannot remove " + log_piece(stuck.folder) +
             ", left beside the installation by an update that did not finish: " + stuck.why);
}

}  // namespace tyndle
