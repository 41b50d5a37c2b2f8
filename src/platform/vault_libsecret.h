// The credential vault on Linux: the freedesktop Secret Service through
// libsecret. Items use the schema "org.freedesktop.Secret.Generic" with the
// attributes "service" and "username", and new items go to the default
// collection.
//
// libsecret does not support overlapping calls from several threads (its
// shared service object then returns some of its tasks twice), so every call
// of this process runs on one worker thread, one at a time, in the order the
// calls were made: when saves and clears overlap, the one made last is the
// one that stays.
//
// Each call is given `timeout` once the worker starts it; the time it waits
// behind earlier calls does not count. A locked collection whose prompt
// nobody answers, or a service that never replies, ends that call in a
// VaultError; the call is cancelled and the worker finishes it on its own.
// Until it has, the vault counts as not answering: calls waiting behind it,
// and calls made meanwhile, fail with a VaultError too instead of queueing
// behind a call that may never end.
// Thread-safety: any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

namespace tyndle {

class VaultError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

inline constexpr std::chrono::milliseconds kVaultTimeout{60000};

// The stored text, or nullopt when there is no item. Throws VaultError.
std::optional<std::string> secret_lookup(const std::string& service, const std::string& account,
                                         std::chrono::milliseconds timeout = kVaultTimeout);
// Creates or replaces the item. Throws VaultError.
void secret_store(const std::string& service, const std::string& account, const std::string& secret,
                  const std::string& label, std::chrono::milliseconds timeout = kVaultTimeout);
// Removes the item; throws VaultError when there was none or the call failed.
void secret_clear(const std::string& service, const std::string& account,
                  std::chrono::milliseconds timeout = kVaultTimeout);

// Runs calls one at a time on a thread of its own, in the order they were
// handed in. The vault functions above share one for the whole process.
class SerialCalls {
 public:
  SerialCalls();
  // The worker ends after the call it is running; it is not waited for.
  ~SerialCalls();
  SerialCalls(const SerialCalls&) = delete;
  SerialCalls& operator=(const SerialCalls&) = delete;

  // Runs `op` on the worker after every call handed in before it, and
  // answers when it has finished; an exception of `op` reaches the caller.
  // Once `op` has started, the caller waits at most `limit` for it; past
  // that, `on_late` runs (it should make `op` give up) and VaultError is
  // thrown, while `op` is left to finish on the worker. A call that would
  // wait behind one that has outrun its limit is dropped unrun with a
  // VaultError, at once or as soon as that happens.
  void run(std::function<void()> op, std::chrono::milliseconds limit, std::function<void()> on_late = {});

  // Calls handed in and not yet started (for tests).
  std::size_t queued() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace tyndle
