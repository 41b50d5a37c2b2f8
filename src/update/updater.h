// Self-update as start-up calls it: the pre-launch update and the offline
// apply of a supplied update file. Lines go to the diagnostic log tagged
// "[updater] " (and are echoed to standard output).
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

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

// Why this installation cannot replace itself, or none; on Linux also a
// folder that an earlier update left beside it and that cannot be removed.
std::optional<std::string> cannot_update_reason();

// Installs a supplied update file: resolves the path, checks it, logs
// "applying update from <path>", starts the hand-off (running `on_hand_off`
// as it starts) and ends the process with status 0. Throws (UpdateError for
// its own refusals) and leaves the installation as it was when anything
// fails before the hand-off.
[[noreturn]] void apply(const std::string& artifact, const std::function<void()>& on_hand_off = {});

// For start-up, once it holds the single-instance lock. A launch whose
// program an update has swapped out while it started (it runs from a
// "halvek-update-…" or ".halvek-old-…" folder) starts the installed program
// in its place with the same arguments, keeping its process and its
// standard streams; when that cannot be started it ends with status 1.
// Otherwise, with `remove_leftovers`, an installation that can update itself
// removes what interrupted updates left beside it (each removal logged, and
// each that fails with its error).
void settle_installation(const std::vector<std::string>& args, bool remove_leftovers);

}  // namespace tyndle
