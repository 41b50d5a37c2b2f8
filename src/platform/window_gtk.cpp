#include "platform/window_gtk.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "platform/bundle_server.h"
#include "platform/script_bridge.h"
#include "util/event.h"

namespace tyndle {

namespace {

using tyndle::MethodTable;

// How long evaluate_js_sync waits for the page and its script.
constexpr auto kScriptWait = std::chrono::seconds(30);

void log_warning(const std::string& message) { log_toolkit_warning(message); }

// ---- process-wide state ----

// Written once by toolkit_init on the main thread.
std::atomic<bool> g_initialized{false};
bool g_init_result = false;
std::thread::id g_main_thread;

struct Loop {
  std::atomic<bool> started{false};
  // Set and cleared under `mutex`, so that work handed to the main thread
  // while it is set is sure to run (see run_event_loop).
  std::atomic<bool> running{false};
  std::mutex mutex;
  bool debug = false;  // main thread only
};
Loop g_loop;

// Work handed to the main thread, run from the main loop in order.
struct MainQueue {
  std::mutex mutex;
  std::vector<std::function<void()>> tasks;
  bool scheduled = false;
};
MainQueue g_queue;

bool on_main_thread() { return g_initialized.load() && std::this_thread::get_id() == g_main_thread; }

void run_guarded(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    log_warning(std::string("main-thread task failed: ") + e.what());
  } catch (...) {
    log_warning("main-thread task failed");
  }
}

// Runs every task handed over so far; main thread.
void drain_main_queue() {
  std::vector<std::function<void()>> tasks;
  {
    std::lock_guard lock(g_queue.mutex);
    tasks.swap(g_queue.tasks);
    g_queue.scheduled = false;
  }
  for (auto& task : tasks) run_guarded(task);
}

// Runs fn on the main thread: at once when called there, else from the main
// loop. (g_main_context_invoke would run it on the calling thread whenever
// the loop is not running, which GTK does not allow.)
void run_on_main(std::function<void()> fn) {
  if (on_main_thread()) {
    run_guarded(fn);
    return;
  }
  std::lock_guard lock(g_queue.mutex);
  g_queue.tasks.push_back(std::move(fn));
  if (g_queue.scheduled) return;
  g_queue.scheduled = true;
  g_idle_add(
      [](gpointer) -> gboolean {
        drain_main_queue();
        return G_SOURCE_REMOVE;
      },
      nullptr);
}

// Hands fn to the main thread while the loop runs; false (and fn dropped)
// when it does not. Off the main thread only.
bool post_while_running(std::function<void()> fn) {
  std::lock_guard lock(g_loop.mutex);
  if (!g_loop.running.load()) return false;
  run_on_main(std::move(fn));
  return true;
}

struct ContextDeleter {
  void operator()(WebKitWebContext* c) const { g_object_unref(c); }
};

WebKitWebContext* web_context() {
  static std::unique_ptr<WebKitWebContext, ContextDeleter> context(webkit_web_context_new_ephemeral());
  return context.get();
}

}  // namespace

struct Window::State {
  Window* self = nullptr;
  GtkWidget* window = nullptr;  // null once destroyed; main thread
  WebKitWebView* view = nullptr;
  ScriptBridge bridge;
  bool hidden = false;
  bool loaded = false;                            // the first load has finished; main thread
  std::vector<std::function<void()>> after_load;  // run when it has, or when the window goes; main thread

  std::mutex mutex;  // guards the members below
  bool open = true;
  std::vector<std::function<void(Window&)>> loaded_handlers;
  std::vector<std::function<void(Window&)>> closed_handlers;
  std::optional<std::string> url;

  static Window* make_window(State* st) { return new Window(st); }

  void set_url(const char* uri) {
    std::lock_guard lock(mutex);
    if (uri != nullptr && *uri != '\0') url = uri;
  }

  void run_after_load() {
    std::vector<std::function<void()>> pending;
    pending.swap(after_load);
    for (auto& fn : pending) run_guarded(fn);
  }
};

namespace {

// The open windows in creation order, for any thread.
std::mutex g_windows_mutex;
std::vector<Window::State*> g_windows;
std::string g_bundle_dir;  // the folder the bundle server serves, once a page window set it; main thread

bool no_window_open() {
  std::lock_guard lock(g_windows_mutex);
  return g_windows.empty();
}

void run_handlers(Window::State* st, const std::vector<std::function<void(Window&)>>& handlers, const char* what) {
  for (auto& h : handlers) {
    try {
      h(*st->self);
    } catch (const std::exception& e) {
      log_warning(std::string(what) + " handler failed: " + e.what());
    } catch (...) {
      log_warning(std::string(what) + " handler failed");
    }
  }
}

void on_destroy(GtkWidget*, gpointer data) {
  auto* st = static_cast<Window::State*>(data);
  st->window = nullptr;
  st->view = nullptr;
  st->bridge.view = nullptr;
  st->bridge.documents.view_gone();  // its calls' waits end, their answers go nowhere
  {
    std::lock_guard lock(g_windows_mutex);
    std::erase(g_windows, st);
  }
  std::vector<std::function<void(Window&)>> closed;
  {
    std::lock_guard lock(st->mutex);
    st->open = false;
    closed.swap(st->closed_handlers);
  }
  st->run_after_load();  // waiting scripts learn that the window is gone
  run_handlers(st, closed, "closed");
  if (no_window_open() && g_loop.running.load()) gtk_main_quit();
}

void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  auto* st = static_cast<Window::State*>(data);
  st->set_url(webkit_web_view_get_uri(view));
  if (event == WEBKIT_LOAD_STARTED) st->bridge.documents.load_started();
  if (event == WEBKIT_LOAD_COMMITTED) st->bridge.documents.load_committed();
  if (event != WEBKIT_LOAD_FINISHED) return;
  st->loaded = true;
  std::vector<std::function<void(Window&)>> handlers;
  {
    std::lock_guard lock(st->mutex);
    handlers = st->loaded_handlers;
  }
  run_handlers(st, handlers, "loaded");
  st->run_after_load();
}

void on_uri_changed(WebKitWebView* view, GParamSpec*, gpointer data) {
  static_cast<Window::State*>(data)->set_url(webkit_web_view_get_uri(view));
}

gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar* uri, GError* error, gpointer) {
  const bool expected =
      g_error_matches(error, WEBKIT_POLICY_ERROR, WEBKIT_POLICY_ERROR_FRAME_LOAD_INTERRUPTED_BY_POLICY_CHANGE) ||
      g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED);
  if (!expected) log_warning(std::string("page load failed: ") + (uri ? uri : "?") + ": " + error->message);
  return FALSE;  // the engine shows its error page
}

void on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer data) {
  static_cast<Window::State*>(data)->bridge.documents.view_gone();
  const char* why = reason == WEBKIT_WEB_PROCESS_CRASHED                 ? "crashed"
                    : reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "exceeded its memory limit"
                                                                         : "was terminated";
  const char* uri = webkit_web_view_get_uri(view);
  log_warning(std::string("web process ") + why + " while showing " + (uri ? uri : "nothing"));
}

const char* request_uri(WebKitPolicyDecision* decision) {
  auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
  return webkit_uri_request_get_uri(
      webkit_navigation_action_get_request(webkit_navigation_policy_decision_get_navigation_action(nav)));
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer data) {
  auto* st = static_cast<Window::State*>(data);
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    const char* uri = request_uri(decision);
    log_warning(std::string("new window refused: ") + (uri ? uri : "?"));
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION || st->bridge.table == nullptr) return FALSE;
  const char* uri = request_uri(decision);
  // about:blank and about:srcdoc hold no content of another site, and a blob
  // URL of our origin holds what our own page made.
  const std::string target = uri ? uri : "";
  if (is_own_origin(uri) || target == "about:blank" || target == "about:srcdoc" ||
      (target.rfind("blob:", 0) == 0 && is_own_origin(target.c_str() + 5)))
    return FALSE;
  log_warning(std::string("navigation refused: ") + (uri ? uri : "?"));
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

// One evaluate_js_sync: finished once, by the engine's answer or by the
// window going away; shared with the waiting thread, which may give up first.
struct ScriptJob {
  std::string script;
  Event done;
  std::atomic<bool> ok{false};
  void finish(bool result) {
    ok.store(result);
    done.set();
  }
};

void evaluate_done(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<std::shared_ptr<ScriptJob>> job(static_cast<std::shared_ptr<ScriptJob>*>(data));
  g_autoptr(GError) error = nullptr;
  // The script's value is not used; only whether it threw.
  g_autoptr(JSCValue) value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
  (void)value;
  if (error != nullptr) log_warning(std::string("script failed: ") + error->message);
  if (job && *job) (*job)->finish(error == nullptr);
}

// Starts a script in the page at once; main thread. `job` may be null.
void evaluate_now(Window::State* st, const std::string& script, std::shared_ptr<ScriptJob> job) {
  if (st->view == nullptr) {
    if (job) job->finish(false);
    return;
  }
  webkit_web_view_evaluate_javascript(st->view, script.c_str(), -1, nullptr, nullptr, nullptr, evaluate_done,
                                      new std::shared_ptr<ScriptJob>(std::move(job)));
}

// Starts the job's script once the page's first load has finished; main thread.
void evaluate_after_load(Window::State* st, const std::shared_ptr<ScriptJob>& job) {
  if (st->window == nullptr) {
    job->finish(false);
    return;
  }
  if (st->loaded) {
    evaluate_now(st, job->script, job);
    return;
  }
  st->after_load.push_back([st, job] { evaluate_now(st, job->script, job); });
}

// Runs the main context until the job is done or the time runs out; main thread.
bool spin_until_done(const std::shared_ptr<ScriptJob>& job) {
  const auto deadline = std::chrono::steady_clock::now() + kScriptWait;
  // Wakes the blocking iteration now and then, so the deadline is seen.
  const guint ticker = g_timeout_add(
      50, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
  while (!job->done.is_set() && std::chrono::steady_clock::now() < deadline) g_main_context_iteration(nullptr, TRUE);
  g_source_remove(ticker);
  return job->done.is_set() && job->ok.load();
}

void apply_background(GtkWidget* window, WebKitWebView* view, const std::string& background) {
  GdkRGBA rgba;
  if (!gdk_rgba_parse(&rgba, background.c_str())) {
    log_warning("not a colour: " + background);
    return;
  }
  webkit_web_view_set_background_color(view, &rgba);
  // Re-spelled by GDK, so nothing of the caller's text reaches the CSS.
  g_autofree gchar* spelled = gdk_rgba_to_string(&rgba);
  const std::string css = std::string("window { background-color: ") + spelled + "; }";
  g_autoptr(GtkCssProvider) provider = gtk_css_provider_new();
  gtk_css_provider_load_from_data(provider, css.c_str(), -1, nullptr);
  gtk_style_context_add_provider(gtk_widget_get_style_context(window), GTK_STYLE_PROVIDER(provider),
                                 GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
}

// The URL of a page file: its folder becomes the bundle server's folder.
std::string page_url(const std::string& page_path) {
  g_autofree gchar* absolute = g_canonicalize_filename(page_path.c_str(), nullptr);
  g_autofree gchar* dir = g_path_get_dirname(absolute);
  g_autofree gchar* name = g_path_get_basename(absolute);
  const std::string folder = dir;
  if (g_bundle_dir.empty()) {
    g_bundle_dir = folder;
    process_bundle_server().set_root(folder);
  } else if (g_bundle_dir != folder) {
    throw std::runtime_error("a page outside the bundle folder " + g_bundle_dir + ": " + page_path);
  }
  g_autofree gchar* escaped = g_uri_escape_string(name, nullptr, FALSE);
  return process_bundle_server().origin() + "/" + escaped;
}

// The web view of a new window, with its bridge when it has one.
WebKitWebView* make_view(Window::State* st) {
  g_autoptr(WebKitUserContentManager) content = webkit_user_content_manager_new();
  g_autoptr(WebKitSettings) settings = webkit_settings_new();
  webkit_settings_set_enable_developer_extras(settings, g_loop.debug);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  if (st->bridge.table != nullptr) {
    // A document that was left is never shown again: the bridge has ended its
    // calls, so going back loads the page anew.
    webkit_settings_set_enable_page_cache(settings, FALSE);
    install_script_bridge(content, &st->bridge);
  }
  GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context(), "user-content-manager",
                                            content, "settings", settings, nullptr));
  if (view == nullptr) throw std::runtime_error("cannot create the web view");
  return WEBKIT_WEB_VIEW(view);
}

Window* create_on_main(const WindowOptions& o) {
  const std::string url = o.page_path.empty() ? std::string() : page_url(o.page_path);

  auto state = std::make_unique<Window::State>();
  Window::State* st = state.get();
  st->bridge.table = o.bridge;
  st->hidden = o.hidden;
  st->view = make_view(st);
  st->bridge.view = st->view;
  // From here on the state lives as long as the process, like the Window.
  st->self = Window::State::make_window(state.release());

  st->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(st->window), o.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(st->window), o.width, o.height);
  gtk_window_set_decorated(GTK_WINDOW(st->window), o.decorated);
  GdkGeometry geometry{};
  geometry.min_width = o.min_width;
  geometry.min_height = o.min_height;
  gtk_window_set_geometry_hints(GTK_WINDOW(st->window), nullptr, &geometry, GDK_HINT_MIN_SIZE);
  apply_background(st->window, st->view, o.background);
  gtk_container_add(GTK_CONTAINER(st->window), GTK_WIDGET(st->view));

  g_signal_connect(st->window, "destroy", G_CALLBACK(on_destroy), st);
  g_signal_connect(st->view, "load-changed", G_CALLBACK(on_load_changed), st);
  g_signal_connect(st->view, "notify::uri", G_CALLBACK(on_uri_changed), st);
  g_signal_connect(st->view, "load-failed", G_CALLBACK(on_load_failed), st);
  g_signal_connect(st->view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), st);
  g_signal_connect(st->view, "decide-policy", G_CALLBACK(on_decide_policy), st);
  {
    std::lock_guard lock(g_windows_mutex);
    g_windows.push_back(st);
  }

  if (url.empty()) {
    const std::string base = process_bundle_server().origin() + "/";
    webkit_web_view_load_html(st->view, o.html.c_str(), base.c_str());
  } else {
    webkit_web_view_load_uri(st->view, url.c_str());
  }
  if (g_loop.running.load() && !o.hidden) gtk_widget_show_all(st->window);
  return st->self;
}

}  // namespace

bool toolkit_init() {
  if (g_initialized.load()) return g_init_result;
  g_init_result = gtk_init_check(nullptr, nullptr);
  g_main_thread = std::this_thread::get_id();
  g_initialized.store(true);
  return g_init_result;
}

Window* Window::create(const WindowOptions& options) {
  // The first window starts the toolkit, so that a launch without a display
  // gets as far as it can before it fails.
  if (!toolkit_init()) throw std::runtime_error("cannot open the display: the window toolkit could not start");
  if (on_main_thread()) return create_on_main(options);
  Window* created = nullptr;
  try {
    run_on_main_thread([&] { created = create_on_main(options); });
  } catch (const std::logic_error&) {
    throw std::logic_error("Window::create off the main thread while no event loop runs");
  }
  return created;
}

void Window::on_loaded(std::function<void(Window&)> handler) {
  std::lock_guard lock(state_->mutex);
  state_->loaded_handlers.push_back(std::move(handler));
}

void Window::on_closed(std::function<void(Window&)> handler) {
  State* st = state_;
  {
    std::lock_guard lock(st->mutex);
    if (st->open) {
      st->closed_handlers.push_back(std::move(handler));
      return;
    }
  }
  run_on_main([st, handler = std::move(handler)] { run_handlers(st, {handler}, "closed"); });
}

bool Window::is_open() const {
  std::lock_guard lock(state_->mutex);
  return state_->open;
}

std::optional<std::string> Window::current_url() const {
  std::lock_guard lock(state_->mutex);
  return state_->url;
}

void Window::show() {
  State* st = state_;
  run_on_main([st] {
    st->hidden = false;
    if (st->window != nullptr) {
      gtk_widget_show_all(st->window);
      gtk_window_present(GTK_WINDOW(st->window));
    }
  });
}

void Window::restore() {
  State* st = state_;
  run_on_main([st] {
    st->hidden = false;
    if (st->window == nullptr) return;
    gtk_window_deiconify(GTK_WINDOW(st->window));
    gtk_widget_show_all(st->window);
    gtk_window_present(GTK_WINDOW(st->window));
  });
}

void Window::hide() {
  State* st = state_;
  run_on_main([st] {
    st->hidden = true;
    if (st->window != nullptr) gtk_widget_hide(st->window);
  });
}

void Window::destroy() {
  State* st = state_;
  run_on_main([st] {
    if (st->window != nullptr) gtk_widget_destroy(st->window);
  });
}

void Window::evaluate_js(const std::string& script) {
  State* st = state_;
  run_on_main([st, script] { evaluate_now(st, script, nullptr); });
}

bool Window::evaluate_js_sync(const std::string& script) {
  State* st = state_;
  auto job = std::make_shared<ScriptJob>();
  job->script = script;
  if (on_main_thread()) {
    evaluate_after_load(st, job);
    return spin_until_done(job);
  }
  if (!post_while_running([st, job] { evaluate_after_load(st, job); })) return false;
  return job->done.wait_for(kScriptWait) && job->ok.load();
}

std::vector<Window*> windows() {
  std::lock_guard lock(g_windows_mutex);
  std::vector<Window*> out;
  for (auto* st : g_windows) out.push_back(st->self);
  return out;
}

void run_on_main_thread(const std::function<void()>& work) {
  if (on_main_thread()) {
    work();
    return;
  }
  auto done = std::make_shared<std::promise<void>>();
  auto result = done->get_future();
  // `work` outlives the task: this thread waits for it below.
  const bool posted = post_while_running([&work, done] {
    try {
      work();
      done->set_value();
    } catch (...) {
      done->set_exception(std::current_exception());
    }
  });
  if (!posted) throw std::logic_error("run_on_main_thread off the main thread while no event loop runs");
  result.get();
}

bool event_loop_running() { return g_loop.running.load(); }

void quit_event_loop() {
  run_on_main([] {
    if (g_loop.running.load()) gtk_main_quit();
  });
}

namespace {

void start_worker(std::function<void()> worker) {
  try {
    std::thread([worker = std::move(worker)] {
      try {
        worker();
      } catch (const std::exception& e) {
        log_warning(std::string("background work failed: ") + e.what());
      } catch (...) {
        log_warning("background work failed");
      }
    }).detach();
  } catch (const std::exception& e) {
    log_warning(std::string("cannot start the background work: ") + e.what());
  }
}

}  // namespace

void run_event_loop(bool debug, const std::optional<std::string>& icon, std::function<void()> worker) {
  if (!on_main_thread() || !g_init_result)
    throw std::logic_error("run_event_loop before toolkit_init or off the main thread");
  if (g_loop.started.exchange(true)) throw std::logic_error("the event loop can run only once per process");
  g_loop.debug = debug;
  if (icon) {
    g_autoptr(GError) error = nullptr;
    if (!gtk_window_set_default_icon_from_file(icon->c_str(), &error))
      log_warning("application icon " + *icon + ": " + error->message);
  }
  std::vector<Window::State*> open;
  {
    std::lock_guard lock(g_windows_mutex);
    open = g_windows;
  }
  for (auto* st : open) {
    webkit_settings_set_enable_developer_extras(webkit_web_view_get_settings(st->view), debug);
    if (!st->hidden) gtk_widget_show_all(st->window);
  }
  if (open.empty()) return;
  {
    std::lock_guard lock(g_loop.mutex);
    g_loop.running.store(true);
  }
  if (worker) {
    // Started from the loop's first dispatch, so the worker finds it running.
    using Fn = std::function<void()>;
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer p) -> gboolean {
          start_worker(std::move(*static_cast<Fn*>(p)));
          return G_SOURCE_REMOVE;
        },
        new Fn(std::move(worker)), [](gpointer p) { delete static_cast<Fn*>(p); });
  }
  gtk_main();
  {
    std::lock_guard lock(g_loop.mutex);
    g_loop.running.store(false);
  }
  // Work handed over while the loop ran has a waiter; run what is left.
  drain_main_queue();
}

}  // namespace tyndle
