// The bring-forward step on the real window toolkit. Kept apart so that a
// program without windows (tyndle-call) never loads the toolkit.
#include <vector>

#include "platform/window_gtk.h"
#include "signin/oauth_bridge.h"

namespace tyndle::core {

std::optional<FocusTarget> first_window_focus_target() {
  const std::vector<platform::Window*> open = platform::windows();
  if (open.empty()) return std::nullopt;
  platform::Window* window = open.front();
  // GTK is touched on the main thread only; each step waits for its turn.
  auto on_main = [window](void (platform::Window::*step)()) {
    return [window, step] { platform::run_on_main_thread([&] { (window->*step)(); }); };
  };
  return FocusTarget{on_main(&platform::Window::restore), on_main(&platform::Window::show)};
}

}  // namespace tyndle::core
