// Self-update: the pre-launch check and the offline apply, as start-up calls
// them. Lines go to the diagnostic log tagged "[updater] ".
#pragma once

#include <functional>
#include <optional>
#include <string>

namespace tyndle::core {

inline constexpr const char* UPDATER_TAG = "[updater] ";

// What the updater gets to make the main window: called with hidden = true
// when an update takes over the event loop.
using MainWindowFactory = std::function<void*(bool hidden)>;

// Returns when there is nothing to install (each case logged); otherwise it
// takes over the event loop and ends the process.
void run_if_needed(const std::string& version, const MainWindowFactory& on_abort,
                   const std::optional<std::string>& icon = std::nullopt);

// Installs a supplied update file offline and ends the process with status
// 0; throws (UpdateError for its own refusals) before anything is replaced.
[[noreturn]] void apply(const std::string& artifact);

// ".tar.gz" here; ".dmg" on macOS, ".exe" on Windows.
const char* artifact_suffix();

}  // namespace tyndle::core
