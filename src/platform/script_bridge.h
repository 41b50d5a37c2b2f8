// The script bridge of a web view: offers a MethodTable to the pages of the
// bundle server's origin as window.tyndle.api (see window_gtk.h for what the
// page sees, docs/bridge.md for the page's side).
//
// The injected script holds a per-process secret in its closure and builds
// every message as text from pieces fixed at injection time, so no script of
// the page (prototype getters, toJSON, replaced globals) ever sees the
// secret. The native side checks the secret and the view's current origin on
// every message before anything of the message is parsed. The main thread
// does no more than that: it hands the message's text to a thread of its
// own, which parses it (with a depth limit, before anything copies the
// arguments), runs the call and hands the reply's text back, so a large
// message holds up neither the windows nor other calls. The secret only
// tells the bridge's own script from other scripts of the same page; it does
// not protect against a page of our origin, which may call every method.
//
// Thread-safety: main thread only (the toolkit's), except `is_own_origin`,
// which any thread may call.
#pragma once

#include <webkit2/webkit2.h>

#include <string>

#include "util/method_table.h"

namespace tyndle {

// True when uri belongs to the bundle server's origin.
bool is_own_origin(const char* uri);

// What a window's bridge needs to answer its page. Owned by the window's
// state, which outlives the content manager's signal handlers; `view` becomes
// null when the window is destroyed.
struct ScriptBridge {
  const tyndle::MethodTable* table = nullptr;
  WebKitWebView* view = nullptr;
};

// Registers the message handler and the injected script on `content`.
// Throws std::runtime_error when the handler cannot be registered.
void install_script_bridge(WebKitUserContentManager* content, ScriptBridge* bridge);

// Logs through GLib (domain "Tyndle", WARNING), where a structured log writer
// sees it.
void log_toolkit_warning(const std::string& message);

}  // namespace tyndle
