// The Network Log window, for real under Xvfb: one window however often and
// from however many threads it is opened, its page's rendering and "Clear",
// and both windows driving one real Api object through the bridge.
//
// The event loop runs once per process, so every test needs a process of its
// own: CTest runs each one separately.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bridge/api.h"
#include "bridge/network_log.h"
#include "drives/s3_upload.h"
#include "platform/window_gtk.h"
#include "support/https_server.h"
#include "support/skip_or_fail.h"
#include "support/test_util.h"
#include "support/window_util.h"
#include "util/event.h"
#include "util/method_table.h"

namespace tyndle {
namespace {
using test::find_view;
using test::page_call;
using test::page_wait_for;

const std::string kTitle = "Halvek Desktop \xE2\x80\x94 Network Log";
const std::string kOutput = TYNDLE_TEST_OUTPUT;

WindowOptions html_window(const std::string& title, const std::string& html) {
  WindowOptions o;
  o.title = title;
  o.html = html;
  return o;
}

void close_all() {
  for (Window* w : windows()) w->destroy();
}

// Runs the loop with `worker`; the windows are closed after 60 s whatever happens.
void run_with(std::function<void()> worker) {
  const guint guard = g_timeout_add_seconds(
      60,
      [](gpointer) -> gboolean {
        close_all();
        return G_SOURCE_REMOVE;
      },
      nullptr);
  run_event_loop(false, std::nullopt, [worker = std::move(worker)] {
    try {
      worker();
    } catch (...) {
      close_all();
      throw;
    }
    close_all();
  });
  g_source_remove(guard);
}

// Answers on the main thread, so GTK may be asked.
template <class T>
T on_main(const std::function<T()>& fn) {
  T value{};
  run_on_main_thread([&] { value = fn(); });
  return value;
}

GtkWindow* toplevel(const std::string& title) {
  WebKitWebView* view = find_view(title);
  return view ? GTK_WINDOW(gtk_widget_get_toplevel(GTK_WIDGET(view))) : nullptr;
}

// The page's side of the network log, kept by the test so that it can hand
// the page any value: the log holds the entries numbered first_ and up, and
// answers get_network_log_changes as the real log does.
class NetworkLogWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!toolkit_init()) TYNDLE_SKIP_OR_FAIL("no display for the window toolkit (run under xvfb-run -a)");
    test::capture_toolkit_log();
    table_.add(Method{"get_network_log_changes", {{"since", std::nullopt}}, [this](const std::vector<Json>& a) {
                        const int now_in_flight = ++in_flight_;
                        for (int most = most_in_flight_; now_in_flight > most;)
                          if (most_in_flight_.compare_exchange_weak(most, now_in_flight)) break;
                        std::this_thread::sleep_for(std::chrono::milliseconds(answer_delay_ms_.load()));
                        --in_flight_;
                        std::lock_guard lock(mutex_);
                        if (failing_) throw std::runtime_error("the log cannot be read");
                        const auto since = a[0].get<std::uint64_t>(), next = first_ + log_.size();
                        Json entries = Json::array();
                        for (auto n = since < first_ || since > next ? first_ : since; n < next; ++n)
                          entries.push_back(log_[n - first_]);
                        return Json{{"first", first_}, {"next", next}, {"entries", entries}};
                      }});
    table_.add(Method{"clear_network_log", {}, [this](const std::vector<Json>&) {
                        std::lock_guard lock(mutex_);
                        first_ += log_.size();
                        log_ = Json::array();
                        ++cleared_;
                        return Json();
                      }});
  }

  // The log holds `entries` only, numbered after every entry it held before.
  void replace_log(Json entries) {
    std::lock_guard lock(mutex_);
    first_ += log_.size();
    log_ = std::move(entries);
  }
  // One entry more; past 300 the oldest leaves.
  void append_log(Json entry) {
    std::lock_guard lock(mutex_);
    log_.push_back(std::move(entry));
    if (log_.size() > NetworkLog::MAX_ENTRIES) {
      log_.erase(log_.begin());
      ++first_;
    }
  }

  MethodTable table_;
  std::mutex mutex_;
  Json log_ = Json::array();
  std::uint64_t first_ = 0;
  bool failing_ = false;
  int cleared_ = 0;
  std::atomic<int> answer_delay_ms_{0}, in_flight_{0}, most_in_flight_{0};
};

TEST_F(NetworkLogWindow, OpensOnceComesForwardAndIsForgottenWhenClosed) {
  Window* main = Window::create(html_window("main", "<p>main</p>"));
  // Without a running loop there is nothing to show a window with.
  EXPECT_THROW(open_window(table_), std::runtime_error);
  EXPECT_EQ(windows(), std::vector<Window*>{main});

  std::vector<Window*> after_two, after_reopen, after_close, after_new;
  std::string title;
  int width = 0, height = 0;
  bool visible_again = false;
  std::atomic<int> failures{0};
  run_with([&] {
    // Two opens at once make one window.
    std::vector<std::thread> openers;
    for (int i = 0; i < 2; ++i)
      openers.emplace_back([&] {
        try {
          open_window(table_);
        } catch (...) {
          ++failures;
        }
      });
    for (auto& t : openers) t.join();
    after_two = windows();
    ASSERT_EQ(after_two.size(), 2u);
    Window* log = after_two[1];
    run_on_main_thread([&] {
      GtkWindow* w = toplevel(kTitle);
      ASSERT_NE(w, nullptr);
      title = gtk_window_get_title(w);
      gtk_window_get_default_size(w, &width, &height);
    });
    // Opened again while hidden: the same window comes back.
    log->hide();
    open_window(table_);
    after_reopen = windows();
    visible_again = on_main<bool>([] { return gtk_widget_get_visible(GTK_WIDGET(toplevel(kTitle))) != 0; });
    // Once closed it is forgotten, and the next open makes a new one.
    log->destroy();
    run_on_main_thread([] {});
    after_close = windows();
    open_window(table_);
    after_new = windows();
  });
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(title, kTitle);
  EXPECT_EQ(width, 760);
  EXPECT_EQ(height, 440);
  EXPECT_EQ(after_reopen, after_two);
  EXPECT_TRUE(visible_again);
  EXPECT_EQ(after_close, std::vector<Window*>{main});
  ASSERT_EQ(after_new.size(), 2u);
  EXPECT_NE(after_new[1], after_two[1]);
}

// Each row as [time, method, status, status colour, ms, url], newest first.
constexpr const char* kReadRows = R"JS(
  const rows = [...document.querySelectorAll('#rows tr')].map(tr => {
    const td = [...tr.children];
    return [td[0].textContent, td[1].textContent, td[2].textContent, getComputedStyle(td[2]).color,
            td[3].textContent, td[4].textContent];
  });
  return JSON.stringify(rows);
)JS";

// The cells' rules, a case each: plain text, colours, rounding, the time's
// milliseconds; and values that would spoil the table: a 10,000-character
// method or status is cut with a mark so that the columns after it stay in
// the window, bidirectional controls are written out rather than reordering
// the text, a duration that is no number leaves its cell empty, and an error
// object shows as its JSON text.
TEST_F(NetworkLogWindow, PageShowsEntriesNewestFirstAsPlainTextAndClears) {
  test::ScopedEnv tz("TZ", "UTC");
  Json entries = Json::parse(R"([
    {"method": "GET", "status": 200, "error": "timeout", "durationMs": 12.5,
     "url": "https://api.example/<b>x</b>", "loggedAt": 1700000800.007},
    {"method": "POST", "status": 204, "durationMs": 0.4, "url": "https://api.example/upload", "loggedAt": 1700000801.25},
    {"method": "", "status": 0, "url": "", "loggedAt": 1700000802.5},
    {"loggedAt": 1700000803, "other": "kept but not shown"},
    {"durationMs": "12", "url": "https://api.example/\u202Egnp.exe", "loggedAt": 1700000804},
    {"method": "G\u2066T", "status": 200, "durationMs": "abc", "loggedAt": 1700000805,
     "url": "\u202A\u202B\u202C\u202D|\u2067\u2068\u2069"},
    {"method": "GET", "status": 500, "error": {"code": 7, "why": "\u202Efull"}, "durationMs": 2.5,
     "loggedAt": 1700000806}
  ])");
  entries[4]["method"] = std::string(10000, 'M');
  std::string overrides;  // each written out takes 8 characters
  for (int i = 0; i < 5000; ++i) overrides += "\u202E";
  entries[4]["status"] = overrides;
  entries[5]["error"] = std::string(10000, 'e');
  replace_log(entries);
  Window::create(html_window("main", "<p>main</p>"));
  std::optional<std::string> rows, head, sticky, empty_before, empty_after, fits;
  bool cleared_shown = false;
  run_with([&] {
    open_window(table_);
    ASSERT_TRUE(page_wait_for(kTitle, "return document.querySelectorAll('#rows tr').length", "7"));
    rows = page_call(kTitle, kReadRows);
    head = page_call(kTitle,
                     "return document.querySelector('header').innerText + '|' + "
                     "document.querySelector('thead').innerText");
    sticky = page_call(kTitle,
                       "const th = getComputedStyle(document.querySelector('th'));"
                       "return th.position + ' ' + th.top");
    // Nothing wider than the window, and the URL column starts inside it.
    fits = page_call(kTitle,
                     "const url = document.querySelectorAll('thead th')[4].getBoundingClientRect();"
                     "return [document.documentElement.scrollWidth <= window.innerWidth,"
                     "  url.left + 100 < window.innerWidth].join(' ')");
    empty_before = page_call(kTitle, "return String(document.getElementById('empty').hidden)");
    test::snapshot_window(kTitle, kOutput + "/network_log_rows.png");
    ASSERT_TRUE(page_call(kTitle, "document.getElementById('clear').click(); return 1"));
    cleared_shown = page_wait_for(
        kTitle, "return document.querySelectorAll('#rows tr').length + ' ' + document.getElementById('empty').hidden",
        "0 false");
    empty_after = page_call(kTitle, "return document.getElementById('empty').innerText");
  });
  const std::string red = "rgb(248, 81, 73)", green = "rgb(63, 185, 80)";
  const std::string mark = "\xE2\x80\xA6";
  ASSERT_TRUE(rows);
  EXPECT_EQ(Json::parse(*rows),
            (Json{
                {"22:26:46.000", "GET", R"(ERR: {"code":7,"why":"[U+202E]full"})", red, "3", ""},
                {"22:26:45.000", "G[U+2066]T", "ERR: " + std::string(34, 'e') + mark, red, "",
                 "[U+202A][U+202B][U+202C][U+202D]|[U+2067][U+2068][U+2069]"},
                {"22:26:44.000", std::string(9, 'M') + mark, "[U+202E][U+202E][U+202E][U+202E]" + mark, red, "",
                 "https://api.example/[U+202E]gnp.exe"},
                {"22:26:43.000", "", "", red, "", ""},
                {"22:26:42.500", "", "0", red, "", ""},
                {"22:26:41.250", "POST", "204", green, "0", "https://api.example/upload"},
                {"22:26:40.007", "GET", "ERR: timeout", red, "13", "https://api.example/<b>x</b>"},
            }));
  EXPECT_EQ(head, "Backend calls\nClear\n|TIME\tMETHOD\tSTATUS\tMS\tURL\n") << head.value_or("none");
  EXPECT_EQ(sticky, "sticky 37px");
  EXPECT_EQ(fits, "true true");
  EXPECT_EQ(empty_before, "true");
  EXPECT_TRUE(cleared_shown);
  EXPECT_EQ(empty_after, "No backend calls logged yet.");
  EXPECT_EQ(cleared_, 1);
}

// Values whose conversion to text throws in the page ({"toString": 1} has
// no function to call) or gives no text worth showing, in every shown field:
// the cell stays empty (an error shows "ERR: " and its JSON text), the rest
// of the row and every other row still show, and later polls go on. The
// time's milliseconds are cut, not rounded.
TEST_F(NetworkLogWindow, ValuesThatAreNoTextLeaveTheirCellEmptyAndThePollGoesOn) {
  test::ScopedEnv tz("TZ", "UTC");
  const Json good = {{"method", "GET"},
                     {"status", 200},
                     {"durationMs", 5},
                     {"url", "https://api.example/a"},
                     {"loggedAt", 1700000029.0079}};
  const std::string red = "rgb(248, 81, 73)", green = "rgb(63, 185, 80)";
  const Json good_row = {"22:13:49.007", "GET", "200", green, "5", "https://api.example/a"};
  struct Field {
    const char* key;
    int cell;  // in a row as kReadRows reads it
  };
  const Field fields[] = {{"loggedAt", 0}, {"method", 1}, {"status", 2}, {"durationMs", 4}, {"url", 5}, {"error", 2}};
  const Json bad_values = Json::parse(R"([{"toString": 1}, {"valueOf": "x"}, {"toString": "x"}, [{"toString": 1}]])");
  Json bad_entries = Json::array(), bad_rows = Json::array();
  for (const Field& f : fields)
    for (const Json& bad : bad_values) {
      Json entry = good;
      entry[f.key] = bad;
      bad_entries.push_back(entry);
      Json row = good_row;
      row[f.cell] = f.key == std::string("error") ? "ERR: " + bad.dump() : "";
      if (f.cell == 2) row[3] = red;           // a status that is no number, or an error
      bad_rows.insert(bad_rows.begin(), row);  // newest first
    }
  Json at_open = bad_entries;
  at_open.push_back(good);
  Json rows_at_open = bad_rows;
  rows_at_open.insert(rows_at_open.begin(), good_row);
  replace_log(at_open);

  Window::create(html_window("main", "<p>main</p>"));
  const std::string count_and_empty =
      "return document.querySelectorAll('#rows tr').length + ' ' + document.getElementById('empty').hidden";
  std::optional<std::string> shown_at_open, shown_arriving;
  bool all_at_open = false, empty_line = false, bad_arrived = false, later_arrived = false;
  run_with([&] {
    open_window(table_);
    // Present when the window opens.
    all_at_open = page_wait_for(kTitle, count_and_empty, std::to_string(rows_at_open.size()) + " true");
    shown_at_open = page_call(kTitle, kReadRows);
    ASSERT_TRUE(page_call(kTitle, "document.getElementById('clear').click(); return 1"));
    empty_line = page_wait_for(kTitle, count_and_empty, "0 false");
    // Arriving while the window is open, and an entry after them.
    replace_log(bad_entries);
    bad_arrived = page_wait_for(kTitle, count_and_empty, std::to_string(bad_rows.size()) + " true");
    append_log(good);
    later_arrived = page_wait_for(kTitle, count_and_empty, std::to_string(bad_rows.size() + 1) + " true");
    shown_arriving = page_call(kTitle, kReadRows);
  });
  EXPECT_TRUE(all_at_open);
  ASSERT_TRUE(shown_at_open);
  EXPECT_EQ(Json::parse(*shown_at_open), rows_at_open);
  EXPECT_TRUE(empty_line);
  EXPECT_TRUE(bad_arrived);
  EXPECT_TRUE(later_arrived);
  ASSERT_TRUE(shown_arriving);
  EXPECT_EQ(Json::parse(*shown_arriving), rows_at_open);
}

TEST_F(NetworkLogWindow, HeaderStaysWhileRowsScrollLongUrlsWrapAndFailedPollsChangeNothing) {
  for (int i = 0; i < 60; ++i)
    append_log({{"method", "GET"},
                {"status", 200},
                {"durationMs", i},
                {"url", "https://api.example/" + std::string(400, 'a' + i % 26)},
                {"loggedAt", 1700000000 + i}});
  Window::create(html_window("main", "<p>main</p>"));
  std::optional<std::string> layout, after_failure;
  run_with([&] {
    open_window(table_);
    ASSERT_TRUE(page_wait_for(kTitle, "return document.querySelectorAll('#rows tr').length", "60"));
    // Scrolled well down: the header bar at the top, the head row just
    // under it, and no row wider than the window.
    layout = page_call(kTitle,
                       "window.scrollTo(0, 600);"
                       "await new Promise(r => requestAnimationFrame(() => requestAnimationFrame(r)));"
                       "const top = s => Math.round(document.querySelector(s).getBoundingClientRect().top);"
                       "const lines = document.createRange();"
                       "lines.selectNodeContents(document.querySelector('#rows td.url').firstChild);"
                       "return [window.scrollY > 0, top('header'), top('th'),"
                       "  document.documentElement.scrollWidth <= window.innerWidth,"
                       "  lines.getClientRects().length > 1].join(' ')");
    // Polls that fail leave the page as it was.
    {
      std::lock_guard lock(mutex_);
      failing_ = true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1600));
    after_failure = page_call(kTitle,
                              "return document.querySelectorAll('#rows tr').length + ' ' + "
                              "document.getElementById('empty').hidden");
  });
  EXPECT_EQ(layout, "true 0 37 true true");
  EXPECT_EQ(after_failure, "60 true");
}

// At rest the page does nothing: with a full log, polls that find it
// unchanged leave the document untouched. A new entry adds its row at the
// top and takes the oldest away at the bottom, every other row staying the
// element it was. While answers are slow, a poll waits for the one before.
TEST_F(NetworkLogWindow, UnchangedPollsTouchNothingAndANewEntryChangesOnlyItsRows) {
  test::ScopedEnv tz("TZ", "UTC");
  const auto entry = [](int i) {
    return Json{{"method", "PUT"},
                {"status", 200},
                {"durationMs", i},
                {"url", "https://uploads.example/" + std::to_string(i)},
                {"loggedAt", 1700000000 + i}};
  };
  Json full = Json::array();
  for (int i = 0; i < 300; ++i) full.push_back(entry(i));
  replace_log(full);
  Window::create(html_window("main", "<p>main</p>"));
  const std::string top_url = "return document.querySelector('#rows td.url').textContent";
  std::optional<std::string> at_rest, after_new;
  bool new_shown = false, shown_after_slow = false;
  run_with([&] {
    open_window(table_);
    ASSERT_TRUE(page_wait_for(kTitle, "return document.querySelectorAll('#rows tr').length", "300"));
    // Every row marked by its place, and every change to the document kept.
    ASSERT_TRUE(page_call(
        kTitle,
        "window.changes = {added: [], removed: [], other: 0};"
        "document.querySelectorAll('#rows tr').forEach((tr, i) => { tr.mark = i; });"
        "new MutationObserver(records => { for (const r of records) {"
        "  if (r.type !== 'childList') { window.changes.other++; continue; }"
        "  r.addedNodes.forEach(n => window.changes.added.push(n.textContent));"
        "  r.removedNodes.forEach(n => window.changes.removed.push(n.mark)); } })"
        ".observe(document.documentElement, {childList: true, subtree: true, attributes: true, characterData: true});"
        "return 1"));
    std::this_thread::sleep_for(std::chrono::milliseconds(1600));  // two polls at least
    at_rest =
        page_call(kTitle, "const c = window.changes; return [c.added.length, c.removed.length, c.other].join(' ')");
    append_log(entry(300));
    new_shown = page_wait_for(kTitle, top_url, "https://uploads.example/300");
    after_new =
        page_call(kTitle,
                  "const marked = [...document.querySelectorAll('#rows tr')].filter(tr => tr.mark !== undefined);"
                  "return JSON.stringify(window.changes).slice(0, 300) + ' ' + marked.length + ' ' +"
                  "  marked[0].mark");
    // Answers that take longer than the interval.
    answer_delay_ms_ = 1000;
    std::this_thread::sleep_for(std::chrono::milliseconds(2200));
    answer_delay_ms_ = 0;
    append_log(entry(301));
    shown_after_slow = page_wait_for(kTitle, top_url, "https://uploads.example/301");
  });
  EXPECT_EQ(at_rest, "0 0 0");  // rows added, rows removed, other changes
  EXPECT_TRUE(new_shown);
  // The row of entry 0 was the last, marked 299; the others keep their marks.
  EXPECT_EQ(after_new, R"({"added":["22:18:20.000PUT200300https://uploads.example/300"],"removed":[299],"other":0})"
                       " 299 0");
  EXPECT_EQ(most_in_flight_.load(), 1);
  EXPECT_TRUE(shown_after_slow);
}

// Both windows on one real Api object. The main window shows the stand-in
// page, whose button opens the Network Log window.
class BothWindows : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!toolkit_init()) TYNDLE_SKIP_OR_FAIL("no display for the window toolkit (run under xvfb-run -a)");
    load_ssl_context(test::staged_ca_bundle());  // the uploads' TLS context
  }

  test::TempDir home_;
  test::ScopedEnv env_{"HOME", home_.path().c_str()};
};

TEST_F(BothWindows, DriveOneApiThroughTheBridge) {
  Api api(open_window);
  // An upload that the server never takes in: it waits for the cancel flag.
  test::make_dirs(home_ / ".tyndle/upload_staging");
  const std::string clip = home_ / ".tyndle/upload_staging/clip.bin";
  test::write_text(clip, std::string(16 << 20, 'x'));
  Event head_seen;
  test::TestHttpServer::Options server_options;
  server_options.receive_buffer = 4096;
  test::TestHttpServer server(
      [&head_seen](test::ServerConnection& conn) {
        test::RecordedRequest req;
        if (!conn.read_head(req)) return;
        head_seen.set();
        conn.wait_peer_closed(std::chrono::seconds(30));
      },
      server_options);

  WindowOptions o;
  o.title = "Halvek Desktop";
  o.page_path = std::string(TYNDLE_SOURCE_ROOT) + "/ui/dist/index.html";
  o.bridge = &api.methods();
  Window::create(o);

  std::optional<std::string> keys, defaults, speeds, upload, after_clear;
  bool saw_head = false, log_window = false, entry_shown = false, cleared = false, shots = false;
  run_with([&] {
    ASSERT_TRUE(page_wait_for("Halvek Desktop", "return String(!!(window.tyndle && window.tyndle.ready))", "true"));
    keys = page_call("Halvek Desktop", "return JSON.stringify(Object.keys(window.tyndle.api))");
    // Left out, the trailing parameter takes its default (thresholds null).
    defaults = page_call("Halvek Desktop",
                         "const set = await window.tyndle.api.prepare_upload_set([]);"
                         "return JSON.stringify([set.clips, set.dropped_minutes, set.verdicts])");
    // Each sample takes half a second; four at once take about that long together.
    speeds = page_call("Halvek Desktop",
                       "const api = window.tyndle.api, t0 = performance.now(), ends = [];"
                       "const all = await Promise.all([0, 1, 2, 3].map(() => api.get_network_speed().then(v => {"
                       "  ends.push(performance.now() - t0); return Object.keys(v).join(); })));"
                       "return JSON.stringify({keys: all, first: Math.min(...ends), last: Math.max(...ends)})");

    // An upload from the main window...
    const std::string start =
        "window.upload = window.tyndle.api.start_upload_batch().then(() =>"
        "  window.tyndle.api.upload_file_bytes(" +
        Json(clip).dump() + ", " + Json(server.url("/put/clip")).dump() + ", 100)); return 1";
    ASSERT_TRUE(page_call("Halvek Desktop", start));
    saw_head = head_seen.wait_for(std::chrono::seconds(10));
    // ...and the Network Log window, opened with the page's button...
    ASSERT_TRUE(page_call("Halvek Desktop", "document.getElementById('network-log').click(); return 1"));
    log_window = page_wait_for(kTitle, "return String(!!(window.tyndle && window.tyndle.ready))", "true");
    ASSERT_TRUE(log_window);
    // ...cancels it.
    ASSERT_TRUE(page_call(kTitle, "await window.tyndle.api.cancel_upload(); return 1"));
    upload = page_call("Halvek Desktop", "return JSON.stringify(await window.upload)");

    // A backend call logged by the main window shows in the Network Log window.
    ASSERT_TRUE(page_call("Halvek Desktop",
                          "await window.tyndle.api.log_backend_call({method: 'GET', status: 200, durationMs: 41.5,"
                          "  url: 'https://backend.example/v1/sessions'}); return 1"));
    entry_shown = page_wait_for(kTitle, "return document.querySelectorAll('#rows tr').length", "1");
    shots = test::snapshot_window("Halvek Desktop", kOutput + "/both_windows_main.png") &&
            test::snapshot_window(kTitle, kOutput + "/both_windows_network_log.png");
    ASSERT_TRUE(page_call(kTitle, "document.getElementById('clear').click(); return 1"));
    cleared = page_wait_for(
        kTitle, "return document.querySelectorAll('#rows tr').length + ' ' + document.getElementById('empty').hidden",
        "0 false");
    after_clear = page_call("Halvek Desktop", "return JSON.stringify(await window.tyndle.api.get_network_log())");
  });

  EXPECT_EQ(keys, R"(["get_upload_history","clear_upload_history","record_upload","record_event","get_session",)"
                  R"("save_session","clear_session","get_deletion_pending","set_deletion_pending",)"
                  R"("clear_deletion_pending","get_drives","list_files","list_all_files","is_drive_readable",)"
                  R"("check_tesla_structure","scan_footage","prepare_upload_set","get_network_speed",)"
                  R"("get_device_mac","get_cpu_core_count","start_upload_batch","cancel_upload",)"
                  R"("upload_file_bytes","open_google_signin","open_apple_signin",)"
                  R"("wait_for_reset_password_callback","log_diag","log_backend_call","get_network_log",)"
                  R"("get_network_log_changes","clear_network_log","open_network_log_window"])");
  EXPECT_EQ(defaults, "[[],0,[]]");
  ASSERT_TRUE(speeds);
  const Json s = Json::parse(*speeds);
  EXPECT_EQ(s["keys"], Json({"upload,download", "upload,download", "upload,download", "upload,download"}));
  // One after another they would need two seconds, the last ending 1.5 s
  // after the first; together they end close to each other, well before that.
  EXPECT_LT(s["last"].get<double>() - s["first"].get<double>(), 1000.0) << *speeds;
  EXPECT_LT(s["last"].get<double>(), 1900.0) << *speeds;
  EXPECT_TRUE(saw_head);
  EXPECT_TRUE(log_window);
  EXPECT_EQ(upload, R"({"ok":false,"reason":"cancelled"})");
  EXPECT_TRUE(entry_shown);
  EXPECT_TRUE(shots);
  EXPECT_TRUE(cleared);
  EXPECT_EQ(after_clear, "[]");
}

}  // namespace
}  // namespace tyndle
