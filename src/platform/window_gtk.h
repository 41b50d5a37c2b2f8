// The window toolkit: GTK 3 windows hosting a WebKitGTK 4.1 web view, the
// script bridge that offers a MethodTable to the page, and the event loop.
//
// Pages. A window shows either a local entry page (page_path) or inline HTML.
// The entry page's folder is served by the process's bundle server
// (bundle_server.h) and the window loads http://127.0.0.1:PORT/<page name>;
// a missing page still opens the window (the server answers 404). Inline HTML
// is loaded with the bundle server's origin as its base URI, so it is a page
// of the program's own origin too. One bundle folder per process: a second
// page window must use the same folder.
//
// Script bridge. A window with a bridge table offers every method of the
// table to the page as
//     window.tyndle.api.<method>(...args)  -> Promise
// plus window.tyndle.ready (true once calls work) and a "tyndleready" event on
// window (fired at DOMContentLoaded of each page). Each call runs on a thread
// of its own; its outcome comes back on the main thread as JSON: the method's
// value fulfils the Promise, an exception rejects it with an Error whose name
// is the error's kind and whose message is its message (a wrong number of
// arguments, a lone UTF-16 surrogate in a text, or JSON nested deeper than 256
// levels rejects with TypeError, TypeError and ValueError). A message over 16
// MiB, or a call past 256 running at once, is refused at once, and a new
// document ends the calls of the one it replaced. Only pages of the bundle
// server's origin get the bridge, in their top frame only; a bridged window
// refuses navigation of any of its frames to another origin (about:blank,
// about:srcdoc and blob URLs of its own origin aside) and keeps no page it
// left for going back, and no window opens new windows. script_bridge.h holds
// the bridge itself.
//
// Privacy. All web views share one ephemeral web context: no cookies, local
// storage or cache survive the process.
//
// Errors of the web engine and the bridge are logged through GLib (domain
// "Tyndle", WARNING), so a structured log writer sees them.
//
// Threads. toolkit_init, Window::create and run_event_loop belong to the main
// thread (create may also be called from another thread while the event loop
// runs: it then waits for the main thread to do it). Every other member of
// Window may be called from any thread; GTK work is handed to the main thread.
// Window objects live until the process ends; after the window is closed
// their members do nothing (current_url keeps the last URL), so a Window
// pointer held past the close is safe to use.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "util/method_table.h"

namespace tyndle {

// gtk_init_check on the calling thread, which becomes the main thread. False
// when there is no display. Needed only for windows and the event loop.
bool toolkit_init();

struct WindowOptions {
  std::string title;
  std::string page_path;  // a local entry page file (relative: to the working folder); empty: use html
  std::string html;       // inline HTML, used when page_path is empty
  const tyndle::MethodTable* bridge = nullptr;  // must outlive the window; none: no bridge
  int width = 980, height = 760, min_width = 720, min_height = 600;
  std::string background = "#1a1a1a";
  bool hidden = false;    // not shown by run_event_loop; show() reveals it
  bool decorated = true;  // false: no title bar or borders
};

class Window {
 public:
  // Creates the window (not yet shown unless the event loop runs and it is
  // not hidden); the first call runs toolkit_init. Throws std::logic_error
  // from another thread while no event loop runs, std::runtime_error when
  // there is no display, the web view cannot be made or the bundle folder
  // differs from the process's one.
  static Window* create(const WindowOptions& options);

  // Runs after each finished load of the top frame, on the main thread.
  // An exception from a handler is logged and does not stop the others.
  void on_loaded(std::function<void(Window&)> handler);

  // Runs once after the window is gone (closed by the user or the window
  // manager, or destroyed), on the main thread, after it has left windows().
  // Added to a window that is gone already, it runs at once (from the main
  // thread) or from the main loop. An exception from a handler is logged.
  void on_closed(std::function<void(Window&)> handler);

  // The URL the web view shows (the last one seen); none before any load.
  std::optional<std::string> current_url() const;

  // Shows the window and brings it to the front.
  void show();
  void hide();
  void destroy();
  // De-iconifies, shows and brings the window to the front.
  void restore();
  // Runs a script in the page; its exceptions are logged.
  void evaluate_js(const std::string& script);
  // Runs a script in the page, after the page's first load has finished, and
  // waits for it (at most 30 s). False when the script threw, the window is
  // gone or the time ran out; also false from another thread while no event
  // loop runs. From the main thread it spins the main context until done.
  bool evaluate_js_sync(const std::string& script);
  // False once the window is closed.
  bool is_open() const;

  struct State;

 private:
  friend struct State;
  explicit Window(State* state) : state_(state) {}
  State* state_;  // lives as long as the process
};

// The windows that are open, in creation order. Any thread.
std::vector<Window*> windows();

// Runs `work` on the main thread and waits for it; rethrows what it throws.
// From the main thread it runs at once. Throws std::logic_error when called
// from another thread while no event loop runs. Work handed over just before
// the loop ends still runs, right after it.
void run_on_main_thread(const std::function<void()>& work);

// True while run_event_loop runs. Any thread.
bool event_loop_running();

// Shows every window that is not hidden and runs the GTK main loop until the
// last window is closed or quit_event_loop is called; with no window it
// returns at once. `debug` turns on the web inspector (developer extras,
// reachable through the context menu); it is never opened by itself. `icon`
// becomes the default icon of every window. `worker`, when given, runs once
// on a background thread started after the loop runs; its exceptions are
// logged through GLib and do not end the loop, and the loop does not wait for
// it when it ends. Throws std::logic_error when called a second time or
// before toolkit_init.
void run_event_loop(bool debug, const std::optional<std::string>& icon, std::function<void()> worker = {});

// Ends run_event_loop after the current dispatch; the windows stay as they
// are. Any thread; does nothing while no loop runs.
void quit_event_loop();

}  // namespace tyndle
