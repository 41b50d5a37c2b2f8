/*
 * Wraps self-update for start-up. cannot_update_reason gathers the real platform, executable,
 * packaging state and a folder-writability probe, then defers to cannot_update_reason_for.
 * run_if_needed logs that reason when there is one. apply validates a supplied artifact, hands it
 * to hand_off_update, and then ends the process.
 */
#include "core/updater.h"

#include <unistd.h>

#include "core/diag_log.h"
#include "core/update_apply.h"
#include "core/update_flow.h"
#include "util/errors.h"
#include "util/process_info.h"

namespace tyndle::core {

std::optional<std::string> cannot_update_reason() {
  return cannot_update_reason_for(current_platform(), real_apply_host().executable, is_packaged_build(),
                                  [](const std::string& folder) { return ::access(folder.c_str(), W_OK) == 0; });
}

void run_if_needed(const std::string& version, const MainWindowFactory&, const std::optional<std::string>&) {
  if (const auto reason = cannot_update_reason())
    tagged_log(UPDATER_TAG, "self-update unavailable (" + *reason + ") \xE2\x80\x94 launching normally");
  (void)version;
}

void apply(const std::string& artifact) {
  const ApplyHost host = real_apply_host();
  const std::string path = absolute_artifact_path(artifact);
  validate_artifact(path, host.platform);
  host.log("applying update from " + path);
  hand_off_update(path, host);
  // _exit skips stdio flushing and atexit handlers, so buffered log output would be lost without
  // these two calls.
  std::fflush(stdout);
  std::fflush(stderr);
  ::_exit(0);
}

}  // namespace tyndle::core
