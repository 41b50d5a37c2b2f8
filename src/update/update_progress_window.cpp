#include "update/update_progress_window.h"

#include <stdexcept>

#include "platform/window_gtk.h"

namespace tyndle {

namespace {

class ToolkitUpdateWindows : public UpdateWindows {
 public:
  ToolkitUpdateWindows(MainWindowFactory on_abort, std::optional<std::string> icon)
      : on_abort_(std::move(on_abort)), icon_(std::move(icon)) {}

  void create_progress(std::function<void()> on_closed) override {
    WindowOptions options;
    options.title = PROGRESS_TITLE;
    options.html = PROGRESS_HTML;
    options.width = options.min_width = PROGRESS_WIDTH;
    options.height = options.min_height = PROGRESS_HEIGHT;
    options.background = "#1a1a1a";
    options.decorated = false;
    progress_ = Window::create(options);
    progress_->on_closed([on_closed = std::move(on_closed)](Window&) { on_closed(); });
  }

  void create_main_hidden() override {
    main_ = on_abort_(true);
    if (main_ == nullptr) throw std::logic_error("the main-window factory gave no window");
  }

  void run(std::function<void()> worker) override { run_event_loop(false, icon_, std::move(worker)); }

  void quit() override { quit_event_loop(); }

  void report(int percent) noexcept override {
    try {
      (void)progress_->evaluate_js_sync("setProgress(" + std::to_string(percent) + ")");
    } catch (...) {
      // A script that fails is logged by the window itself; only the text of
      // the call can throw here (out of memory). The bar then stays where it
      // is until the next report, and a line per chunk would flood the log.
    }
  }

  void show_main() override { main_->show(); }
  void close_progress() override { progress_->destroy(); }

 private:
  MainWindowFactory on_abort_;
  std::optional<std::string> icon_;
  Window* progress_ = nullptr;
  Window* main_ = nullptr;
};

}  // namespace

std::unique_ptr<UpdateWindows> toolkit_update_windows(MainWindowFactory on_abort, std::optional<std::string> icon) {
  return std::make_unique<ToolkitUpdateWindows>(std::move(on_abort), std::move(icon));
}

}  // namespace tyndle
