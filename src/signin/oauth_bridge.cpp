#include "signin/oauth_bridge.h"

#include <chrono>
#include <cmath>

#include "platform/browser_gio.h"
#include "shell/diag_log.h"
#include "shell/logsafe.h"
#include "util/errors.h"
#include "util/quoted_repr.h"

namespace tyndle {

namespace {

// Longer than any process lives, short enough that the deadline arithmetic
// of the clock cannot overflow.
constexpr double MAX_WAIT_SECONDS = 1e9;

// Outside text as a log line quotes it: redacted first, then quoted. Quoting
// doubles backslashes, so redacting the quoted form would read an escaped
// quote inside a value (\") as the value's end.
std::string quoted_for_log(std::string_view text) { return quoted_repr(redact(text)); }

}  // namespace

bool wait_within(const Event& event, const WaitLimit& limit, std::stop_token stop) {
  if (!limit.seconds) return event.wait(stop);
  const double seconds = *limit.seconds;
  if (!(seconds > 0)) return event.is_set();  // 0, negative and NaN look once
  const double clamped = std::min(seconds, MAX_WAIT_SECONDS);
  return event.wait_for(std::chrono::nanoseconds(static_cast<std::int64_t>(clamped * 1e9)), stop);
}

void CallbackSlot::deliver(const std::string& url) { deliver(url, masked_decoded_callback_url(url)); }

void CallbackSlot::deliver(const std::string& url, const std::string& shown) {
  std::lock_guard<std::mutex> lock(lock_);
  url_ = url;
  shown_ = shown;
  event_.set();
}

void CallbackSlot::reset() {
  std::lock_guard<std::mutex> lock(lock_);
  event_.clear();
  url_.reset();
  shown_.reset();
}

std::optional<std::string> CallbackSlot::peek() const {
  std::lock_guard<std::mutex> lock(lock_);
  return url_;
}

std::optional<std::string> CallbackSlot::peek_shown() const {
  std::lock_guard<std::mutex> lock(lock_);
  return shown_;
}

std::optional<std::string> CallbackSlot::take(std::stop_token stop) {
  std::lock_guard<std::mutex> lock(lock_);
  if (stop.stop_requested()) throw WaitStopped();
  std::optional<std::string> url = std::move(url_);
  url_.reset();
  shown_.reset();
  event_.clear();
  return url;
}

void log_line(std::string_view msg) { tagged_log(OAUTH_TAG, msg); }

SignInDeps default_sign_in_deps() {
  SignInDeps deps;
  deps.open_browser = [](const std::string& url) {
    if (!open_in_default_browser(url)) throw Error("the desktop has no browser for the URL, or could not start it");
  };
  return deps;
}

SignInBridge& sign_in_bridge() {
  static SignInBridge bridge;
  return bridge;
}

void deliver_reset_password_callback(const std::string& url) { sign_in_bridge().deliver_reset_password_callback(url); }

void deliver_reset_password_callback(const std::string& url, const std::string& shown) {
  sign_in_bridge().deliver_reset_password_callback(url, shown);
}

void SignInBridge::dispatch_callback_url(const std::string& url) {
  if (url.starts_with(APPLE_SCHEME)) {
    deliver_apple_callback(url);
    focus_main_window();
    return;
  }
  const std::string normalized = normalize_percent_encoding(url);
  if (normalized.starts_with(APP_OPEN)) {
    // Masked before decoding; a forwarded URL arrives decoded already, so its
    // secrets are masked as a decoded URL's are.
    const std::string for_log = callback_url_for_log(masked_decoded_callback_url(url));
    if (normalized.find("oid=") != std::string::npos)
      deliver_reset_password_callback(normalized, for_log);
    else
      deliver_google_callback(normalized, for_log);
    focus_main_window();
    return;
  }
  log_line("unrecognized custom-scheme callback, ignoring: " + quoted_for_log(url));
}

// The slot wakes its waiters before the line is written, so a line that
// cannot be written never holds a delivery back.
void SignInBridge::deliver_apple_callback(const std::string& url) {
  const std::string for_log = masked_decoded_callback_url(url);
  apple_.deliver(url, for_log);
  log_line("delivered callback: " + quoted_for_log(for_log));
}

void SignInBridge::deliver_google_callback(const std::string& url) {
  deliver_google_callback(url, masked_decoded_callback_url(url));
}

void SignInBridge::deliver_google_callback(const std::string& url, const std::string& for_log) {
  google_.deliver(url, for_log);
  log_line("delivered Google callback: " + quoted_for_log(for_log));
}

void SignInBridge::deliver_reset_password_callback(const std::string& url) {
  deliver_reset_password_callback(url, masked_decoded_callback_url(url));
}

void SignInBridge::deliver_reset_password_callback(const std::string& url, const std::string& for_log) {
  reset_.deliver(url, for_log);
  log_line("delivered reset-password callback: " + quoted_for_log(for_log));
}

void SignInBridge::focus_main_window() {
  if (!deps_.main_window) return;
  const std::optional<FocusTarget> window = deps_.main_window();
  if (!window) return;
  const std::pair<const char*, const std::function<void()>*> steps[] = {{"restore", &window->restore},
                                                                        {"show", &window->show}};
  for (const auto& [name, step] : steps) {
    try {
      if (*step) (*step)();
    } catch (const std::exception& e) {
      log_line(std::string("window focus step ") + name + " failed: " + error_repr(e));
    }
  }
}

SignInResult SignInBridge::sign_in(CallbackSlot& slot, const std::string& url, const WaitLimit& timeout,
                                   const char* callback_name, std::stop_token stop) {
  slot.reset();
  log_line("opening system browser for " + quoted_for_log(url));
  if (deps_.open_browser) {
    try {
      deps_.open_browser(url);
    } catch (const std::exception& e) {
      // The sign-in then waits for a callback that cannot come, so the user
      // sees nothing until it times out: this line tells why.
      log_line("cannot open the system browser: " + error_kind(e) + "(" + quoted_for_log(e.what()) + ")");
    }
  }
  const bool delivered = slot.wait(timeout, stop);
  if (stop.stop_requested()) throw WaitStopped();
  if (!delivered) {
    log_line("timed out after " + timeout.text + "s waiting for the " + callback_name + " callback");
    return SignInResult::timed_out();
  }
  return SignInResult::from_url(slot.peek());
}

SignInResult SignInBridge::open_apple_signin(const std::string& url, const WaitLimit& timeout, std::stop_token stop) {
  return sign_in(apple_, url, timeout, "signinwithapple://", stop);
}

SignInResult SignInBridge::open_google_signin(const std::string& url, const WaitLimit& timeout, std::stop_token stop) {
  return sign_in(google_, url, timeout, "halvek://app-open (Google)", stop);
}

SignInResult SignInBridge::wait_for_reset_password_callback(const WaitLimit& timeout, std::stop_token stop) {
  const bool delivered = reset_.wait(timeout, stop);
  if (stop.stop_requested()) throw WaitStopped();
  if (!delivered) return SignInResult::timed_out();
  // A stop requested since the wake-up still keeps the link in its slot.
  return SignInResult::from_url(reset_.take(stop));
}

void handle_get_url_event(SignInBridge& bridge, const std::function<std::string()>& direct_object) {
  try {
    const std::string url = direct_object();
    if (!url.empty()) bridge.dispatch_callback_url(url);
  } catch (const std::exception& e) {
    log_line("URL scheme handler error: " + error_repr(e));
  }
}

void wait_for_stray_callback(SignInBridge& bridge, PlatformKind platform, double timeout_seconds,
                             const StrayCallbackSource& source,
                             const std::function<bool(const std::string&)>& forward) {
  if (platform != PlatformKind::MacOS) return;
  if (!source.register_handler || !source.run_slice || !source.now)
    throw Error("no get-URL event source in this build");
  source.register_handler();
  // NaN looks once; an infinite or huge limit is the longest wait.
  const double limit = std::isnan(timeout_seconds) ? 0.0 : std::min(timeout_seconds, MAX_WAIT_SECONDS);
  const double deadline = source.now() + limit;
  while (!bridge.apple_slot().is_set() && !bridge.reset_password_slot().is_set() && !bridge.google_slot().is_set() &&
         !(source.now() > deadline))
    source.run_slice(0.1);
  const std::pair<CallbackSlot*, const char*> slots[] = {{&bridge.apple_slot(), "Apple"},
                                                         {&bridge.reset_password_slot(), "reset-password"},
                                                         {&bridge.google_slot(), "Google"}};
  for (const auto& [slot, kind] : slots) {
    if (!slot->is_set()) continue;
    const std::optional<std::string> url = slot->peek();
    if (!url || url->empty()) continue;
    // As its delivery showed it: masked before it was decoded.
    const std::string shown = slot->peek_shown().value_or(masked_decoded_callback_url(*url));
    log_line(std::string("second instance caught a stray ") + kind + " callback, forwarding: " + quoted_for_log(shown));
    forward(*url);
  }
}

void wait_briefly_for_stray_callback_and_forward(double timeout_seconds) {
  // The get-URL event source exists only in the macOS build; here the wait
  // returns at once, as it does on every system but macOS.
  wait_for_stray_callback(sign_in_bridge(), current_platform(), timeout_seconds, {},
                          [](const std::string& url) { return forward_callback_url(url); });
}

}  // namespace tyndle
