// The credential vault on Linux: the freedesktop Secret Service through
// libsecret. Items use the schema "org.freedesktop.Secret.Generic" with the
// attributes "service" and "username", and new items go to the default
// collection.
//
// Every call runs on a worker thread and is given `timeout`: a locked
// collection whose prompt nobody answers, or a service that never replies,
// ends in a VaultError instead of blocking the caller. The worker of a call
// that timed out is cancelled and left to finish on its own.
// Thread-safety: any thread.
#pragma once

#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>

namespace tyndle::platform {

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

}  // namespace tyndle::platform
