#include "support/window_util.h"

#include <glib.h>
#include <gtk/gtk.h>

#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "util/event.h"

namespace tyndle::test {

namespace {

// GLib log records of our domain, as the start-up's log writer would see them.
std::mutex g_log_mutex;
std::vector<std::string> g_log_lines;

GLogWriterOutput capture_writer(GLogLevelFlags level, const GLogField* fields, gsize n, gpointer) {
  std::string domain, message;
  for (gsize i = 0; i < n; ++i) {
    if (fields[i].length != -1) continue;
    if (std::string(fields[i].key) == "GLIB_DOMAIN") domain = static_cast<const char*>(fields[i].value);
    if (std::string(fields[i].key) == "MESSAGE") message = static_cast<const char*>(fields[i].value);
  }
  if (domain == "Tyndle") {
    std::lock_guard lock(g_log_mutex);
    g_log_lines.push_back(message);
  }
  return g_log_writer_default(level, fields, n, nullptr);
}

}  // namespace

void capture_toolkit_log() {
  // GLib takes a writer once per process; a second one would end it.
  static std::once_flag once;
  std::call_once(once, [] { g_log_set_writer_func(capture_writer, nullptr, nullptr); });
}

// The web view of the window titled `title`; main thread.
WebKitWebView* find_view(const std::string& title) {
  WebKitWebView* view = nullptr;
  GList* tops = gtk_window_list_toplevels();
  for (GList* l = tops; l != nullptr; l = l->next) {
    GtkWindow* w = GTK_WINDOW(l->data);
    const char* t = gtk_window_get_title(w);
    if (t != nullptr && title == t && WEBKIT_IS_WEB_VIEW(gtk_bin_get_child(GTK_BIN(w))))
      view = WEBKIT_WEB_VIEW(gtk_bin_get_child(GTK_BIN(w)));
  }
  g_list_free(tops);
  return view;
}

// A real left click, as the pointer would deliver it; main thread.
void click(WebKitWebView* view, double x, double y) {
  GdkWindow* target = gtk_widget_get_window(GTK_WIDGET(view));
  GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(gdk_window_get_display(target)));
  for (GdkEventType type : {GDK_BUTTON_PRESS, GDK_BUTTON_RELEASE}) {
    GdkEvent* event = gdk_event_new(type);
    event->button.window = GDK_WINDOW(g_object_ref(target));
    event->button.send_event = TRUE;
    event->button.time = GDK_CURRENT_TIME;
    event->button.x = x;
    event->button.y = y;
    event->button.button = 1;
    event->button.state = type == GDK_BUTTON_RELEASE ? GDK_BUTTON1_MASK : 0;
    gdk_event_set_device(event, pointer);
    gtk_main_do_event(event);
    gdk_event_free(event);
  }
}

// Writes what the web view of the window titled `title` shows to a PNG file.
// Rendered by the engine itself, so other windows on the shared test display
// cannot get into the picture. Call from any thread but the main one.
bool snapshot_window(const std::string& title, const std::string& png_path) {
  struct Job {
    std::string title, path;
    Event done;
    bool ok = false;
  };
  // Left to the process: a late engine callback must still find it.
  auto* job = new Job{title, png_path, {}, false};
  g_idle_add(
      [](gpointer data) -> gboolean {
        auto* job = static_cast<Job*>(data);
        WebKitWebView* view = find_view(job->title);
        if (view == nullptr) {
          job->done.set();
          return G_SOURCE_REMOVE;
        }
        webkit_web_view_get_snapshot(
            view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
            [](GObject* source, GAsyncResult* result, gpointer data) {
              auto* job = static_cast<Job*>(data);
              cairo_surface_t* surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, nullptr);
              if (surface != nullptr) {
                job->ok = cairo_surface_write_to_png(surface, job->path.c_str()) == CAIRO_STATUS_SUCCESS;
                cairo_surface_destroy(surface);
              }
              job->done.set();
            },
            job);
        return G_SOURCE_REMOVE;
      },
      job);
  return job->done.wait_for(std::chrono::seconds(10)) && job->ok;
}

bool logged(const std::string& needle) {
  std::lock_guard lock(g_log_mutex);
  for (const auto& l : g_log_lines)
    if (l.find(needle) != std::string::npos) return true;
  return false;
}

std::optional<std::string> page_call(const std::string& title, const std::string& body, std::chrono::seconds timeout) {
  struct Job {
    std::string title, body;
    Event done;
    std::optional<std::string> result;
  };
  // Shared with a late engine callback that may outlive this call.
  auto* job = new std::shared_ptr<Job>(new Job{title, body, {}, std::nullopt});
  auto waiting = *job;
  g_idle_add(
      [](gpointer data) -> gboolean {
        auto* held = static_cast<std::shared_ptr<Job>*>(data);
        WebKitWebView* view = find_view((*held)->title);
        if (view == nullptr) {
          (*held)->done.set();
          delete held;
          return G_SOURCE_REMOVE;
        }
        webkit_web_view_call_async_javascript_function(
            view, (*held)->body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
            [](GObject* source, GAsyncResult* result, gpointer data) {
              std::unique_ptr<std::shared_ptr<Job>> held(static_cast<std::shared_ptr<Job>*>(data));
              JSCValue* value =
                  webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, nullptr);
              if (value != nullptr) {
                char* text = jsc_value_to_string(value);
                (*held)->result = text;
                g_free(text);
                g_object_unref(value);
              }
              (*held)->done.set();
            },
            held);
        return G_SOURCE_REMOVE;
      },
      job);
  if (!waiting->done.wait_for(timeout)) return std::nullopt;
  return waiting->result;
}

bool page_wait_for(const std::string& title, const std::string& body, const std::string& expected,
                   std::chrono::seconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (page_call(title, body) == expected) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

}  // namespace tyndle::test
