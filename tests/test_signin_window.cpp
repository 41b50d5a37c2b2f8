// Sign-in with real windows under Xvfb: a callback that reaches the running
// instance brings its main window forward (the real window list and restore,
// on the main thread), and a page that reloads while its waits are pending
// leaves the next reset link to the page that replaced it.
//
// The event loop runs once per process: CTest runs each case in its own.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "bridge/api.h"
#include "platform/window_gtk.h"
#include "signin/oauth_bridge.h"
#include "support/skip_or_fail.h"
#include "support/test_util.h"

using namespace tyndle;

namespace {

bool toplevel_visible(const char* title) {
  bool visible = false;
  GList* tops = gtk_window_list_toplevels();
  for (GList* l = tops; l != nullptr; l = l->next) {
    const char* t = gtk_window_get_title(GTK_WINDOW(l->data));
    if (t != nullptr && std::string(t) == title) visible = gtk_widget_get_visible(GTK_WIDGET(l->data));
  }
  g_list_free(tops);
  return visible;
}

TEST(SignInWindow, CallbackFromAnotherThreadBringsTheFirstWindowForward) {
  tyndle::test::TempDir home;
  tyndle::test::ScopedEnv env("HOME", home.path().c_str());
  if (!toolkit_init()) TYNDLE_SKIP_OR_FAIL("no display for the window toolkit (run under xvfb-run -a)");
  WindowOptions main_options;
  main_options.title = "main";
  main_options.html = "<p>main</p>";
  main_options.hidden = true;
  Window* main_window = Window::create(main_options);
  WindowOptions other = main_options;
  other.title = "other";
  other.hidden = false;
  Window* other_window = Window::create(other);

  SignInDeps deps = default_sign_in_deps();
  deps.main_window = first_window_focus_target;
  sign_in_bridge().set_deps(std::move(deps));
  bool before = true, after = false;
  run_event_loop(false, std::nullopt, [&] {
    run_on_main_thread([&] { before = toplevel_visible("main"); });
    std::thread relay_thread([] { sign_in_bridge().dispatch_callback_url("halvek://app-open#state=s1"); });
    relay_thread.join();
    run_on_main_thread([&] { after = toplevel_visible("main"); });
    main_window->destroy();
    other_window->destroy();
  });
  EXPECT_FALSE(before);
  EXPECT_TRUE(after);
  EXPECT_TRUE(sign_in_bridge().google_slot().is_set());
  EXPECT_EQ(tyndle::test::read_text(home / ".tyndle/startup.log").find("window focus step"), std::string::npos);
}

// The first document leaves a reset wait and a Google sign-in without a limit
// pending and reloads; the second waits for the reset link, which a second
// process of the program forwards through the relay. The replaced document's
// waits leave their slots at once, so the live page's wait is the only one
// the link can wake.
TEST(SignInWindow, AfterAReloadTheLivePageTakesTheResetLink) {
  tyndle::test::TempDir home;
  tyndle::test::ScopedEnv env("HOME", home.path().c_str());
  tyndle::test::LockPortHolder lock;  // the second process finds an instance running
  ASSERT_TRUE(lock.held());
  if (!toolkit_init()) TYNDLE_SKIP_OR_FAIL("no display for the window toolkit (run under xvfb-run -a)");
  sign_in_bridge().set_deps({[](const std::string&) {}, {}});  // no browser opens
  start_callback_relay();

  Api api;
  MethodTable table;
  for (const auto& name : api.methods().names()) table.add(*api.methods().find(name));
  std::mutex mutex;
  std::vector<std::string> notes;
  std::optional<Json> report;
  Window* window = nullptr;
  table.add({"note", {{"text", std::nullopt}}, [&](const std::vector<Json>& a) {
               std::lock_guard lock(mutex);
               notes.push_back(a[0].get<std::string>());
               return Json();
             }});
  // Answers once the first document's two waits are in their slots.
  table.add({"until_both_wait", {}, [](const std::vector<Json>&) {
               return Json(tyndle::test::wait_for([] {
                 return sign_in_bridge().reset_password_slot().waiting() == 1 &&
                        sign_in_bridge().google_slot().waiting() == 1;
               }));
             }});
  table.add({"report", {{"outcome", std::nullopt}}, [&](const std::vector<Json>& a) {
               std::lock_guard lock(mutex);
               report = a[0];
               return Json();
             }});
  tyndle::test::write_text(home / "index.html",
                           "<!doctype html><script>"
                           "window.addEventListener('tyndleready', async () => {"
                           "  const api = window.tyndle.api;"
                           "  if (sessionStorage.getItem('loaded') === null) {"
                           "    sessionStorage.setItem('loaded', '1');"
                           "    api.wait_for_reset_password_callback(600).then("
                           "        r => api.note('old reset wait: ' + JSON.stringify(r)), e => api.note('old: ' + e));"
                           "    api.open_google_signin('https://accounts.example/auth', null).then("
                           "        r => api.note('old sign-in: ' + JSON.stringify(r)), e => api.note('old: ' + e));"
                           "    if (await api.until_both_wait()) location.reload();"
                           "    return;"
                           "  }"
                           "  await api.note('second page');"
                           "  await api.report(await api.wait_for_reset_password_callback(30));"
                           "});</script>");
  WindowOptions options;
  options.title = "main";
  options.page_path = home / "index.html";
  options.bridge = &table;
  window = Window::create(options);

  auto noted = [&](const std::string& text) {
    std::lock_guard lock(mutex);
    return std::find(notes.begin(), notes.end(), text) != notes.end();
  };
  bool only_the_live_wait = false;
  tyndle::RunResult forward;
  run_event_loop(false, std::nullopt, [&] {
    if (tyndle::test::wait_for([&] { return noted("second page"); })) {
      only_the_live_wait = tyndle::test::wait_for(
          [] {
            return sign_in_bridge().reset_password_slot().waiting() == 1 &&
                   sign_in_bridge().google_slot().waiting() == 0;
          },
          std::chrono::seconds(5));
      forward = tyndle::test::run({TYNDLE_BIN, "halvek://app-open?oid=O&resetPassCode=R"},
                                  {{"HOME", home.path()}, {"DISPLAY", ""}});
      tyndle::test::wait_for([&] {
        std::lock_guard lock(mutex);
        return report.has_value();
      });
    }
    window->destroy();
  });
  EXPECT_TRUE(only_the_live_wait);
  EXPECT_EQ(forward.exit_code, 0) << forward.err;
  std::lock_guard guard(mutex);
  ASSERT_TRUE(report) << "the second page never reported";
  EXPECT_EQ(report->dump(), R"({"ok":true,"params":{"oid":"O","resetPassCode":"R"}})");
  // The replaced document's calls answered nobody: none of its handlers ran.
  EXPECT_EQ(notes, std::vector<std::string>{"second page"});
  EXPECT_FALSE(sign_in_bridge().reset_password_slot().is_set());
  EXPECT_EQ(sign_in_bridge().google_slot().waiting(), 0);
}

}  // namespace
