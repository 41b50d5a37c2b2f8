// One instance per machine: whoever has bound 127.0.0.1:47311 holds the lock.
// The operating system frees the port when the holder ends in any way, so
// there is nothing that can go stale. Called from the main thread only.
#pragma once

namespace tyndle::core {

inline constexpr int LOCK_PORT = 47311;

// True when this process now holds the lock; false when anybody else (or an
// earlier call of this process) has the port. Throws OsError when no socket
// can be created at all. The socket is close-on-exec and stays open for the
// life of the process.
bool acquire();

}  // namespace tyndle::core
