#include "core/single_instance.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "util/errors.h"

namespace tyndle::core {

namespace {
int lock_socket = -1;  // held until the process ends; never closed
}

bool acquire() {
  // No SO_REUSEADDR: the bind must fail whenever anybody uses the port.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw OsError(errno, "cannot create the single-instance socket");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(LOCK_PORT);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 1) != 0) {
    ::close(fd);
    return false;
  }
  if (lock_socket < 0) lock_socket = fd;
  return true;
}

}  // namespace tyndle::core
