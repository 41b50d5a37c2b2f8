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
// Bounds. A message is at most kMaxBridgeMessageChars characters (UTF-16
// code units, as the script counts them): the script refuses a longer call
// before it posts anything, and the native side reads the length before it
// converts the text, so the main thread never copies more. At most
// kMaxBridgeCallsInFlight calls of the process run at once; one more is
// refused at once.
//
// Documents. Each document's script names itself with a random id, in a
// first message as the document starts and in every call (DocumentGate).
// When a view loads a new document, the calls of the one it replaced end:
// their stop token is requested (waits give up), their replies are dropped
// and their further messages are refused. The secret stays the same.
//
// Thread-safety: main thread only (the toolkit's), except `is_own_origin`,
// which any thread may call.
#pragma once

#include <webkit2/webkit2.h>

#include <cstddef>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "util/method_table.h"

namespace tyndle {

// 16 MiB, far above the largest message of ordinary use (a preparation of
// 500 minutes of four cameras is about 0.25 MB).
inline constexpr std::size_t kMaxBridgeMessageChars = 16 * 1024 * 1024;
inline constexpr int kMaxBridgeCallsInFlight = 256;

// True when uri belongs to the bundle server's origin.
bool is_own_origin(const char* uri);

// Which document of a view the bridge answers. The live document is the one
// whose script said hello last, unless a load has committed since without a
// hello (a page that has no bridge); an empty id is never live. When the
// live document is replaced or its view goes, its stop token is requested.
// A commit ends the live document only when no hello came since its load
// started, so the order in which a new document's commit and hello are
// reported does not matter. Main thread only, as the view's signals are.
class DocumentGate {
 public:
  void load_started();
  void load_committed();
  void hello(std::string_view document);
  // The view is closed or its web process ended.
  void view_gone();
  bool is_live(std::string_view document) const;
  // Requested once the live document is replaced or gone.
  std::stop_token stop_token() const { return stop_.get_token(); }

 private:
  void retire();

  std::string live_;
  bool hello_since_start_ = false;
  std::stop_source stop_;
};

// What a window's bridge needs to answer its page. Owned by the window's
// state, which outlives the content manager's signal handlers; `view` becomes
// null when the window is destroyed.
struct ScriptBridge {
  const tyndle::MethodTable* table = nullptr;
  WebKitWebView* view = nullptr;
  DocumentGate documents;
};

// Registers the message handler and the injected script on `content`.
// Throws std::runtime_error when the handler cannot be registered.
void install_script_bridge(WebKitUserContentManager* content, ScriptBridge* bridge);

// Logs through GLib (domain "Tyndle", WARNING), where a structured log writer
// sees it.
void log_toolkit_warning(const std::string& message);

namespace detail {

// The length of a script string in UTF-16 code units, read in the value's own
// context (the C API has no length getter); nullopt when it cannot be read.
std::optional<double> script_text_length(JSCValue* value);

struct BytesDeleter {
  void operator()(GBytes* bytes) const { g_bytes_unref(bytes); }
};
using ScriptText = std::unique_ptr<GBytes, BytesDeleter>;

// A script string's text as UTF-8 with its length, NUL characters kept.
ScriptText script_text(JSCValue* value);
std::string_view text_of(const ScriptText& text);

// The reply's text to one call message whose head was checked: the call's
// outcome, or the refusal of a text that is not a call.
std::string reply_to(const MethodTable& table, std::string_view text);

}  // namespace detail

}  // namespace tyndle
