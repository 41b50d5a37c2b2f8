// Self-update as start-up calls it: the pre-launch update and the offline
// apply of a supplied update file. Lines go to the diagnostic log tagged
// "[updater] " (and are echoed to standard output).
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "update/update_log.h"

namespace tyndle {

class Window;

// What the updater gets to make the main window: called once with hidden =
// true when an update takes over the event loop.
using MainWindowFactory = std::function<Window*(bool hidden)>;

// Returns when there is nothing to install (each case logged); otherwise it
// takes over the event loop and ends the process with status 0. Errors while
// its windows are made or the loop starts reach the caller.
void run_if_needed(const std::string& version, const MainWindowFactory& on_abort,
                   const std::optional<std::string>& icon = std::nullopt);

// Why this installation cannot replace itself, or none.
std::optional<std::string> cannot_update_reason();

// Installs a supplied update file: resolves the path, checks it, logs
// "applying update from <path>", starts the hand-off and ends the process
// with status 0. Throws (UpdateError for its own refusals) before anything of
// the installation is replaced.
[[noreturn]] void apply(const std::string& artifact);

}  // namespace tyndle
