// The window, its bundle server origin and the script bridge, for real under
// Xvfb. Pages report back by calling the test's own `report` method, which
// closes the windows and so ends the event loop.
//
// The event loop runs once per process, so every test needs a process of its
// own: CTest runs each one separately (run the binary with --gtest_filter for
// a single test).
#include <glib.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/bundle_server.h"
#include "platform/script_bridge.h"
#include "platform/window_gtk.h"
#include "support/skip_or_fail.h"
#include "support/test_util.h"
#include "support/window_util.h"
#include "util/errors.h"
#include "util/event.h"
#include "util/method_table.h"

namespace tyndle {
namespace {
using test::click;
using test::find_view;
using test::logged;
using test::snapshot_window;

const std::string kFixtures = std::string(TYNDLE_FIXTURES) + "/window";

WindowOptions page_window(const std::string& title, const std::string& page_path) {
  WindowOptions o;
  o.title = title;
  o.page_path = page_path;
  return o;
}

WindowOptions html_window(const std::string& title, const std::string& html, bool hidden = false) {
  WindowOptions o;
  o.title = title;
  o.html = html;
  o.hidden = hidden;
  return o;
}

class WindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!toolkit_init()) TYNDLE_SKIP_OR_FAIL("no display for the window toolkit (run under xvfb-run -a)");
    test::capture_toolkit_log();
    table_.add(Method{"echo", {{"value", std::nullopt}}, [](const std::vector<Json>& a) { return a[0]; }});
    table_.add(Method{"add", {{"a", std::nullopt}, {"b", Json(10)}}, [](const std::vector<Json>& a) {
                        return Json(a[0].get<int>() + a[1].get<int>());
                      }});
    table_.add(Method{"nothing", {}, [](const std::vector<Json>&) { return Json(); }});
    table_.add(Method{"fail", {}, [](const std::vector<Json>&) -> Json { throw ValueError("boom: bad input"); }});
    table_.add(Method{"slow", {{"seconds", std::nullopt}}, [this](const std::vector<Json>& a) {
                        int now = ++active_;
                        int seen = max_active_.load();
                        while (now > seen && !max_active_.compare_exchange_weak(seen, now)) {
                        }
                        std::this_thread::sleep_for(std::chrono::duration<double>(a[0].get<double>()));
                        --active_;
                        return a[0];
                      }});
    table_.add(Method{"report", {{"outcome", std::nullopt}}, [this](const std::vector<Json>& a) {
                        {
                          std::lock_guard lock(mutex_);
                          report_ = a[0];
                        }
                        if (after_report_) after_report_();
                        close_all();
                        return Json();
                      }});
  }

  Window* open(WindowOptions options) {
    if (options.bridge == nullptr) options.bridge = &table_;
    Window* w = Window::create(options);
    track(w);
    return w;
  }

  void track(Window* w) {
    std::lock_guard lock(mutex_);
    windows_.push_back(w);
    w->on_loaded([this](Window& win) {
      std::lock_guard l(mutex_);
      loaded_.push_back("page loaded: " + win.current_url().value_or("None"));
    });
  }

  void close_all() {
    std::vector<Window*> all;
    {
      std::lock_guard lock(mutex_);
      all = windows_;
    }
    for (auto* w : all) w->destroy();
  }

  // Runs the event loop until a page reports or the time runs out.
  std::optional<Json> run(bool debug = false, const std::optional<std::string>& icon = std::nullopt,
                          std::function<void()> worker = {}, guint guard_seconds = 20) {
    guint guard = g_timeout_add_seconds(
        guard_seconds,
        [](gpointer self) -> gboolean {
          static_cast<WindowTest*>(self)->close_all();
          return G_SOURCE_REMOVE;
        },
        this);
    run_event_loop(debug, icon, std::move(worker));
    g_source_remove(guard);
    std::lock_guard lock(mutex_);
    return report_;
  }

  std::vector<std::string> loaded() {
    std::lock_guard lock(mutex_);
    return loaded_;
  }

  static std::string fixture_html(const std::string& name, const std::string& foreign_origin) {
    std::string html = test::read_text(kFixtures + "/" + name);
    for (size_t p; (p = html.find("FOREIGN_ORIGIN")) != std::string::npos;) html.replace(p, 14, foreign_origin);
    return html;
  }

  MethodTable table_;
  std::function<void()> after_report_;
  std::atomic<int> active_{0}, max_active_{0};
  std::mutex mutex_;
  std::optional<Json> report_;
  std::vector<Window*> windows_;
  std::vector<std::string> loaded_;
};

TEST_F(WindowTest, PageCallsTheBridgeAndGetsJsonResults) {
  Window* w = open(page_window("bridge", kFixtures + "/bridge.html"));
  auto report = run();
  ASSERT_TRUE(report) << "the page never reported";
  const Json& r = *report;
  const std::string url = process_bundle_server().origin() + "/bridge.html";

  // The start-up's "page loaded" line, from the loaded event and current_url.
  EXPECT_EQ(loaded(), std::vector<std::string>{"page loaded: " + url});
  EXPECT_EQ(w->current_url(), url);

  EXPECT_TRUE(r["readyAtStart"].get<bool>());
  EXPECT_EQ(r["events"], 1);
  EXPECT_EQ(r["methods"], Json::parse(R"(["add","echo","fail","nothing","report","slow"])"));
  EXPECT_TRUE(r["frozen"].get<bool>());
  EXPECT_EQ(r["echo"], Json::parse(R"({"ok":true,"value":{"a":[1,"x",null,true],"ü":2.5,"s":"€ \"q\" \n"}})"));
  EXPECT_EQ(r["addDefault"], Json::parse(R"({"ok":true,"value":11})"));
  EXPECT_EQ(r["addBoth"], Json::parse(R"({"ok":true,"value":3})"));
  EXPECT_EQ(r["nothing"], Json::parse(R"({"ok":true,"value":null})"));

  // Errors reach the page as rejections with the kind as the Error's name.
  EXPECT_EQ(r["fail"], Json::parse(R"({"ok":false,"name":"ValueError","message":"boom: bad input","isError":true})"));
  for (const char* key : {"tooFew", "tooMany", "wrongType"}) {
    EXPECT_FALSE(r[key]["ok"].get<bool>()) << key;
    EXPECT_EQ(r[key]["name"], "TypeError") << key;
  }
  EXPECT_EQ(r["tooFew"]["message"], "echo() takes 1 positional argument but 0 were given");
  EXPECT_EQ(r["tooMany"]["message"], "echo() takes 1 positional argument but 2 were given");

  // Two one-second calls run side by side.
  EXPECT_EQ(r["slow"], Json::parse(R"({"ok":true,"value":[1,1]})"));
  EXPECT_LT(r["slowMs"].get<double>(), 1800.0);
  EXPECT_GE(r["slowMs"].get<double>(), 990.0);
  EXPECT_EQ(max_active_.load(), 2);

  // Without the injected script's secret a message is refused and logged.
  EXPECT_FALSE(r["forged"]["ok"].get<bool>());
  EXPECT_TRUE(logged("bridge message refused (missing secret)"));
}

TEST_F(WindowTest, HostilePageNeitherReadsTheSecretNorGetsPastTheArgumentChecks) {
  open(page_window("hostile", kFixtures + "/hostile.html"));
  auto report = run();
  ASSERT_TRUE(report) << "the page never reported";
  const Json& r = *report;
  // The page's Object.prototype.toJSON saw every object serialised for the
  // bridge, and none of them held the secret.
  EXPECT_EQ(r["secretSeen"], Json::array());
  EXPECT_EQ(r["plain"], Json::parse(R"({"ok":true,"value":7})"));
  // A lone surrogate is no text: a TypeError that says so, not a refusal.
  for (const char* key : {"loneHigh", "loneLow", "loneKey"}) {
    EXPECT_EQ(r[key]["name"], "TypeError") << key << ": " << r[key];
    EXPECT_TRUE(r[key]["isTypeError"].get<bool>()) << key;
    EXPECT_NE(r[key]["message"].get<std::string>().find("lone UTF-16 surrogate"), std::string::npos) << key;
  }
  EXPECT_TRUE(r["pair"]["ok"].get<bool>()) << r["pair"];
  EXPECT_TRUE(r["escapedText"]["ok"].get<bool>()) << r["escapedText"];  // a backslash and "ud800" is text
  // Nesting: the message and its argument array take two of the 256 levels.
  // One past the limit is refused by the native side before anything copies
  // the value; far past it, already by the page's side.
  EXPECT_TRUE(r["depth254"]["ok"].get<bool>()) << r["depth254"];
  EXPECT_EQ(r["depth255"]["name"], "ValueError") << r["depth255"];
  EXPECT_EQ(r["depth100000"]["name"], "ValueError") << r["depth100000"];
  // A cycle is no nesting: the serialiser's own TypeError.
  EXPECT_EQ(r["cyclic"]["name"], "TypeError") << r["cyclic"];
  EXPECT_TRUE(r["cyclic"]["isTypeError"].get<bool>()) << r["cyclic"];
  EXPECT_TRUE(r["after"]["ok"].get<bool>());
  EXPECT_FALSE(logged("bridge message refused"));
}

TEST_F(WindowTest, PageHooksOnEveryGlobalNeverSeeTheSecret) {
  open(page_window("hooks", kFixtures + "/hooks.html"));
  auto report = run();
  ASSERT_TRUE(report) << "the page never reported";
  const Json& r = *report;
  // Prototype getters and setters, toJSON, Symbol.toPrimitive, replaced
  // JSON, Function.prototype.call/apply/bind, Promise, RegExp and Array
  // methods, and the page's own postMessage: none of them is handed the
  // secret, and calls still answer as they should.
  EXPECT_EQ(r["secretSeen"], Json::array());
  EXPECT_EQ(r["postCalls"], 0);
  // The hooks did sit on the bridge's path: its serialiser, its lone
  // surrogate check, its reply and its errors went through them.
  for (const char* hook : {"toJSON", "test", "then", "nameSet"}) EXPECT_GT(r["hits"][hook], 0) << hook;
  EXPECT_EQ(r["echo"], Json::parse(R"({"ok":true,"value":{"a":[1,"x"],"s":"text"}})"));
  EXPECT_EQ(r["fail"], Json::parse(R"({"ok":false,"message":"boom: bad input"})"));
  EXPECT_EQ(r["tooMany"]["ok"], false);
  EXPECT_EQ(r["lone"]["ok"], false);
  EXPECT_EQ(r["deep"]["ok"], false);
  // Messages without the secret, or that are not text, are refused.
  EXPECT_EQ(r["forged"], Json::parse("[false,false,false,false,false,false]"));
  EXPECT_EQ(r["after"], Json::parse(R"({"ok":true,"value":7})"));
}

TEST_F(WindowTest, ArgumentsUpToTheCapAndThousandsOfCallsAtOnceAllAnswer) {
  std::atomic<int> echoed{0};
  table_.add(Method{"count_echo", {{"value", std::nullopt}}, [&](const std::vector<Json>& a) {
                      ++echoed;
                      return a[0];
                    }});
  open(html_window("load",
                   "<!doctype html><script>"
                   "window.addEventListener('tyndleready', async () => {"
                   "  const api = window.tyndle.api, result = {};"
                   // Just under the cap of 16 MiB characters, with the head of the message.
                   "  const big = 'abcd'.repeat(4 * 1024 * 1024 - 64) + '\\u00e9\\u20ac';"
                   "  try { const back = await api.count_echo(big); result.big = back === big; }"
                   "  catch (e) { result.big = e.name + ': ' + e.message; }"
                   "  try { await api.count_echo('x'.repeat(16 * 1024 * 1024)); result.over = 'answered'; }"
                   "  catch (e) { result.over = e.name + ': ' + e.message; }"
                   "  const calls = [];"
                   "  for (let i = 0; i < 3000; i++) calls.push(api.add(i, 1).then(v => v === i + 1, e => e.name));"
                   "  const answers = await Promise.all(calls);"
                   "  result.calls = answers.filter(a => a === true).length;"
                   "  result.other = answers.filter(a => a !== true).slice(0, 3);"
                   "  await api.report(result);"
                   "});</script>"));
  auto report = run(false, std::nullopt, {}, 50);
  ASSERT_TRUE(report) << "the page never reported";
  EXPECT_EQ((*report)["big"], true) << *report;
  // Refused by the page's script before anything is posted: the native side
  // never sees it, so the main thread never copies it.
  const std::string over = (*report)["over"].get<std::string>();
  EXPECT_TRUE(over.starts_with("ValueError: a bridge message of 167773")) << over;
  EXPECT_TRUE(over.ends_with(" characters is over the limit of 16 MiB (16777216 characters)")) << over;
  EXPECT_EQ(echoed.load(), 1);
  EXPECT_FALSE(logged("bridge message refused"));
  EXPECT_EQ((*report)["calls"], 3000) << *report;
}

TEST_F(WindowTest, CallsPastTheLimitInFlightAreRefusedAtOnce) {
  Event release;
  std::atomic<int> held{0}, most{0};
  table_.add(Method{"hold", {}, [&](const std::vector<Json>&) {
                      const int now = ++held;
                      for (int seen = most.load(); now > seen && !most.compare_exchange_weak(seen, now);) {
                      }
                      release.wait_for(std::chrono::seconds(20));
                      --held;
                      return Json();
                    }});
  open(html_window("limit",
                   "<!doctype html><script>"
                   "window.addEventListener('tyndleready', async () => {"
                   "  const api = window.tyndle.api, calls = [];"
                   "  for (let i = 0; i < " +
                       std::to_string(kMaxBridgeCallsInFlight + 10) +
                       "; i++)"
                       "    calls.push(api.hold().then(() => 'ok', e => e.name + ': ' + e.message));"
                       "  const answers = await Promise.all(calls);"
                       "  const after = await api.add(1, 2);"
                       "  await api.report({held: answers.filter(a => a === 'ok').length,"
                       "                    refused: answers.filter(a => a !== 'ok'), after});"
                       "});</script>"));
  bool all_held = false;
  auto report = run(false, std::nullopt, [&] {
    all_held = test::wait_for([&] { return held.load() >= kMaxBridgeCallsInFlight; });
    // The calls past the limit were posted with the others; give them time to
    // be refused, then let the held ones answer.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    release.set();
  });
  ASSERT_TRUE(report) << "the page never reported";
  EXPECT_TRUE(all_held);
  EXPECT_EQ(most.load(), kMaxBridgeCallsInFlight);
  EXPECT_EQ((*report)["held"], kMaxBridgeCallsInFlight) << *report;
  EXPECT_EQ((*report)["refused"],
            Json(std::vector<std::string>(10,
                                          "RuntimeError: too many bridge calls at once: 256 are still running, so "
                                          "this call was refused")));
  EXPECT_EQ((*report)["after"], 3);  // once they answered, calls run again
}

TEST_F(WindowTest, ANewDocumentEndsTheCallsOfTheDocumentItReplaced) {
  // The first document moves within itself (a fragment, a history entry),
  // which is no new document, then starts a call that waits for its stop
  // and reloads; the second document reports.
  Event stopped;
  table_.add(Method{
      .name = "wait_for_stop", .params = {}, .stoppable_fn = [&](const std::vector<Json>&, std::stop_token stop) {
        Event never;
        never.wait_for(std::chrono::seconds(20), stop);
        if (stop.stop_requested()) stopped.set();
        return Json("ended");
      }});
  std::atomic<int> notes{0};
  table_.add(Method{"note", {{"text", std::nullopt}}, [&](const std::vector<Json>& a) {
                      ++notes;
                      return a[0];
                    }});
  test::TempDir bundle;
  test::write_text(bundle / "reload.html",
                   "<!doctype html><script>"
                   "window.addEventListener('tyndleready', async () => {"
                   "  const api = window.tyndle.api;"
                   "  if (sessionStorage.getItem('seen') === null) {"
                   "    sessionStorage.setItem('seen', '1');"
                   "    location.hash = '#moved';"
                   "    history.pushState({}, '', 'reload.html?pushed');"
                   "    await api.note('moved within the first document');"
                   "    api.wait_for_stop().then(v => api.note('old: ' + v), e => api.note('old: ' + e.name));"
                   "    setTimeout(() => location.reload(), 300);"
                   "    return;"
                   "  }"
                   "  await api.report(location.search);"
                   "});</script>");
  open(page_window("reload", bundle / "reload.html"));
  bool ended = false;
  auto report = run(false, std::nullopt, [&] { ended = stopped.wait_for(std::chrono::seconds(15)); });
  ASSERT_TRUE(report) << "the second document never reported";
  EXPECT_EQ(*report, "?pushed");
  EXPECT_TRUE(ended);
  // The old document's call ended with its document and answered nobody: its
  // continuation never ran, so its note never came.
  EXPECT_EQ(notes.load(), 1);
}

TEST_F(WindowTest, CallsStillRunningWhenTheirWindowCloses) {
  // The page starts calls that answer after its window is gone, as a poll of
  // a window being closed does; the answers go nowhere and harm nothing.
  std::atomic<int> finished{0};
  Event started;
  table_.add(Method{"linger", {}, [&](const std::vector<Json>&) {
                      started.set();
                      std::this_thread::sleep_for(std::chrono::milliseconds(700));
                      ++finished;
                      return Json(std::string(1 << 20, 'x'));
                    }});
  open(html_window("keeper", "<p>keeper</p>"));
  Window* closing = open(html_window("closing",
                                     "<script>window.addEventListener('tyndleready', () => {"
                                     "  for (let i = 0; i < 20; i++) window.tyndle.api.linger();"
                                     "});</script>"));
  bool closed_first = false, still_works = false;
  run(false, std::nullopt, [&] {
    if (started.wait_for(std::chrono::seconds(10))) {
      closing->destroy();
      closed_first = finished.load() == 0;
      std::this_thread::sleep_for(std::chrono::milliseconds(1500));
      still_works = windows().size() == 1 && windows()[0]->evaluate_js_sync("1 + 1");
    }
    close_all();
  });
  EXPECT_TRUE(closed_first);
  EXPECT_EQ(finished.load(), 20);
  EXPECT_TRUE(still_works);
}

TEST_F(WindowTest, InlineHtmlHasTheBundleOriginAndTheBridge) {
  Window* w = open(html_window("inline",
                               "<!doctype html><script>"
                               "window.tyndle.api.echo(location.href).then(v => window.tyndle.api.report(v));"
                               "</script>"));
  auto report = run();
  ASSERT_TRUE(report);
  const std::string base = process_bundle_server().origin() + "/";
  EXPECT_EQ(*report, base);
  EXPECT_EQ(w->current_url(), base);
  EXPECT_EQ(loaded(), std::vector<std::string>{"page loaded: " + base});
}

TEST_F(WindowTest, ContentOfOtherOriginsGetsNoBridge) {
  BundleServer foreign(kFixtures + "/foreign");
  open(html_window("frames", fixture_html("frames.html", foreign.origin())));
  auto report = run();
  ASSERT_TRUE(report);
  const Json& r = *report;
  // The sandboxed frame has an opaque origin: no bridge object, and a forged
  // message to the handler is refused.
  const Json& sandboxed = r["reports"]["sandboxed"];
  EXPECT_EQ(sandboxed["tyndle"], "undefined");
  EXPECT_FALSE(sandboxed.contains("forged")) << sandboxed.dump();
  // The frame of another origin is never loaded, and no window opens (the
  // popup blocker stops window.open without a user gesture; a gesture would
  // meet the refused new-window decision).
  EXPECT_FALSE(r["reports"].contains("foreign")) << r.dump();
  EXPECT_TRUE(r["opened"].is_null()) << r.dump();
  EXPECT_TRUE(logged("navigation refused: " + foreign.origin() + "/foreign.html"));
}

TEST_F(WindowTest, LinkToANewWindowIsNotOpened) {
  BundleServer foreign(kFixtures + "/foreign");
  Window* w = open(html_window("link",
                               "<style>a{position:fixed;inset:0;display:block}</style>"
                               "<a target='_blank' href='" +
                                   foreign.origin() +
                                   "/popup.html'>open</a>"
                                   "<script>document.querySelector('a').addEventListener('click', () =>"
                                   "  setTimeout(() => window.tyndle.api.report(location.href), 800));</script>"));
  // Clicks until the page has seen one (it reports and the window closes).
  w->on_loaded([](Window&) {
    g_timeout_add(
        200,
        [](gpointer) -> gboolean {
          WebKitWebView* view = find_view("link");
          if (view == nullptr) return G_SOURCE_REMOVE;
          if (gtk_widget_get_window(GTK_WIDGET(view)) != nullptr) click(view, 50, 50);
          return G_SOURCE_CONTINUE;
        },
        nullptr);
  });
  auto report = run();
  ASSERT_TRUE(report) << "the click never reached the page";
  EXPECT_EQ(*report, process_bundle_server().origin() + "/");
  EXPECT_TRUE(logged("new window refused: " + foreign.origin() + "/popup.html"));
  EXPECT_EQ(loaded().size(), 1u);
}

TEST_F(WindowTest, NavigationToAnotherOriginIsRefused) {
  BundleServer foreign(kFixtures + "/foreign");
  Window* w = open(html_window("navigate", fixture_html("navigate.html", foreign.origin())));
  auto report = run();
  ASSERT_TRUE(report) << "the page left (loaded: " << testing::PrintToString(loaded()) << ")";
  const std::string base = process_bundle_server().origin() + "/";
  EXPECT_EQ((*report)["href"], base);
  EXPECT_EQ(w->current_url(), base);
  EXPECT_EQ(loaded(), std::vector<std::string>{"page loaded: " + base});
  EXPECT_TRUE(logged("navigation refused: " + foreign.origin() + "/foreign.html"));
}

TEST_F(WindowTest, MissingEntryPageStillOpensTheWindow) {
  test::TempDir tmp;
  Window* w = open(page_window("missing", tmp / "index.html"));
  bool extras = true;
  w->on_loaded([this, &extras](Window&) {
    extras = webkit_settings_get_enable_developer_extras(webkit_web_view_get_settings(find_view("missing")));
    close_all();
  });
  run();
  EXPECT_FALSE(extras);  // no debug mode, no inspector
  const std::string url = process_bundle_server().origin() + "/index.html";
  EXPECT_EQ(loaded(), std::vector<std::string>{"page loaded: " + url});
  EXPECT_EQ(w->current_url(), url);
  // Once closed, a window's members do nothing, and the loop cannot run again.
  w->show();
  w->evaluate_js("1");
  EXPECT_THROW(run_event_loop(false, std::nullopt), std::logic_error);
}

TEST_F(WindowTest, WindowsCanBeOpenedFromBridgeCalls) {
  // As a bridge method that opens a second window does: from its own thread.
  table_.add(Method{"open_second", {}, [this](const std::vector<Json>&) {
                      WindowOptions o;
                      o.title = "second";
                      o.bridge = &table_;
                      o.html = "<script>window.tyndle.api.report('from the second window')</script>";
                      track(Window::create(o));
                      return Json();
                    }});
  Window* first = open(html_window("first", "<script>window.tyndle.api.open_second()</script>"));
  Window* hidden = open(html_window("hidden", "<p>hidden</p>", true));
  // Debug mode reaches windows made before and during the loop, and never
  // opens the inspector by itself.
  std::map<std::string, std::pair<bool, bool>> inspector;  // title -> (extras, inspector open)
  for (Window* w : {first, hidden}) {
    w->on_loaded([&inspector](Window&) {
      for (const char* title : {"first", "second", "hidden"}) {
        if (WebKitWebView* view = find_view(title)) {
          inspector[title] = {webkit_settings_get_enable_developer_extras(webkit_web_view_get_settings(view)),
                              webkit_web_inspector_get_web_view(webkit_web_view_get_inspector(view)) != nullptr};
        }
      }
    });
  }
  auto report = run(/*debug=*/true, kFixtures + "/icon.png");
  ASSERT_TRUE(report);
  EXPECT_EQ(*report, "from the second window");
  for (const char* title : {"first", "hidden"}) {
    ASSERT_TRUE(inspector.count(title)) << title;
    EXPECT_TRUE(inspector[title].first) << title;
    EXPECT_FALSE(inspector[title].second) << title;
  }
  EXPECT_TRUE(first->current_url().has_value());
  EXPECT_TRUE(hidden->current_url().has_value());
}

TEST_F(WindowTest, ClosedWindowsLeaveTheListAndRunTheirHandlersOnce) {
  Window* a = open(html_window("a", "<p>a</p>"));
  Window* b = open(html_window("b", "<p>b</p>"));
  Window* c = open(html_window("c", "<p>c</p>", /*hidden=*/true));
  EXPECT_EQ(windows(), (std::vector<Window*>{a, b, c}));
  std::atomic<int> closed{0}, late{0};
  std::atomic<bool> on_main{false};
  std::vector<Window*> left_when_closed;
  const auto main_id = std::this_thread::get_id();
  b->on_closed([&](Window& w) {
    ++closed;
    on_main = std::this_thread::get_id() == main_id;
    left_when_closed = windows();
    EXPECT_EQ(&w, b);
    EXPECT_FALSE(w.is_open());
  });
  std::vector<Window*> after;
  run(false, std::nullopt, [&] {
    b->destroy();
    b->destroy();  // a second close finds nothing to do
    run_on_main_thread([] {});
    b->on_closed([&](Window&) { ++late; });  // added too late: runs at once, from the loop
    run_on_main_thread([] {});
    after = windows();
    close_all();
  });
  EXPECT_EQ(closed.load(), 1);
  EXPECT_EQ(late.load(), 1);
  EXPECT_TRUE(on_main.load());
  EXPECT_EQ(left_when_closed, (std::vector<Window*>{a, c}));
  EXPECT_EQ(after, (std::vector<Window*>{a, c}));
  EXPECT_TRUE(windows().empty());
  EXPECT_FALSE(a->is_open());
}

TEST_F(WindowTest, WorkHandedToTheMainThreadRunsThereAndItsErrorsComeBack) {
  open(html_window("main", "<p>main</p>"));
  // Before the loop runs, another thread cannot wait for the main thread.
  bool refused = false, script_refused = false;
  std::thread([&] {
    try {
      run_on_main_thread([] {});
    } catch (const std::logic_error&) {
      refused = true;
    }
    script_refused = !windows().front()->evaluate_js_sync("1");
  }).join();
  EXPECT_TRUE(refused);
  EXPECT_TRUE(script_refused);
  bool ran_inline = false;
  run_on_main_thread([&] { ran_inline = true; });  // from the main thread: at once
  EXPECT_TRUE(ran_inline);
  EXPECT_FALSE(event_loop_running());

  const auto main_id = std::this_thread::get_id();
  std::atomic<bool> worker_on_main{true}, running_seen{false}, work_on_main{false}, error_back{false};
  run(false, std::nullopt, [&] {
    worker_on_main = std::this_thread::get_id() == main_id;
    running_seen = event_loop_running();
    run_on_main_thread([&] { work_on_main = std::this_thread::get_id() == main_id; });
    try {
      run_on_main_thread([] { throw ValueError("from the main thread"); });
    } catch (const ValueError& e) {
      error_back = std::string(e.what()) == "from the main thread";
    }
    // The worker's own failure is logged and leaves the loop running; the
    // loop then ends on request with the window still open.
    g_timeout_add(
        300,
        [](gpointer) -> gboolean {
          if (event_loop_running() && logged("background work failed: worker gave up")) quit_event_loop();
          return G_SOURCE_CONTINUE;
        },
        nullptr);
    throw std::runtime_error("worker gave up");
  });
  EXPECT_FALSE(worker_on_main.load());
  EXPECT_TRUE(running_seen.load());
  EXPECT_TRUE(work_on_main.load());
  EXPECT_TRUE(error_back.load());
  EXPECT_TRUE(logged("background work failed: worker gave up"));
  EXPECT_FALSE(event_loop_running());
  EXPECT_EQ(windows().size(), 1u);  // quit, not closed
}

TEST_F(WindowTest, ScriptsRunSynchronouslyOnceThePageHasLoaded) {
  const std::string page = "<!doctype html><script>function setProgress(p) { document.title = 'at ' + p; }</script>";
  Window* early = open(html_window("early", page, /*hidden=*/true));
  // From the main thread before the loop: the context is spun until the
  // page has loaded and the script has run.
  EXPECT_TRUE(early->evaluate_js_sync("setProgress(1)"));
  EXPECT_TRUE(early->evaluate_js_sync("if (document.title !== 'at 1') throw new Error('not run')"));

  Window* w = open(html_window("progress", page));
  std::map<std::string, bool> got;
  run(false, std::nullopt, [&] {
    // The worker starts as the loop does, most likely before the page has loaded.
    got["first"] = w->evaluate_js_sync("setProgress(37)");
    got["seen"] = w->evaluate_js_sync("if (document.title !== 'at 37') throw new Error('not run')");
    got["throws"] = w->evaluate_js_sync("throw new Error('on purpose')");
    got["syntax"] = w->evaluate_js_sync("this is not a script");
    w->destroy();
    got["gone"] = w->evaluate_js_sync("setProgress(38)");
    close_all();
  });
  EXPECT_EQ(got, (std::map<std::string, bool>{
                     {"first", true}, {"seen", true}, {"throws", false}, {"syntax", false}, {"gone", false}}));
  EXPECT_TRUE(logged("script failed: "));
}

TEST_F(WindowTest, RestoreShowsAHiddenFramelessWindow) {
  WindowOptions o = html_window("frameless", "<p>x</p>", /*hidden=*/true);
  o.decorated = false;
  Window* w = open(o);
  open(html_window("other", "<p>y</p>"));
  bool decorated = true, visible_before = true, visible_after = false;
  run(false, std::nullopt, [&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    run_on_main_thread([&] {
      GtkWidget* top = gtk_widget_get_toplevel(GTK_WIDGET(find_view("frameless")));
      decorated = gtk_window_get_decorated(GTK_WINDOW(top));
      visible_before = gtk_widget_get_visible(top);
    });
    w->restore();
    run_on_main_thread(
        [&] { visible_after = gtk_widget_get_visible(gtk_widget_get_toplevel(GTK_WIDGET(find_view("frameless")))); });
    close_all();
  });
  EXPECT_FALSE(decorated);
  EXPECT_FALSE(visible_before);
  EXPECT_TRUE(visible_after);
}

TEST_F(WindowTest, AHugeObjectAndASmallCallSentDuringItBothArriveWhole) {
  // 120,000 members, 2 MB of JSON: its message is parsed on its call's
  // thread while the main loop goes on handing over other calls' messages
  // and replies. How long the small call waits is measured by
  // bench_bridge_json; here both calls must arrive whole, the big object with
  // its members in order.
  table_.add(Method{"members", {{"value", std::nullopt}}, [](const std::vector<Json>& a) {
                      const Json& v = a[0];
                      return Json::array({v.size(), v.begin().key(), std::prev(v.end()).key(), v["k60000"]});
                    }});
  open(html_window("huge",
                   "<!doctype html><script>"
                   "window.addEventListener('tyndleready', async () => {"
                   "  const api = window.tyndle.api, result = {};"
                   "  const big = {};"
                   "  for (let i = 119999; i >= 0; i--) big['k' + i] = i;"
                   "  const pending = api.members(big);"
                   "  await new Promise(r => setTimeout(r, 50));"
                   "  result.small = await api.echo('small');"
                   "  result.members = await pending;"
                   "  await api.report(result);"
                   "});</script>"));
  auto report = run(false, std::nullopt, {}, 50);
  ASSERT_TRUE(report) << "the page never reported";
  const Json& r = *report;
  EXPECT_EQ(r["members"], Json::parse(R"([120000, "k119999", "k0", 60000])")) << r;
  EXPECT_EQ(r["small"], "small");
}

// Nothing the page stores reaches the disk, so nothing survives the run.
class EphemeralTest : public WindowTest {
 protected:
  void SetUp() override { WindowTest::SetUp(); }  // after the folders below are in place

  test::TempDir home_;
  test::ScopedEnv data_{"XDG_DATA_HOME", (home_ / "data").c_str()};
  test::ScopedEnv cache_{"XDG_CACHE_HOME", (home_ / "cache").c_str()};
  test::ScopedEnv config_{"XDG_CONFIG_HOME", (home_ / "config").c_str()};
};

TEST_F(EphemeralTest, PageStorageStaysInMemory) {
  open(html_window("storage",
                   "<script>"
                   "localStorage.setItem('k', 'v');"
                   "document.cookie = 'c=1; max-age=3600';"
                   "const req = indexedDB.open('db', 1);"
                   "req.onupgradeneeded = () => req.result.createObjectStore('s');"
                   "req.onsuccess = () => {"
                   "  const tx = req.result.transaction('s', 'readwrite');"
                   "  tx.objectStore('s').put('value', 'key');"
                   "  tx.oncomplete = () => setTimeout(() => window.tyndle.api.report("
                   "      {ls: localStorage.getItem('k'), cookie: document.cookie}), 500);"
                   "};"
                   "</script>"));
  auto report = run();
  ASSERT_TRUE(report);
  EXPECT_EQ((*report)["ls"], "v");  // storage works within the run
  EXPECT_EQ((*report)["cookie"], "c=1");
  // A persistent engine keeps its files under the program's name (other
  // libraries, such as the shader cache, may write elsewhere).
  const std::string program = g_get_prgname();
  std::vector<std::string> files;
  for (const auto& e : std::filesystem::recursive_directory_iterator(home_.path()))
    if (!e.is_directory() && e.path().string().find("/" + program + "/") != std::string::npos)
      files.push_back(e.path().string());
  EXPECT_TRUE(files.empty()) << testing::PrintToString(files);
}

// The stand-in page with three kinds of get_drives answer; a screenshot of
// each goes to the test output folder.
struct StandInCase {
  const char* name;
  bool has_get_drives;
  bool throws;
  const char* expect;
  bool has_records;
  const char* expect_records;
};

void PrintTo(const StandInCase& c, std::ostream* os) { *os << c.name; }

class StandInPage : public WindowTest, public ::testing::WithParamInterface<StandInCase> {};

TEST_P(StandInPage, ShowsTheBridgeStateAndDrives) {
  const StandInCase& c = GetParam();
  if (c.has_records) {
    table_.add(Method{"get_upload_history", {}, [](const std::vector<Json>&) {
                        return Json::parse(R"([{"file": "a.mp4"}, {"file": "b.mp4"}])");
                      }});
  }
  if (c.has_get_drives) {
    table_.add(Method{"get_drives", {}, [&c](const std::vector<Json>&) -> Json {
                        if (c.throws) throw OsError(5, "", "/media/user/TESLADRIVE");
                        return Json::parse(R"([{"path": "/media/user/TESLADRIVE", "name": "TESLADRIVE",
                                               "device": "/dev/sdb1", "total": "58.6 GB", "used": "21.3 GB",
                                               "free": "37.3 GB", "percent": 36.4}])");
                      }});
  }
  const std::string shot = std::string(TYNDLE_TEST_OUTPUT) + "/window_standin_" + c.name + ".png";
  bool shot_ok = false;
  after_report_ = [&shot, &shot_ok] { shot_ok = snapshot_window("Halvek Desktop", shot); };
  Window* w = open(page_window("Halvek Desktop", std::string(TYNDLE_SOURCE_ROOT) + "/ui/dist/index.html"));
  w->on_loaded([](Window& win) {
    win.evaluate_js(
        "(async () => {"
        "  const done = id => document.getElementById(id).dataset.state === 'done';"
        "  for (let i = 0; i < 100 && !(done('drives') && done('history')); i++)"
        "    await new Promise(r => setTimeout(r, 50));"
        "  window.tyndle.api.report(document.body.innerText);"
        "})(); undefined");
  });
  auto report = run();
  ASSERT_TRUE(report);
  const std::string text = report->get<std::string>();
  EXPECT_NE(text.find("Halvek Desktop"), std::string::npos) << text;
  EXPECT_NE(text.find("Bridge: ready"), std::string::npos) << text;
  EXPECT_NE(text.find(c.expect), std::string::npos) << text;
  EXPECT_NE(text.find(c.expect_records), std::string::npos) << text;
  EXPECT_TRUE(shot_ok && test::exists(shot)) << shot;
}

INSTANTIATE_TEST_SUITE_P(Answers, StandInPage,
                         ::testing::Values(StandInCase{"drives", true, false,
                                                       "TESLADRIVE\n/media/user/TESLADRIVE · 21.3 GB of 58.6 GB used",
                                                       true, "Uploads recorded: 2"},
                                           StandInCase{"no_method", false, false, "get_drives is not available yet.",
                                                       false, "get_upload_history is not available yet."},
                                           StandInCase{"error", true, true, "get_drives failed: OSError: [Errno 5]",
                                                       true, "Uploads recorded: 2"}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tyndle
