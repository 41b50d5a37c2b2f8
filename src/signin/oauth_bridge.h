// Sign-in bridge: the custom-scheme callbacks of Google sign-in, Apple
// sign-in and the password-reset link, from their arrival to the bridge call
// that waits for them.
//
// - Routing: dispatch_callback_url sends one URL to one of three slots
//   (Apple, Google, reset-password) and brings the main window forward.
// - Waits: open_google_signin / open_apple_signin empty their slot, open the
//   system browser and wait; wait_for_reset_password_callback consumes a link
//   delivered before or during the wait. Each answers a SignInResult, or
//   throws WaitStopped once its caller is gone (its stop token).
// - Relay: start_callback_relay serves POSTs on 127.0.0.1 for a second
//   process's forward_callback_url, guarded by a per-start random token kept
//   with the port in apple_callback.port (mode 0600).
// - log_line: every line goes redacted to standard output and to the
//   diagnostic log, tagged "[oauth_bridge] "; file errors are swallowed.
//
// Thread-safety: every function may be called from any thread. Each slot's
// URL and its wake-up change together under the slot's own lock, which is
// never held while a wait blocks or a line is logged.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "util/json.h"

#include "util/errors.h"
#include "util/event.h"
#include "util/platform_kind.h"

namespace tyndle {

inline constexpr const char* OAUTH_TAG = "[oauth_bridge] ";
// How the callbacks start, as written (the case counts): Apple sign-in; Google
// sign-in and the password-reset link.
inline constexpr const char* APPLE_SCHEME = "signinwithapple://";
inline constexpr const char* APP_OPEN = "halvek://app-open";
inline constexpr const char* RELAY_PORT_FILE = "apple_callback.port";
inline constexpr const char* RELAY_TOKEN_HEADER = "X-RELAY-TOKEN";
// The forwarder's random id of one forward, the same in its one retry.
inline constexpr const char* RELAY_REQUEST_ID_HEADER = "X-RELAY-REQUEST-ID";

// Decodes UTF-8, writing one U+FFFD for each maximal invalid subpart (the
// Unicode recommended practice): "\xC0\x80" gives two, "\xE0\x80\x80" three.
std::string decode_utf8_replacing(std::string_view bytes);

// Percent-decodes repeatedly until a pass changes nothing, at most
// max_passes passes (0 or less: unchanged); "+" stays "+", a "%" without two
// hex digits stays, non-ASCII characters pass unchanged, and decoded bytes
// that are not UTF-8 become U+FFFD as decode_utf8_replacing writes them.
// Never fails.
std::string normalize_percent_encoding(const std::string& url, int max_passes = 3);

// The recognised parameters of a callback URL ("?", "&" or "#", then one of
// access_token code id_token state error oid resetPassCode username, "=",
// a value up to the next "&" or "#"), in the order of first occurrence, the
// last value of a repeated name winning; values as written. With host
// patterns, a URL whose host is none of them nor a subdomain of one answers
// nullopt. Never fails.
std::optional<Json> extract_redirect_params(const std::string& url,
                                            const std::optional<std::vector<std::string>>& host_patterns);

// A callback URL as written (percent-encoded) in the form the log shows it:
// normalized as normalize_percent_encoding does, with the value of every
// parameter whose name is a secret name (is_secret_name, logsafe.h) as
// "***", masked where it stood before decoding, so that an encoded separator
// inside a secret never splits it.
std::string callback_url_for_log(std::string_view url);

// A callback URL that may have been decoded already (a forwarded one is),
// with the same parameters masked; the text stays as it is. A decoded
// separator may belong to a value, so a secret's value runs to the next "&"
// or "#" that starts a recognised parameter name or a secret name followed
// by "=", or to the end.
std::string masked_decoded_callback_url(std::string_view url);

// What a sign-in or reset wait answers: {"ok": true, "params": {...}} or
// {"ok": false, "error": "..."}.
struct SignInResult {
  bool ok = false;
  Json params = Json::object();
  std::string error;
  Json to_json() const;
  // From a delivered URL (nullopt when the slot was empty on waking).
  static SignInResult from_url(const std::optional<std::string>& url);
  static SignInResult timed_out() { return {false, Json::object(), "timed out"}; }
};

// A wait's limit as the caller gave it. `text` is how log lines spell it:
// an integer without a decimal point, other numbers in their shortest
// round-trip form.
struct WaitLimit {
  std::optional<double> seconds;  // none: no limit
  std::string text = "None";
  static WaitLimit unlimited() { return {}; }
  static WaitLimit of_seconds(std::int64_t seconds);
  static WaitLimit of_seconds(double seconds);
  // From a bridge argument: an integer, a float or null. Throws TypeError
  // for anything else.
  static WaitLimit from_json(const Json& value);
};

// Waits on `event` within `limit`: none waits without end, 0 or less (and
// NaN) looks once, huge and infinite limits are clamped. A requested `stop`
// ends any wait. Answers whether the event is set.
bool wait_within(const Event& event, const WaitLimit& limit, std::stop_token stop = {});

// What a wait throws when its stop was requested (the page that made the
// call was replaced or closed): it answers nobody, and it took nothing from
// its slot.
class WaitStopped : public Error {
 public:
  WaitStopped() : Error("the wait ended: the page that started it is gone") {}
};

// One kind of callback: the last delivered URL and the event that says it is
// there, changed together under `lock`.
class CallbackSlot {
 public:
  // `shown` is the URL as log lines show it, its secrets masked; without it
  // the URL is taken as decoded (masked_decoded_callback_url).
  void deliver(const std::string& url);
  void deliver(const std::string& url, const std::string& shown);
  // Empties the slot (a sign-in beginning).
  void reset();
  // The last URL, left in place.
  std::optional<std::string> peek() const;
  // The last URL, and the slot emptied (the reset-password wait). Throws
  // WaitStopped, leaving the slot as it is, once `stop` was requested: the
  // check and the take are one step under the slot's lock.
  std::optional<std::string> take(std::stop_token stop = {});
  // The last URL as log lines show it.
  std::optional<std::string> peek_shown() const;
  bool is_set() const { return event_.is_set(); }
  // True when a delivery came before the limit, also when another waiter
  // woken by the same delivery emptied the slot first; a requested `stop`
  // ends the wait at once.
  bool wait(const WaitLimit& limit, std::stop_token stop = {}) const { return wait_within(event_, limit, stop); }
  // How many waits are blocked on the slot now (for tests).
  int waiting() const { return event_.waiting(); }

 private:
  mutable std::mutex lock_;
  Event event_;
  std::optional<std::string> url_, shown_;
};

// The main window as the bring-forward step sees it; each step may throw.
struct FocusTarget {
  std::function<void()> restore;
  std::function<void()> show;
};

struct SignInDeps {
  // Opens a URL in the user's default browser; its outcome is ignored.
  std::function<void(const std::string& url)> open_browser;
  // The first open window, or nullopt when none is open.
  std::function<std::optional<FocusTarget>()> main_window;
};

// The real browser (GIO) and no window: start-up adds the window step
// (first_window_focus_target) once the process has a window toolkit.
SignInDeps default_sign_in_deps();

// The first open window of the window toolkit, or nullopt when none is open.
std::optional<FocusTarget> first_window_focus_target();

class SignInBridge {
 public:
  explicit SignInBridge(SignInDeps deps = default_sign_in_deps()) : deps_(std::move(deps)) {}

  // Routes one received URL; an unrecognised one is logged and dropped.
  // Errors of delivery, focusing or logging reach the caller.
  void dispatch_callback_url(const std::string& url);
  // Each delivery logs the URL with its secrets masked: `shown` is that
  // form when the caller holds it, made from the text before decoding
  // (callback_url_for_log); without it the URL is taken as decoded.
  void deliver_apple_callback(const std::string& url);
  void deliver_google_callback(const std::string& url);
  void deliver_google_callback(const std::string& url, const std::string& shown);
  void deliver_reset_password_callback(const std::string& url);
  void deliver_reset_password_callback(const std::string& url, const std::string& shown);
  // Restore, then show, the first window; a failing step is logged.
  void focus_main_window();

  // Each throws WaitStopped as soon as `stop` is requested, without a
  // "timed out" line, and a stopped reset wait leaves the link in its slot.
  SignInResult open_apple_signin(const std::string& url, const WaitLimit& timeout, std::stop_token stop = {});
  SignInResult open_google_signin(const std::string& url, const WaitLimit& timeout, std::stop_token stop = {});
  SignInResult wait_for_reset_password_callback(const WaitLimit& timeout, std::stop_token stop = {});

  CallbackSlot& apple_slot() { return apple_; }
  CallbackSlot& google_slot() { return google_; }
  CallbackSlot& reset_password_slot() { return reset_; }
  void set_deps(SignInDeps deps) { deps_ = std::move(deps); }

 private:
  SignInResult sign_in(CallbackSlot& slot, const std::string& url, const WaitLimit& timeout, const char* callback_name,
                       std::stop_token stop);

  SignInDeps deps_;
  CallbackSlot apple_, google_, reset_;
};

// The process's one bridge, with default_sign_in_deps until start-up sets its
// window step.
SignInBridge& sign_in_bridge();

void deliver_reset_password_callback(const std::string& url);
void deliver_reset_password_callback(const std::string& url, const std::string& shown);

// Redacts `msg`, echoes "[oauth_bridge] <msg>" to standard output and
// appends it to the diagnostic log. Only a redaction error reaches the caller.
void log_line(std::string_view msg);

// A bridge argument in its plain text form: text as it is, integers and
// floats as number texts, true/false/null as True/False/None, arrays and
// objects in map notation with quoted texts. Throws ValueError past a
// nesting depth of 256.
std::string plain_text(const Json& value);

// ~/.tyndle/apple_callback.port, creating the data folder (one level) when
// it is missing. Throws OsError when it cannot.
std::string callback_port_file();

struct RelayLimits {
  int read_timeout_ms = 5000;  // whole request, per connection, from its accept
  std::size_t max_header_bytes = 16 * 1024;
  std::size_t max_body_bytes = 64 * 1024;
  std::size_t max_connections = 16;  // open at once; a new one closes the oldest
};

// What the relay does with a connection after the bytes it has read.
enum class RelayAction {
  Read,            // the request is not complete yet
  Close,           // malformed, too large or cut short: closed without an answer
  Dispatch,        // hand url() on, then answer 204
  Forbidden,       // answer 403: the token header is missing, repeated or wrong
  NotImplemented,  // answer 501: not a POST
};

// One relay request read as its bytes arrive, without a socket: the request
// line and headers (up to the first empty line, "\r\n" or "\n" line ends,
// at most max_header_bytes), then for a POST with the right X-RELAY-TOKEN
// (compared in constant time) a body of Content-Length bytes (absent: 0; not
// a plain decimal, repeated or past max_body_bytes: Close). An
// X-RELAY-REQUEST-ID header, when there is one, is 1 to 64 letters, digits
// and "-" (otherwise, or repeated: Close). Bytes after the request are never
// read as another request. The answer does not depend on how the bytes were
// split. Never throws but for lack of memory.
class RelayRequestReader {
 public:
  RelayRequestReader(std::string token, const RelayLimits& limits);
  // Takes the next bytes; once the answer is other than Read, it stays.
  RelayAction feed(std::string_view bytes);
  // The end of the stream: Close unless the request was already complete.
  RelayAction finish();
  // For Dispatch: the body as UTF-8 text, invalid sequences as U+FFFD.
  const std::string& url() const { return url_; }
  // For Dispatch: the request id, empty when the request has none.
  const std::string& request_id() const { return request_id_; }

 private:
  RelayAction read_head();
  RelayAction judge_head(std::string_view head);
  RelayAction read_body();

  std::string token_;
  RelayLimits limits_;
  RelayAction action_ = RelayAction::Read;
  std::string data_;         // the head so far, then the body so far
  std::size_t scanned_ = 0;  // head bytes already searched for the empty line
  bool in_body_ = false;
  std::size_t body_length_ = 0;
  std::string url_;
  std::string request_id_;
};

// The bytes of the relay's answer for `action` (Dispatch: the 204); empty
// for Read and Close.
std::string_view relay_answer(RelayAction action);

// A running relay: a listener on 127.0.0.1, one serving thread that reads up
// to max_connections open connections side by side, each closed at its
// deadline, and hands each complete request to `dispatch` in turn on that
// thread; and its token. A request whose id the relay dispatched in the last
// 10 s is answered as the first one was (204, or a close when the dispatch
// failed) and not dispatched again. Never stopped: it lives until the
// process ends (the thread is detached).
struct RelayInfo {
  int port = 0;
  std::string token;  // 64 lower-case hex digits
};

// Starts a relay that hands each accepted URL to `dispatch` and writes
// "port\ntoken" to `port_file` (0600) before serving. Throws OsError when
// binding, the random source or the port file fails; the listener is then
// closed.
RelayInfo start_relay(std::function<void(const std::string&)> dispatch, const std::string& port_file,
                      RelayLimits limits = {});

// The process's relay: dispatches to sign_in_bridge(), writes the port file
// in the data folder and logs "callback relay listening on 127.0.0.1:<port>".
void start_callback_relay();

// The port the process's relay listens on, or 0 before it started.
int callback_relay_port();

// Hands a callback URL to the running instance named by the port file.
// True on a 2xx answer; false on a missing or malformed port file (a link,
// a FIFO or another special file, or one over 4 KiB, is neither followed nor
// read and counts as missing), a refused connection, a listener that belongs
// to another user (nothing is sent to it), any other answer, or when
// `timeout_seconds` have passed since the call: the limit covers the whole
// forward, connections, request and answer. A connection that closes
// without an answer (the relay pushes its oldest connection out when many
// arrive) is tried once more with the same request id, which the relay never
// dispatches twice. No proxy, no redirects, no "Expect:". Never throws.
// forward_callback_url logs "forward failed: <reason>" (never the URL) when
// it answers false; forward_callback_url_via logs nothing.
bool forward_callback_url(const std::string& url, double timeout_seconds = 2.0);
bool forward_callback_url_via(const std::string& port_file, const std::string& url, double timeout_seconds);

// The run loop of a duplicate macOS process as the stray-callback wait sees
// it. Injected so that the decisions run everywhere.
struct StrayCallbackSource {
  std::function<void()> register_handler;         // shared application, then the get-URL handler
  std::function<void(double seconds)> run_slice;  // one run-loop slice of at most `seconds`
  std::function<double()> now;                    // seconds on a monotonic clock
};

// Handles one get-URL event: `direct_object` gives the event's URL text (it
// throws when the event has none). Non-empty text is dispatched; every error
// is logged as "URL scheme handler error: <error>" and swallowed.
void handle_get_url_event(SignInBridge& bridge, const std::function<std::string()>& direct_object);

// macOS: waits up to `timeout` seconds for a stray callback in this
// duplicate process and forwards every filled slot (Apple, reset, Google).
// Elsewhere it returns at once. The real source exists only on macOS.
void wait_briefly_for_stray_callback_and_forward(double timeout_seconds = 5.0);
void wait_for_stray_callback(SignInBridge& bridge, PlatformKind platform, double timeout_seconds,
                             const StrayCallbackSource& source, const std::function<bool(const std::string&)>& forward);

}  // namespace tyndle
