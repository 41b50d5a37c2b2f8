// A callback that reaches the running instance brings its main window
// forward: the real window list and restore, on the main thread, under Xvfb.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <chrono>
#include <thread>

#include "platform/window_gtk.h"
#include "signin/oauth_bridge.h"
#include "support/test_util.h"

using namespace tyndle;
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
  ASSERT_TRUE(toolkit_init()) << "no display: run under xvfb-run -a";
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

}  // namespace
