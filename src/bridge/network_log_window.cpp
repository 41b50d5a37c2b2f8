// The Network Log window: one at a time, created, shown and forgotten on the
// toolkit's main thread only, so two opens at once meet one after the other
// there and a closed window is never touched again.
#include <stdexcept>

#include "bridge/network_log.h"
#include "platform/window_gtk.h"

namespace tyndle {

namespace {

// The text of the window's title bar; the page's own title inside kWindowHtml is written out
// separately, so a change to one does not reach the other.
constexpr const char* kTitle = "Halvek Desktop \xE2\x80\x94 Network Log";
// The size, in pixels, the window opens at; it is reachable only because open_on_main sets the
// window's minimum size to zero below.
constexpr int kWidth = 760, kHeight = 440;

// The window's page: once the bridge is ready it asks get_network_log_changes
// every 700 ms for the entries it has not shown yet, and shows the entries
// newest first; "Clear" calls clear_network_log. A poll starts only when the
// one before has been rendered, an answer that changes nothing touches
// nothing, and a change adds the new rows at the top and removes the rows
// that left the log at the bottom, leaving every other row as it is. Every
// cell's text is set as text, never read as markup; a value that is no
// string, number or boolean leaves its cell empty and the polls go on.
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
  // The most characters the Method and Status cells show, so that one long
  // value cannot push the other columns out of the window.
  const MAX_METHOD = 10, MAX_STATUS = 40;

  // The text a cell shows for one of the entry's values: a string, number
  // or boolean as itself, and nothing for anything else the page may have
  // logged. Turning an object into text runs its own toString or valueOf,
  // which may be no function at all ({"toString": 1}) and then throws: one
  // such entry would stop every later poll from showing anything.
  function text(value) {
    switch (typeof value) {
      case "string": return value;
      case "number": case "boolean": return String(value);
      default: return "";
    }
  }

  // Embeddings, overrides and isolates reorder the text around them: a URL
  // ending in "\u202Egnp.exe" would read as ending in "exe.png". A cell
  // writes each of them out as [U+XXXX].
  const BIDI_CONTROLS = /[\u202A-\u202E\u2066-\u2069]/g;
  function isBidiControl(c) {
    const code = c.charCodeAt(0);
    return (code >= 0x202A && code <= 0x202E) || (code >= 0x2066 && code <= 0x2069);
  }
  function escaped(c) { return "[U+" + c.charCodeAt(0).toString(16).toUpperCase() + "]"; }

  function visible(raw) { return raw.replace(BIDI_CONTROLS, escaped); }

  // visible(raw) whole when it has at most `max` characters, else as many of
  // its first characters as leave room for "\u2026", which ends it; a
  // written-out control is never cut in two.
  function cut(raw, max) {
    const pieces = [], widths = [];
    let width = 0;
    for (const c of raw) {
      const piece = isBidiControl(c) ? escaped(c) : c;
      pieces.push(piece);
      widths.push(piece === c ? 1 : piece.length);
      width += widths[widths.length - 1];
      if (width > max) {
        while (width > max - 1) {
          width -= widths.pop();
          pieces.pop();
        }
        return pieces.join("") + "\u2026";
      }
    }
    return pieces.join("");
  }

  // The number a primitive value reads as, or null for a missing value or
  // an object.
  function numeric(value) {
    switch (typeof value) {
      case "string": case "number": case "boolean": return Number(value);
      default: return null;
    }
  }

  // Whole milliseconds since the epoch, the fraction cut after its third
  // digit as the number reads in decimal: ….0079 is 7 ms, and ….007 stays
  // 7 ms where the nearest binary value lies just below it. Exponent forms
  // (far from any clock time) and times before 1970 go by the binary value.
  function epochMs(seconds) {
    const parts = /^(\d+)(?:\.(\d+))?$/.exec(String(seconds));
    if (parts === null) return Math.floor(seconds * 1000);
    return Number(parts[1]) * 1000 + Number((parts[2] || "").slice(0, 3).padEnd(3, "0"));
  }

  function fmtTime(loggedAt) {
    const seconds = numeric(loggedAt);
    if (seconds === null || !Number.isFinite(seconds)) return "";
    const when = new Date(epochMs(seconds));
    if (Number.isNaN(when.getTime())) return "";  // beyond the range of a date
    return timeOfDay.format(when) + "." + String(when.getMilliseconds()).padStart(3, "0");
  }

  function given(value) { return value !== undefined && value !== null && value !== ""; }

  function cell(content, className) {
    const td = document.createElement("td");
    td.textContent = content;
    if (className) td.className = className;
    return td;
  }

  // An error object or array shows as its JSON text; it came as JSON, so it
  // has one.
  function errorText(error) {
    return typeof error === "object" ? JSON.stringify(error) : text(error);
  }

  function statusCell(entry) {
    if (given(entry.error)) return cell(cut("ERR: " + errorText(entry.error), MAX_STATUS), "bad");
    const status = entry.status;
    const good = typeof status === "number" && status >= 200 && status < 300;
    return cell(cut(text(status), MAX_STATUS), good ? "good" : "bad");
  }

  function msCell(duration) {
    const finite = typeof duration === "number" && Number.isFinite(duration);
    return cell(finite ? String(Math.round(duration)) : "");
  }

  // The row of the entry numbered `seq`, which it keeps as a property (not
  // an attribute) for later answers to find it by.
  function row(entry, seq) {
    const tr = document.createElement("tr");
    tr.append(cell(fmtTime(entry.loggedAt)), cell(cut(text(entry.method), MAX_METHOD), "method"),
              statusCell(entry), msCell(entry.durationMs), cell(visible(text(entry.url)), "url"));
    tr.seq = seq;
    return tr;
  }

  function isCount(n) { return Number.isSafeInteger(n) && n >= 0; }

  // What the page shows: the log holds the entries numbered first..next-1;
  // null until the first answer.
  let shown = null;

  // Applies one answer of get_network_log_changes: the log now holds the
  // entries numbered first..next-1, and `entries` are its last ones. The
  // rows are built before the table is touched, so a row that fails to
  // build leaves the page as it was.
  function render(changes) {
    if (changes === null || typeof changes !== "object") return;
    const {first, next, entries} = changes;
    if (!isCount(first) || !isCount(next) || first > next || !Array.isArray(entries) ||
        entries.length > next - first)
      return;
    if (shown !== null && shown.first === first && shown.next === next) return;
    const from = next - entries.length;  // the number of entries[0]
    const fresh = document.createDocumentFragment();
    for (let i = entries.length - 1; i >= 0; i--) {
      const entry = entries[i];
      if (entry !== null && typeof entry === "object") fresh.append(row(entry, from + i));
    }
    // Rows of entries that left the log, at the bottom, and rows that the
    // answer brings anew, at the top (all of them once the log has changed
    // under the page).
    while (rows.lastElementChild !== null && rows.lastElementChild.seq < first) rows.lastElementChild.remove();
    while (rows.firstElementChild !== null && rows.firstElementChild.seq >= from) rows.firstElementChild.remove();
    if (fresh.childNodes.length > 0) rows.prepend(fresh);
    shown = {first, next};
    const none = first === next;
    if (empty.hidden === none) empty.hidden = !none;
  }

  let started = false;
  function start() {
    if (started) return;
    started = true;
    const api = window.tyndle.api;
    // Polls at a fixed interval, but one at a time: a tick that finds the
    // one before still on its way or rendering passes.
    let busy = false;
    const poll = () => {
      if (busy) return;
      busy = true;
      api.get_network_log_changes(shown === null ? 0 : shown.next)
          .then(render)
          .catch(() => {})
          .finally(() => { busy = false; });
    };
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
Window* g_window = nullptr;

// Opens the window or raises the one already open. It runs only on the toolkit's main thread,
// through run_on_main_thread in open_window, so g_window is read and written from that one thread
// and needs no lock. Two opens at once therefore run one after the other here: the second finds
// the first's window and shows it.
void open_on_main(const MethodTable& js_api) {
  // With no window remembered, a new one is always built.
  if (g_window != nullptr) {
    // Only a window that still reports itself open is brought to the front; otherwise the pointer
    // is dropped and a new window is built in its place.
    if (g_window->is_open()) {
      g_window->show();
      return;
    }
    // After this, a later close handler of the old window finds g_window no longer equal to its
    // own window and leaves it alone.
    g_window = nullptr;  // closed without its handler having run: forget it
  }
  // Options not set here keep the defaults that WindowOptions gives them.
  WindowOptions options;
  options.title = kTitle;
  options.html = kWindowHtml;
  // The options carry only the address of the method table, through which the page calls
  // get_network_log_changes and clear_network_log. The table passed to open_window has to stay
  // alive as long as the window uses it.
  options.bridge = &js_api;
  options.width = kWidth;
  options.height = kHeight;
  // The main window's minimum would not let this window be its own size.
  options.min_width = 0;
  options.min_height = 0;
  // Window::create is given the whole page as a string, so the window needs no file beside the
  // program.
  Window* window = Window::create(options);
  // Remembered before the close handler is attached, so a second open, arriving right after this
  // one returns, finds this window rather than building another.
  g_window = window;
  // The handler captures this window's own pointer, not g_window, so it can tell whether it is
  // still the remembered one. Example: window A closes unnoticed and is forgotten at the reset
  // above, then B is built and stored. When A's handler runs late, g_window is B, not A, so B
  // stays remembered.
  window->on_closed([window](Window&) {
    // Clearing the pointer only on a match keeps a newer window from being forgotten by an older
    // one's close.
    if (g_window == window) g_window = nullptr;
  });
}

}  // namespace

// May be called from any thread. It checks for a running event loop, then hands the work to the
// main thread; every window access happens there.
void open_window(const MethodTable& js_api) {
  // Without a running loop (tyndle-call, or a program on its way out) no
  // window can be shown; a toolkit is never started from here.
  if (!event_loop_running()) throw std::runtime_error("the Network Log window needs the running window toolkit");
  // Only a std::logic_error is translated here; any other exception from opening the window passes
  // to the caller unchanged.
  try {
    // js_api is captured by reference; open_on_main then stores its address in the new window's
    // options.
    run_on_main_thread([&js_api] { open_on_main(js_api); });
  } catch (const std::logic_error&) {
    // A logic_error thrown while handing the open to the main thread is reported as the toolkit
    // having stopped. This lets a caller that passed the running-loop check above still get the
    // runtime_error that the header promises.
    throw std::runtime_error("the window toolkit stopped before the Network Log window could open");
  }
}

}  // namespace tyndle
