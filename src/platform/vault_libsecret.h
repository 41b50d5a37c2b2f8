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
// Each call answers by its deadline, counted from when it was made, however
// long it waited behind earlier calls: a call still queued then is dropped
// unrun, and a running one is cancelled (its GCancellable ends the D-Bus call
// or dismisses its prompt) and left for the worker to finish. Either way the
// caller gets a VaultError of kind TimeOut. While a cancelled call has not
// yet returned, the vault counts as not answering: calls waiting behind it,
// and calls made meanwhile, fail at once with TimeOut too, instead of
// queueing behind a call that may never end.
// Thread-safety: any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include <glib.h>

namespace tyndle {

using VaultClock = std::chrono::steady_clock;

// Why a vault call failed, as a diagnostic line names it.
enum class VaultFailure {
  NoService,        // no session bus, or nothing there answers as the Secret Service
  Locked,           // the keyring is locked and stays so
  DismissedPrompt,  // the keyring's unlock prompt was dismissed
  TimeOut,          // no answer by the call's deadline
  NoItem,           // nothing to remove (a clear only)
  Other,
};

// "no service", "locked", "dismissed prompt", "time-out", "no item", "failed".
const char* vault_failure_text(VaultFailure failure);

class VaultError : public std::runtime_error {
 public:
  explicit VaultError(const std::string& what, VaultFailure failure = VaultFailure::Other)
      : std::runtime_error(what), failure_(failure) {}
  VaultFailure failure() const noexcept { return failure_; }

 private:
  VaultFailure failure_;
};

// What a libsecret or D-Bus error stands for. `cancelled`: the call's own
// deadline cancelled it, which makes any outcome a TimeOut.
VaultFailure vault_failure_of(const GError* error, bool cancelled);

inline constexpr std::chrono::milliseconds kVaultTimeout{60000};

// The stored text, or nullopt when there is no item. Throws VaultError; an
// item whose keyring stays locked after its unlock prompt is DismissedPrompt.
std::optional<std::string> secret_lookup(const std::string& service, const std::string& account,
                                         VaultClock::time_point deadline);
// Creates or replaces the item, unlocking the default collection first when
// it is locked. Throws VaultError.
void secret_store(const std::string& service, const std::string& account, const std::string& secret,
                  const std::string& label, VaultClock::time_point deadline);
// Removes the item; throws VaultError (NoItem when there was none).
void secret_clear(const std::string& service, const std::string& account, VaultClock::time_point deadline);

// The same, each with its deadline `timeout` after the call.
std::optional<std::string> secret_lookup(const std::string& service, const std::string& account,
                                         std::chrono::milliseconds timeout = kVaultTimeout);
void secret_store(const std::string& service, const std::string& account, const std::string& secret,
                  const std::string& label, std::chrono::milliseconds timeout = kVaultTimeout);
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
  // The caller waits until `deadline` at most. A call not yet started then is
  // dropped unrun; one that runs is left to finish on the worker after
  // `on_late` has run (it should make `op` give up). Either way VaultError
  // (TimeOut) is thrown. A call that would wait behind one that has outrun
  // its deadline is dropped unrun with the same error, at once or as soon as
  // that happens.
  void run(std::function<void()> op, VaultClock::time_point deadline, std::function<void()> on_late = {});
  // The same with the deadline `limit` after the call.
  void run(std::function<void()> op, std::chrono::milliseconds limit, std::function<void()> on_late = {});

  // Calls handed in and not yet started (for tests).
  std::size_t queued() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace tyndle
