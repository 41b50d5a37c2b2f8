#include "platform/window_gtk.h"

#include <gtk/gtk.h>
#include <sys/random.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "platform/bundle_server.h"

namespace tyndle::platform {

namespace {

using tyndle::core::Json;
using tyndle::core::MethodTable;

constexpr const char* kLogDomain = "Tyndle";

// The page-facing names of the bridge, all in one place. docs/bridge.md
// describes them for the people who build the web interface.
namespace js {
constexpr const char* kGlobal = "tyndle";           // window.tyndle
constexpr const char* kApi = "api";                 // window.tyndle.api.<method>(...)
constexpr const char* kReady = "ready";             // window.tyndle.ready
constexpr const char* kReadyEvent = "tyndleready";  // dispatched on window
constexpr const char* kHandler = "tyndle";          // the script message handler
}  // namespace js

void log_warning(const std::string& message) { g_log(kLogDomain, G_LOG_LEVEL_WARNING, "%s", message.c_str()); }

// The injected script that turns a method table into window.tyndle.api. It
// holds the secret that every message must carry, in a closure the page
// cannot reach, and does nothing at all outside the program's origin or in
// a subframe.
std::string bridge_js(const std::string& origin, const std::string& token, const MethodTable& table) {
  Json methods = Json::array();
  for (const auto& name : table.names()) methods.push_back(name);
  const auto q = [](const std::string& s) { return Json(s).dump(); };
  return std::string(
             "(function () {\n"
             "  'use strict';\n"
             "  const origin = ") +
         q(origin) + ", token = " + q(token) + ", methods = " + methods.dump() +
         ";\n"
         "  if (window.top !== window || window.location.origin !== origin) return;\n"
         "  const handlers = window.webkit && window.webkit.messageHandlers;\n"
         "  const handler = handlers && handlers[" +
         q(js::kHandler) +
         "];\n"
         "  if (!handler) return;\n"
         "  const post = handler.postMessage.bind(handler);\n"
         "  const parse = JSON.parse, stringify = JSON.stringify;\n"
         "  function call(name, args) {\n"
         "    let message;\n"
         "    try { message = stringify({token: token, method: name, args: args}); }\n"
         "    catch (e) { return Promise.reject(e); }\n"
         "    return post(message).then(function (reply) {\n"
         "      const outcome = parse(reply);\n"
         "      if (outcome.ok) return outcome.value;\n"
         "      const error = new Error(outcome.error.message);\n"
         "      error.name = outcome.error.kind;\n"
         "      throw error;\n"
         "    });\n"
         "  }\n"
         "  const api = {};\n"
         "  for (const name of methods) api[name] = function (...args) { return call(name, args); };\n"
         "  const bridge = {};\n"
         "  bridge[" +
         q(js::kApi) +
         "] = Object.freeze(api);\n"
         "  bridge[" +
         q(js::kReady) +
         "] = true;\n"
         "  Object.defineProperty(window, " +
         q(js::kGlobal) +
         ", {value: Object.freeze(bridge), enumerable: true});\n"
         "  const announce = function () { window.dispatchEvent(new Event(" +
         q(js::kReadyEvent) +
         ")); };\n"
         "  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', announce, {once: "
         "true});\n"
         "  else announce();\n"
         "})();\n";
}

// ---- process-wide state; main thread only unless marked otherwise ----

std::atomic<bool> g_initialized{false};
bool g_init_result = false;
std::thread::id g_main_thread;
std::atomic<bool> g_loop_running{false};
std::atomic<bool> g_loop_started{false};
bool g_debug = false;
WebKitWebContext* g_context = nullptr;
std::vector<Window::State*> g_windows;  // open windows
std::string g_bundle_dir;               // the folder the bundle server serves, once a page window set it

bool on_main_thread() { return g_initialized.load() && std::this_thread::get_id() == g_main_thread; }

void run_guarded(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    log_warning(std::string("main-thread task failed: ") + e.what());
  }
}

// Runs fn on the main thread: at once when called there, else from the main
// loop. (g_main_context_invoke would run it on the calling thread whenever
// the loop is not running, which GTK does not allow.)
void run_on_main(std::function<void()> fn) {
  if (on_main_thread()) {
    run_guarded(fn);
    return;
  }
  using Fn = std::function<void()>;
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer p) -> gboolean {
        run_guarded(*static_cast<Fn*>(p));
        return G_SOURCE_REMOVE;
      },
      new Fn(std::move(fn)), [](gpointer p) { delete static_cast<Fn*>(p); });
}

std::string random_token() {
  unsigned char bytes[24];
  size_t got = 0;
  while (got < sizeof bytes) {
    ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw std::runtime_error("no random bytes for the bridge secret");
    }
    got += static_cast<size_t>(n);
  }
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) {
    out.push_back(hex[b >> 4]);
    out.push_back(hex[b & 15]);
  }
  return out;
}

const std::string& bridge_token() {
  static const std::string token = random_token();
  return token;
}

// True when uri belongs to the bundle server's origin.
bool is_own_origin(const char* uri) {
  if (uri == nullptr) return false;
  GUri* parsed = g_uri_parse(uri, G_URI_FLAGS_NONE, nullptr);
  if (parsed == nullptr) return false;
  const char* scheme = g_uri_get_scheme(parsed);
  const char* host = g_uri_get_host(parsed);
  const bool own = scheme != nullptr && g_ascii_strcasecmp(scheme, "http") == 0 && host != nullptr &&
                   std::string(host) == "127.0.0.1" && g_uri_get_port(parsed) == process_bundle_server().port() &&
                   g_uri_get_userinfo(parsed) == nullptr;
  g_uri_unref(parsed);
  return own;
}

WebKitWebContext* web_context() {
  if (g_context == nullptr) g_context = webkit_web_context_new_ephemeral();
  return g_context;
}

}  // namespace

struct Window::State {
  Window* self = nullptr;
  GtkWidget* window = nullptr;  // null once destroyed
  WebKitWebView* view = nullptr;
  const MethodTable* bridge = nullptr;
  bool hidden = false;

  std::mutex mutex;  // guards the two members below
  std::vector<std::function<void(Window&)>> loaded_handlers;
  std::optional<std::string> url;

  static Window* make_window(State* st) { return new Window(st); }

  void set_url(const char* uri) {
    std::lock_guard lock(mutex);
    if (uri != nullptr && *uri != '\0') url = uri;
  }
};

namespace {

void on_destroy(GtkWidget*, gpointer data) {
  auto* st = static_cast<Window::State*>(data);
  st->window = nullptr;
  st->view = nullptr;
  std::erase(g_windows, st);
  if (g_windows.empty() && g_loop_running.load()) gtk_main_quit();
}

void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  auto* st = static_cast<Window::State*>(data);
  st->set_url(webkit_web_view_get_uri(view));
  if (event != WEBKIT_LOAD_FINISHED) return;
  std::vector<std::function<void(Window&)>> handlers;
  {
    std::lock_guard lock(st->mutex);
    handlers = st->loaded_handlers;
  }
  for (auto& h : handlers) {
    try {
      h(*st->self);
    } catch (const std::exception& e) {
      log_warning(std::string("loaded handler failed: ") + e.what());
    }
  }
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

void on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer) {
  const char* why = reason == WEBKIT_WEB_PROCESS_CRASHED                 ? "crashed"
                    : reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "exceeded its memory limit"
                                                                         : "was terminated";
  const char* uri = webkit_web_view_get_uri(view);
  log_warning(std::string("web process ") + why + " while showing " + (uri ? uri : "nothing"));
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer data) {
  auto* st = static_cast<Window::State*>(data);
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
    const char* uri = webkit_uri_request_get_uri(
        webkit_navigation_action_get_request(webkit_navigation_policy_decision_get_navigation_action(nav)));
    log_warning(std::string("new window refused: ") + (uri ? uri : "?"));
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION || st->bridge == nullptr) return FALSE;
  auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
  const char* uri = webkit_uri_request_get_uri(
      webkit_navigation_action_get_request(webkit_navigation_policy_decision_get_navigation_action(nav)));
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

void reply_on_main(WebKitScriptMessageReply* reply, JSCContext* ctx, std::string text) {
  run_on_main([reply, ctx, text = std::move(text)] {
    JSCValue* value = jsc_value_new_string(ctx, text.c_str());
    webkit_script_message_reply_return_value(reply, value);
    g_object_unref(value);
    webkit_script_message_reply_unref(reply);
    g_object_unref(ctx);
  });
}

gboolean on_script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer data) {
  auto* st = static_cast<Window::State*>(data);
  const char* page = st->view ? webkit_web_view_get_uri(st->view) : nullptr;
  auto refuse = [&](const std::string& why) {
    log_warning("bridge message refused (" + why + ") from " + (page ? page : "no page"));
    webkit_script_message_reply_return_error_message(reply, "bridge call refused");
    return TRUE;
  };
  if (st->bridge == nullptr) return refuse("no bridge");
  if (!is_own_origin(page)) return refuse("foreign origin");
  if (!jsc_value_is_string(value)) return refuse("not a bridge message");
  gchar* raw = jsc_value_to_string(value);
  Json message = Json::parse(raw, nullptr, false);
  g_free(raw);
  if (!message.is_object() || !message.contains("token") || message["token"] != bridge_token())
    return refuse("missing secret");
  if (!message.contains("method") || !message["method"].is_string() || !message.contains("args") ||
      !message["args"].is_array())
    return refuse("malformed");

  std::string method = message["method"].get<std::string>();
  std::vector<Json> args(message["args"].begin(), message["args"].end());
  const MethodTable* table = st->bridge;
  JSCContext* ctx = JSC_CONTEXT(g_object_ref(jsc_value_get_context(value)));
  webkit_script_message_reply_ref(reply);
  try {
    std::thread([table, method = std::move(method), args = std::move(args), reply, ctx] {
      try {
        Json outcome = tyndle::core::call_to_result(*table, method, args);
        // Text from the machine (file names) need not be valid UTF-8.
        std::string text = outcome.dump(-1, ' ', false, Json::error_handler_t::replace);
        reply_on_main(reply, ctx, std::move(text));
      } catch (const std::exception& e) {
        // Out of memory at most; the page's call then stays pending.
        log_warning(std::string("bridge call ") + method + " lost: " + e.what());
      }
    }).detach();
  } catch (const std::exception& e) {
    Json outcome = {{"ok", false},
                    {"error", {{"kind", "RuntimeError"}, {"message", std::string("cannot start call: ") + e.what()}}}};
    reply_on_main(reply, ctx, outcome.dump());
  }
  return TRUE;
}

void evaluate_done(GObject* source, GAsyncResult* result, gpointer) {
  GError* error = nullptr;
  JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
  if (value != nullptr) g_object_unref(value);
  if (error != nullptr) {
    log_warning(std::string("script failed: ") + error->message);
    g_error_free(error);
  }
}

void apply_background(GtkWidget* window, WebKitWebView* view, const std::string& background) {
  GdkRGBA rgba;
  if (!gdk_rgba_parse(&rgba, background.c_str())) {
    log_warning("not a colour: " + background);
    return;
  }
  webkit_web_view_set_background_color(view, &rgba);
  // Re-spelled by GDK, so nothing of the caller's text reaches the CSS.
  gchar* spelled = gdk_rgba_to_string(&rgba);
  const std::string css = std::string("window { background-color: ") + spelled + "; }";
  g_free(spelled);
  GtkCssProvider* provider = gtk_css_provider_new();
  gtk_css_provider_load_from_data(provider, css.c_str(), -1, nullptr);
  gtk_style_context_add_provider(gtk_widget_get_style_context(window), GTK_STYLE_PROVIDER(provider),
                                 GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  g_object_unref(provider);
}

// The URL of a page file: its folder becomes the bundle server's folder.
std::string page_url(const std::string& page_path) {
  gchar* absolute = g_canonicalize_filename(page_path.c_str(), nullptr);
  gchar* dir = g_path_get_dirname(absolute);
  gchar* name = g_path_get_basename(absolute);
  const std::string folder = dir, file = name;
  g_free(absolute);
  g_free(dir);
  g_free(name);
  if (g_bundle_dir.empty()) {
    g_bundle_dir = folder;
    process_bundle_server().set_root(folder);
  } else if (g_bundle_dir != folder) {
    throw std::runtime_error("a page outside the bundle folder " + g_bundle_dir + ": " + page_path);
  }
  gchar* escaped = g_uri_escape_string(file.c_str(), nullptr, FALSE);
  std::string url = process_bundle_server().origin() + "/" + escaped;
  g_free(escaped);
  return url;
}

Window* create_on_main(const WindowOptions& o) {
  const std::string url = o.page_path.empty() ? std::string() : page_url(o.page_path);

  auto* st = new Window::State();  // lives as long as the process, like the Window
  st->self = Window::State::make_window(st);
  st->bridge = o.bridge;
  st->hidden = o.hidden;

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_enable_developer_extras(settings, g_debug);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  GtkWidget* view_widget = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context(),
                                                   "user-content-manager", content, "settings", settings, nullptr));
  g_object_unref(settings);
  if (view_widget == nullptr) {
    g_object_unref(content);
    throw std::runtime_error("cannot create the web view");
  }
  st->view = WEBKIT_WEB_VIEW(view_widget);

  if (o.bridge != nullptr) {
    if (!webkit_user_content_manager_register_script_message_handler_with_reply(content, js::kHandler, nullptr)) {
      g_object_unref(g_object_ref_sink(view_widget));
      g_object_unref(content);
      throw std::runtime_error("cannot register the script bridge");
    }
    g_signal_connect(content, (std::string("script-message-with-reply-received::") + js::kHandler).c_str(),
                     G_CALLBACK(on_script_message), st);
    const std::string source = bridge_js(process_bundle_server().origin(), bridge_token(), *o.bridge);
    WebKitUserScript* script = webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
  }
  g_object_unref(content);  // the view holds it

  st->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(st->window), o.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(st->window), o.width, o.height);
  GdkGeometry geometry{};
  geometry.min_width = o.min_width;
  geometry.min_height = o.min_height;
  gtk_window_set_geometry_hints(GTK_WINDOW(st->window), nullptr, &geometry, GDK_HINT_MIN_SIZE);
  apply_background(st->window, st->view, o.background);
  gtk_container_add(GTK_CONTAINER(st->window), view_widget);

  g_signal_connect(st->window, "destroy", G_CALLBACK(on_destroy), st);
  g_signal_connect(st->view, "load-changed", G_CALLBACK(on_load_changed), st);
  g_signal_connect(st->view, "notify::uri", G_CALLBACK(on_uri_changed), st);
  g_signal_connect(st->view, "load-failed", G_CALLBACK(on_load_failed), st);
  g_signal_connect(st->view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), st);
  g_signal_connect(st->view, "decide-policy", G_CALLBACK(on_decide_policy), st);
  g_windows.push_back(st);

  if (url.empty()) {
    const std::string base = process_bundle_server().origin() + "/";
    webkit_web_view_load_html(st->view, o.html.c_str(), base.c_str());
  } else {
    webkit_web_view_load_uri(st->view, url.c_str());
  }
  if (g_loop_running.load() && !o.hidden) gtk_widget_show_all(st->window);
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
  if (!g_loop_running.load()) throw std::logic_error("Window::create off the main thread while no event loop runs");
  auto done = std::make_shared<std::promise<Window*>>();
  auto result = done->get_future();
  run_on_main([options, done] {
    try {
      done->set_value(create_on_main(options));
    } catch (...) {
      done->set_exception(std::current_exception());
    }
  });
  return result.get();
}

void Window::on_loaded(std::function<void(Window&)> handler) {
  std::lock_guard lock(state_->mutex);
  state_->loaded_handlers.push_back(std::move(handler));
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
  run_on_main([st, script] {
    if (st->view != nullptr)
      webkit_web_view_evaluate_javascript(st->view, script.c_str(), -1, nullptr, nullptr, nullptr, evaluate_done,
                                          nullptr);
  });
}

void Window::set_icon(const std::string& path) {
  State* st = state_;
  run_on_main([st, path] {
    if (st->window == nullptr) return;
    GError* error = nullptr;
    if (!gtk_window_set_icon_from_file(GTK_WINDOW(st->window), path.c_str(), &error)) {
      log_warning("window icon " + path + ": " + error->message);
      g_error_free(error);
    }
  });
}

void run_event_loop(bool debug, const std::optional<std::string>& icon) {
  if (!on_main_thread() || !g_init_result)
    throw std::logic_error("run_event_loop before toolkit_init or off the main thread");
  if (g_loop_started.exchange(true)) throw std::logic_error("the event loop can run only once per process");
  g_debug = debug;
  if (icon) {
    GError* error = nullptr;
    if (!gtk_window_set_default_icon_from_file(icon->c_str(), &error)) {
      log_warning("application icon " + *icon + ": " + error->message);
      g_error_free(error);
    }
  }
  for (auto* st : g_windows) {
    webkit_settings_set_enable_developer_extras(webkit_web_view_get_settings(st->view), debug);
    if (!st->hidden) gtk_widget_show_all(st->window);
  }
  if (g_windows.empty()) return;
  g_loop_running.store(true);
  gtk_main();
  g_loop_running.store(false);
}

}  // namespace tyndle::platform
