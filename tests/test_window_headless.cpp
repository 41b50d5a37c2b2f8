// The window toolkit without a display: start-up must be able to tell, and
// nothing may half-create a window.
#include <gtest/gtest.h>

#include <stdexcept>

#include "platform/window_gtk.h"
#include "support/test_util.h"

namespace tyndle {
namespace {

TEST(WindowHeadless, NoDisplayIsReportedAndNothingOpens) {
  test::ScopedEnv x11("DISPLAY", nullptr);
  test::ScopedEnv wayland("WAYLAND_DISPLAY", nullptr);
  test::ScopedEnv backend("GDK_BACKEND", "x11");  // no falling back to a default Wayland socket
  EXPECT_FALSE(toolkit_init());
  EXPECT_FALSE(toolkit_init());  // asked again, same answer
  WindowOptions options;
  options.html = "<p>x</p>";
  EXPECT_THROW(Window::create(options), std::runtime_error);  // the first window starts the toolkit
  EXPECT_TRUE(windows().empty());
  EXPECT_THROW(run_event_loop(false, std::nullopt), std::logic_error);
}

}  // namespace
}  // namespace tyndle
