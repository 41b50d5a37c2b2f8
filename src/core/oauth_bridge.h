// Sign-in bridge: the pieces the start-up sequence needs. Every line goes to
// the diagnostic log tagged "[oauth_bridge] " (redacted) and to standard
// output.
//
// Thread-safety: the reset-password slot is guarded by its own lock; the
// relay is started once from the main thread.
#pragma once

#include <optional>
#include <string>

namespace tyndle::core {

inline constexpr const char* OAUTH_TAG = "[oauth_bridge] ";
inline constexpr const char* RELAY_PORT_FILE = "apple_callback.port";

// Percent-decodes repeatedly until a pass changes nothing, at most
// max_passes passes; "+" stays "+". Bytes that do not decode as UTF-8 become
// U+FFFD. Never fails.
std::string normalize_percent_encoding(const std::string& url, int max_passes = 3);

// Hands a callback URL to the running instance through its relay. Never
// fails; answers whether the running instance accepted it.
bool forward_callback_url(const std::string& url, double timeout_seconds = 2.0);

// macOS only: waits for a get-URL event delivered to this second process.
// Does nothing elsewhere.
void wait_briefly_for_stray_callback_and_forward(double timeout_seconds = 5.0);

// Starts the callback relay on 127.0.0.1 at a port the system picks and
// writes the port to apple_callback.port in the data folder (replacing an
// older file). Throws when either fails.
void start_callback_relay();

// The port the relay listens on, or 0 before it started.
int callback_relay_port();

// Keeps a reset-password link for the page's wait and logs it.
void deliver_reset_password_callback(const std::string& url);

// The reset-password link delivered so far, if any.
std::optional<std::string> pending_reset_password_callback();

}  // namespace tyndle::core
