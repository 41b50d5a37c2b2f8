#include "shell/single_instance.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>

#include "util/errors.h"
#include "util/unique_fd.h"

namespace tyndle {

namespace {

// Held until the process ends; never closed. lock_socket stays -1 when a
// leftover socket kept this instance off the port.
int lock_socket = -1;
int instance_socket = -1;

sockaddr_in loopback(int port, in_addr_t host = INADDR_LOOPBACK) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(host);
  return addr;
}

// 0 when the non-blocking socket got connected within `limit`, else the
// error (ETIMEDOUT when the time ran out).
int connect_within(int fd, const sockaddr_in& to, std::chrono::milliseconds limit) {
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0) return 0;
  if (errno != EINPROGRESS) return errno;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return ETIMEDOUT;
    pollfd p{fd, POLLOUT, 0};
    const int n = ::poll(&p, 1, static_cast<int>(left.count()));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0) return ETIMEDOUT;
    int err = 0;
    socklen_t len = sizeof err;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) return errno;
    return err;
  }
}

// The connect's outcome as an error number: 0 for a listener, ECONNREFUSED
// also for a connection that met itself (simultaneous open of a socket whose
// own local port is the target, which the ephemeral range allows).
int try_connect(int port, const sockaddr_in* source) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (fd.get() < 0) return errno;
  // Closed with a reset, so the probe itself leaves no TIME-WAIT behind.
  const linger abortive{1, 0};
  ::setsockopt(fd.get(), SOL_SOCKET, SO_LINGER, &abortive, sizeof abortive);
  if (source != nullptr && ::bind(fd.get(), reinterpret_cast<const sockaddr*>(source), sizeof *source) != 0)
    return errno;
  const int err = connect_within(fd.get(), loopback(port), kLockProbeTimeout);
  if (err != 0) return err;
  sockaddr_in local{};
  socklen_t len = sizeof local;
  if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&local), &len) != 0) return errno;
  const sockaddr_in target = loopback(port);
  if (local.sin_port == target.sin_port && local.sin_addr.s_addr == target.sin_addr.s_addr) return ECONNREFUSED;
  return 0;
}

// The machine-wide name; false when anybody holds it.
bool take_instance_name(int fd) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const size_t len = std::strlen(kLockSocketName);
  std::memcpy(addr.sun_path + 1, kLockSocketName, len);  // sun_path[0] stays NUL: abstract
  const auto size = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + len);
  return ::bind(fd, reinterpret_cast<const sockaddr*>(&addr), size) == 0;
}

}  // namespace

PortProbe probe_port(int port) {
  int err = try_connect(port, nullptr);
  if (err == EADDRNOTAVAIL) {
    // No ephemeral port is free on 127.0.0.1 (the range may be as narrow as
    // the lock port itself); Linux routes all of 127.0.0.0/8 to loopback.
    const sockaddr_in source = loopback(0, INADDR_LOOPBACK + 1);
    err = try_connect(port, &source);
  }
  return err == ECONNREFUSED ? PortProbe::Leftover : PortProbe::Listener;
}

bool acquire() {
  UniqueFd instance(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (instance.get() < 0) throw OsError(errno, "cannot create the single-instance socket");
  if (!take_instance_name(instance.get())) return false;

  // No SO_REUSEADDR: the bind must fail whenever anybody uses the port.
  UniqueFd port(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (port.get() < 0) throw OsError(errno, "cannot create the single-instance socket");
  const sockaddr_in addr = loopback(LOCK_PORT);
  if (::bind(port.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) {
    if (::listen(port.get(), 1) != 0) return false;
    lock_socket = port.release();
  } else if (errno != EADDRINUSE || probe_port(LOCK_PORT) != PortProbe::Leftover) {
    return false;
  }
  instance_socket = instance.release();
  return true;
}

}  // namespace tyndle
