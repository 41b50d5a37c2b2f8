// One instance per machine. The lock is two sockets that the operating
// system frees when the holder ends in any way, so nothing can go stale:
//
// - a listening socket on 127.0.0.1:47311, which earlier versions of the
//   program look for and which every instance keeps when it can bind it;
// - an abstract Unix socket (a name with no file behind it), which only an
//   instance can hold.
//
// Port 47311 lies in Linux's ephemeral range, so a socket that any loopback
// client left behind (TIME-WAIT, or a connection that got 47311 as its local
// port) can make the bind fail for up to a minute although no instance runs.
// A failed bind therefore counts as "held" only when a short connect to the
// port reaches a listener; when the connect is refused, the Unix socket
// alone is the lock, and two launches that both meet a leftover socket still
// exclude each other through it. Called from the main thread only.
#pragma once

#include <chrono>

namespace tyndle {

inline constexpr int LOCK_PORT = 47311;

// The abstract Unix socket name (without its leading NUL byte).
inline constexpr const char* kLockSocketName = "tyndle-single-instance";

// How long the probe of a failed bind waits for a listener to take the
// connection. A listener whose backlog is full drops the attempt, which then
// runs into this limit and also counts as a listener.
inline constexpr std::chrono::milliseconds kLockProbeTimeout{1000};

// True when this process now holds the lock; false when another instance
// (or an earlier call of this process) holds it, or when any program listens
// on the port. Throws OsError when no socket can be created at all. The
// sockets are close-on-exec and stay open for the life of the process.
bool acquire();

// What a failed bind of the port meant, as the connect probe tells it.
enum class PortProbe {
  Listener,  // a listener took the connection, or could not be told apart from one
  Leftover,  // refused: nothing listens, a leftover socket blocked the bind
};

// Connects to 127.0.0.1:`port` with kLockProbeTimeout. A connection that
// met itself (the local port equals `port`) is no listener. Errors other
// than a refusal answer Listener, so that doubt keeps the old answer "held".
PortProbe probe_port(int port);

}  // namespace tyndle
