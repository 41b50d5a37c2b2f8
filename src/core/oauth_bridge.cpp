/*
 * Percent-decodes callback URLs, opens a loopback listening socket whose system-chosen port is
 * published in a data-folder file, and keeps the latest reset-password link behind a mutex. Each
 * normalization pass decodes runs of escapes as UTF-8 together, and the relay's fields are set
 * only once both the socket and the port file succeed.
 */
#include "core/oauth_bridge.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <glib.h>

#include <cerrno>
#include <mutex>

#include "core/diag_log.h"
#include "core/paths.h"
#include "util/atomic_file.h"
#include "util/errors.h"
#include "util/quoted_repr.h"

namespace tyndle::core {

namespace {

// Hex digit value, or -1 for any other character, so callers can reject a malformed escape.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Appends bytes decoded from escapes, replacing invalid UTF-8 with U+FFFD.
void append_decoded(std::string& out, const std::string& bytes) {
  const char* p = bytes.data();
  const char* end = p + bytes.size();
  // Example: bytes C3 28 stop validation at C3, which becomes U+FFFD; 28 is no continuation byte,
  // so "(" is then appended as valid.
  while (p < end) {
    const char* bad = nullptr;
    g_utf8_validate(p, end - p, &bad);
    out.append(p, bad);
    if (bad == end) break;
    out += "\xEF\xBF\xBD";
    // Skip the maximal invalid prefix one byte at a time, as a decoder would.
    p = bad + 1;
    while (p < end && (static_cast<unsigned char>(*p) & 0xC0) == 0x80) ++p;
  }
}

std::string unquote_once(const std::string& s) {
  if (s.find('%') == std::string::npos) return s;
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    // A whole run of escapes is collected first so that UTF-8 split over several escapes, such as
    // %C3%A9, decodes as one character; a "%" without two hex digits is copied unchanged.
    if (s[i] == '%' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 && hex_value(s[i + 2]) >= 0) {
      std::string run;
      while (i + 2 < s.size() && s[i] == '%' && hex_value(s[i + 1]) >= 0 && hex_value(s[i + 2]) >= 0) {
        run += static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2]));
        i += 3;
      }
      append_decoded(out, run);
    } else {
      out += s[i++];
    }
  }
  return out;
}

std::mutex reset_mutex;
std::optional<std::string> reset_slot;

int relay_fd = -1;
int relay_port = 0;

}  // namespace

std::string normalize_percent_encoding(const std::string& url, int max_passes) {
  std::string current = url;
  // Example: "%2541" becomes "%41" on the first pass and "A" on the second, and the third pass
  // changes nothing and stops.
  for (int i = 0; i < max_passes; ++i) {
    std::string next = unquote_once(current);
    if (next == current) break;
    current = std::move(next);
  }
  return current;
}

bool forward_callback_url(const std::string&, double) {
  // The cross-instance relay protocol lands with the sign-in bridge; until
  // then nothing is forwarded.
  return false;
}

void wait_briefly_for_stray_callback_and_forward(double) {}

void start_callback_relay() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw OsError(errno, "callback relay");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  // Port 0 lets the system pick a free port; getsockname then reads back the one chosen.
  addr.sin_port = 0;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 16) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    const int err = errno;
    ::close(fd);
    throw OsError(err, "callback relay");
  }
  const int port = ntohs(addr.sin_port);
  const std::string dir = data_dir();
  // An existing folder is accepted; each failure path closes the socket before throwing.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    const int err = errno;
    ::close(fd);
    throw OsError(err, "", dir);
  }
  try {
    write_file_atomic(dir + "/" + RELAY_PORT_FILE, std::to_string(port), {.mode = 0600});
  } catch (...) {
    ::close(fd);
    throw;
  }
  // Set only after the port file is written, so callback_relay_port stays 0 when start-up fails.
  relay_fd = fd;
  relay_port = port;
  tagged_log(OAUTH_TAG, "callback relay listening on 127.0.0.1:" + std::to_string(port));
}

int callback_relay_port() { return relay_port; }

void deliver_reset_password_callback(const std::string& url) {
  {
    std::lock_guard<std::mutex> lock(reset_mutex);
    reset_slot = url;
  }
  tagged_log(OAUTH_TAG, "delivered reset-password callback: " + quoted_repr(url));
}

// Returns a copy taken under the lock, so a later delivery cannot change what the caller holds.
std::optional<std::string> pending_reset_password_callback() {
  std::lock_guard<std::mutex> lock(reset_mutex);
  return reset_slot;
}

}  // namespace tyndle::core
