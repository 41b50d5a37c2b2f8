// Helpers for tests that drive real windows under Xvfb: the toolkit's log
// records, a window's web view by title, real clicks, snapshots, and scripts
// whose (possibly asynchronous) results come back as text.
#pragma once

#include <webkit2/webkit2.h>

#include <chrono>
#include <optional>
#include <string>

namespace tyndle::test {

// Sends GLib log records of the "Tyndle" domain to a list that `logged`
// searches (and on to the default writer). Calls after the first do nothing.
void capture_toolkit_log();
bool logged(const std::string& needle);

// The web view of the window titled `title`, or null; main thread.
WebKitWebView* find_view(const std::string& title);

// A real left click at (x, y) of the view, as the pointer would deliver it; main thread.
void click(WebKitWebView* view, double x, double y);

// Writes what the web view of the window titled `title` shows to a PNG file.
// Rendered by the engine itself, so other windows on the shared test display
// cannot get into the picture. Any thread but the main one, while the loop runs.
bool snapshot_window(const std::string& title, const std::string& png_path);

// Runs `body` as the body of an async function in the page of the window
// titled `title` and answers its result as text (String() of what it
// returns), or none when it threw, the window is missing or the time ran
// out. Any thread but the main one, while the loop runs.
std::optional<std::string> page_call(const std::string& title, const std::string& body,
                                     std::chrono::seconds timeout = std::chrono::seconds(20));

// Repeats page_call until it answers `expected` or the time runs out.
bool page_wait_for(const std::string& title, const std::string& body, const std::string& expected,
                   std::chrono::seconds timeout = std::chrono::seconds(10));

}  // namespace tyndle::test
