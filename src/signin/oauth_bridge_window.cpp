// The bring-forward step on the real window toolkit. Kept apart so that a
// program without windows (tyndle-call) never loads the toolkit.
#include <vector>

#include "platform/window_gtk.h"
#include "signin/oauth_bridge.h"

namespace tyndle {

std::optional<FocusTarget> first_window_focus_target() {
  const std::vector<Window*> open = windows();
  if (open.empty()) return std::nullopt;
  Window* window = open.front();
  // GTK is touched on the main thread only; each step waits for its turn.
  auto on_main = [window](void (Window::*step)()) {
    return [window, step] { run_on_main_thread([&] { (window->*step)(); }); };
  };
  return FocusTarget{on_main(&Window::restore), on_main(&Window::show)};
}

}  // namespace tyndle
