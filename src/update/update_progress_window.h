// The update's windows on the real toolkit: the frameless progress window
// (420 x 180, "Updating Halvek Desktop", PROGRESS_HTML) and the main window
// that start-up's factory makes hidden.
//
// Threads: made and run on the main thread; report, show_main and
// close_progress may come from the worker.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "update/update_flow.h"
#include "update/updater.h"

namespace tyndle {

inline constexpr const char* PROGRESS_TITLE = "Updating Halvek Desktop";
inline constexpr int PROGRESS_WIDTH = 420;
inline constexpr int PROGRESS_HEIGHT = 180;

std::unique_ptr<UpdateWindows> toolkit_update_windows(MainWindowFactory on_abort, std::optional<std::string> icon);

}  // namespace tyndle
