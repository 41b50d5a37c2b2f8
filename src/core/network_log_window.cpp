// The Network Log window: one at a time, created, shown and forgotten on the
// toolkit's main thread only, so two opens at once meet one after the other
// there and a closed window is never touched again.
#include <stdexcept>

#include "core/network_log.h"
#include "platform/window_gtk.h"

namespace tyndle::core {

namespace {

constexpr const char* kTitle = "Halvek Desktop \xE2\x80\x94 Network Log";
constexpr int kWidth = 760, kHeight = 440;

// The window's page: polls get_network_log every 700 ms once the bridge is
// ready and shows the entries newest first; "Clear" calls clear_network_log.
// Every cell's text is set as text, never read as markup.
constexpr const char* kWindowHtml = R"HTML(<!doctype html>
<html lang="en">
<head>
<meta charset="utf-8">
<title>Halvek Desktop &mdash; Network Log</title>
<style>
  :root { color-scheme: dark; }
  html, body { margin: 0; background: #0d1117; color: #e6edf3; font: 12px system-ui, -apple-system, "Segoe UI", sans-serif; }
  header {
    position: sticky; top: 0; z-index: 2; box-sizing: border-box; height: 37px;
    display: flex; align-items: center; gap: 8px; padding: 0 12px;
    background: #0d1117; border-bottom: 1px solid #30363d;
  }
  header h1 { flex: 1; margin: 0; font-size: 12px; font-weight: bold; }
  button {
    font: inherit; color: #e6edf3; background: #21262d; border: 1px solid #30363d;
    border-radius: 4px; padding: 3px 10px; cursor: pointer;
  }
  table { width: 100%; border-collapse: collapse; }
  th {
    position: sticky; top: 37px; z-index: 1; background: #0d1117; color: #8b949e;
    font-size: 10px; font-weight: normal; text-transform: uppercase; text-align: left;
    padding: 6px 8px; border-bottom: 1px solid #30363d;
  }
  td { text-align: left; white-space: nowrap; padding: 4px 8px; border-bottom: 1px solid #161b22; vertical-align: top; }
  td.url { white-space: normal; word-break: break-all; width: 100%; }
  td.method { font-weight: bold; }
  .good { color: #3fb950; }
  .bad { color: #f85149; }
  #empty { text-align: center; color: #8b949e; padding: 16px; }
</style>
</head>
<body>
<header><h1>Backend calls</h1><button id="clear" type="button">Clear</button></header>
<table>
  <thead><tr><th>Time</th><th>Method</th><th>Status</th><th>ms</th><th>URL</th></tr></thead>
  <tbody id="rows"></tbody>
</table>
<p id="empty" hidden>No backend calls logged yet.</p>
<script>
  "use strict";
  const rows = document.getElementById("rows");
  const empty = document.getElementById("empty");
  const timeOfDay = new Intl.DateTimeFormat(undefined,
      {hour: "2-digit", minute: "2-digit", second: "2-digit", hourCycle: "h23"});

  function fmtTime(loggedAt) {
    const ms = Math.round(Number(loggedAt) * 1000);
    if (!Number.isFinite(ms)) return "";
    const when = new Date(ms);
    return timeOfDay.format(when) + "." + String(when.getMilliseconds()).padStart(3, "0");
  }

  function given(value) { return value !== undefined && value !== null && value !== ""; }

  function cell(text, className) {
    const td = document.createElement("td");
    td.textContent = text;
    if (className) td.className = className;
    return td;
  }

  function statusCell(entry) {
    if (given(entry.error)) return cell("ERR: " + String(entry.error), "bad");
    const status = entry.status;
    const good = typeof status === "number" && status >= 200 && status < 300;
    return cell(status === undefined || status === null ? "" : String(status), good ? "good" : "bad");
  }

  function row(entry) {
    const tr = document.createElement("tr");
    const duration = entry.durationMs;
    tr.append(
        cell(fmtTime(entry.loggedAt)),
        cell(given(entry.method) ? String(entry.method) : "", "method"),
        statusCell(entry),
        cell(duration === undefined || duration === null ? "" : String(Math.round(Number(duration)))),
        cell(given(entry.url) ? String(entry.url) : "", "url"));
    return tr;
  }

  function render(entries) {
    if (!Array.isArray(entries)) return;
    if (entries.length === 0) {
      rows.replaceChildren();
      empty.hidden = false;
      return;
    }
    empty.hidden = true;
    const fresh = [];
    for (let i = entries.length - 1; i >= 0; i--) {
      const entry = entries[i];
      if (entry !== null && typeof entry === "object") fresh.push(row(entry));
    }
    rows.replaceChildren(...fresh);
  }

  let started = false;
  function start() {
    if (started) return;
    started = true;
    const api = window.tyndle.api;
    const poll = () => { api.get_network_log().then(render).catch(() => {}); };
    poll();
    setInterval(poll, 700);
    document.getElementById("clear").addEventListener("click", () => {
      api.clear_network_log().catch(() => {});
    });
  }
  window.addEventListener("tyndleready", start);
</script>
</body>
</html>
)HTML";

// The open window, or none. Main thread only.
platform::Window* g_window = nullptr;

void open_on_main(const MethodTable& js_api) {
  if (g_window != nullptr) {
    if (g_window->is_open()) {
      g_window->show();
      return;
    }
    g_window = nullptr;  // closed without its handler having run: forget it
  }
  platform::WindowOptions options;
  options.title = kTitle;
  options.html = kWindowHtml;
  options.bridge = &js_api;
  options.width = kWidth;
  options.height = kHeight;
  // The main window's minimum would not let this window be its own size.
  options.min_width = 0;
  options.min_height = 0;
  platform::Window* window = platform::Window::create(options);
  g_window = window;
  window->on_closed([window](platform::Window&) {
    if (g_window == window) g_window = nullptr;
  });
}

}  // namespace

void open_window(const MethodTable& js_api) {
  // Without a running loop (tyndle-call, or a program on its way out) no
  // window can be shown; a toolkit is never started from here.
  if (!platform::event_loop_running())
    throw std::runtime_error("the Network Log window needs the running window toolkit");
  try {
    platform::run_on_main_thread([&js_api] { open_on_main(js_api); });
  } catch (const std::logic_error&) {
    throw std::runtime_error("the window toolkit stopped before the Network Log window could open");
  }
}

}  // namespace tyndle::core
