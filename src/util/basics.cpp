/*
 * Implements the string case helpers, path joining and the descriptor writers. write_all and
 * send_all share put_all's loop and differ only in the call that moves bytes.
 */
#include "util/basics.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace tyndle {

namespace {

// Hands `bytes` to `put` until all are taken; see write_all.
template <class Put>
bool put_all(std::string_view bytes, Put put) {
  while (!bytes.empty()) {
    const ssize_t n = put(bytes.data(), bytes.size());
    // A signal before anything moved is retried; any other error ends the loop with errno left for
    // the caller.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    // A call that takes nothing would loop forever, so it counts as EIO.
    if (n == 0) {
      errno = EIO;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

std::string ascii_upper(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = ascii_upper(c);
  return out;
}

std::string join_path(std::string_view folder, std::string_view name) {
  std::string out(folder);
  if (!out.empty() && out.back() != '/') out += '/';
  out += name;
  return out;
}

bool write_all(int fd, std::string_view bytes) {
  return put_all(bytes, [fd](const char* data, std::size_t size) { return ::write(fd, data, size); });
}

bool send_all(int fd, std::string_view bytes) {
  return put_all(bytes, [fd](const char* data, std::size_t size) { return ::send(fd, data, size, MSG_NOSIGNAL); });
}

}  // namespace tyndle
