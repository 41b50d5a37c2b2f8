// The page's login session, kept in the credential vault and never in a
// plain file. The entry is addressed by SERVICE and ACCOUNT and holds the
// session as one-line JSON text; a legacy ~/.tyndle/session.json of earlier
// installations is moved into the vault once and deleted by every operation.
//
// Only a secure native store is used: the selected vault back end when its
// kind is allowed, or the first allowed member when it is a chain; otherwise
// there is no vault and nothing is stored. None of the three fails because
// of the vault: a load answers null, a save and a clear do nothing (the page
// keeps its session in memory and is asked to sign in at the next start).
// Each vault failure (no vault, no service,
// locked, dismissed prompt, time-out) leaves one line in the diagnostic log
// that names it and nothing of the session. A data folder that cannot be
// determined reaches the caller, and so does (for load only) a legacy-file
// existence test that fails other than by absence.
// Thread-safety: no lock and no cache; any thread, concurrently (the vault
// layer puts the calls in order).
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "util/json.h"

namespace tyndle {

inline constexpr const char* SERVICE = "com.halvek.desktop";
inline constexpr const char* ACCOUNT = "session";
inline constexpr const char* LEGACY_SESSION_FILE = "session.json";

// Which store a back end talks to.
enum class VaultKind {
  MacosKeychain,
  WindowsCredentialManager,
  SecretService,  // the freedesktop Secret Service, addressed directly
  LibSecret,      // the Secret Service through libsecret
  KWallet,
  Chain,
  Null,
  Fail,
  Other,
};

// The allow-list of secure native stores.
bool is_secure_vault_kind(VaultKind kind);

class VaultBackend {
 public:
  virtual ~VaultBackend() = default;
  virtual VaultKind kind() const = 0;
  // A chain's members in order; empty for any other back end.
  virtual std::vector<std::shared_ptr<VaultBackend>> members() const { return {}; }
  // Each throws on a failure of the store; get answers nullopt for no entry,
  // remove may throw when there is none.
  virtual std::optional<std::string> get(const std::string& service, const std::string& account) = 0;
  virtual void set(const std::string& service, const std::string& account, const std::string& value) = 0;
  virtual void remove(const std::string& service, const std::string& account) = 0;
};

// The back end a session may use: `selected` when its kind is allowed, the
// first allowed member of a chain, else null.
std::shared_ptr<VaultBackend> secure_backend(const std::shared_ptr<VaultBackend>& selected);

// The Secret Service through libsecret. The process's vault calls run one at
// a time in call order. Every call through the returned back end answers
// within `timeout` of its making, however long it waits behind others; one
// that runs out counts as a failure of the store (time-out). Each session
// operation chooses its back end anew, so each answers within `timeout`.
std::shared_ptr<VaultBackend> libsecret_backend(std::chrono::milliseconds timeout = std::chrono::seconds(60));

// The object a JSON text holds, or nullopt for any other value or no JSON.
std::optional<Json> decode_session(const std::string& raw);

class SessionStore {
 public:
  using SelectVault = std::function<std::shared_ptr<VaultBackend>()>;
  // `select` answers the vault's selected back end (it may throw: no vault);
  // `data_dir` the data folder (its error reaches the caller).
  explicit SessionStore(SelectVault select = default_vault, std::function<std::string()> data_dir = {});

  std::optional<Json> load_session();
  // Never fails because of the vault: when nothing could be stored, the
  // diagnostic line says why (the legacy file still goes).
  void save_session(const Json& session);
  void clear_session();

  // The platform's vault: libsecret here.
  static std::shared_ptr<VaultBackend> default_vault();

 private:
  std::shared_ptr<VaultBackend> backend() const;
  std::string legacy_path() const;
  std::optional<Json> migrate(VaultBackend& vault, const std::string& path);

  SelectVault select_;
  std::function<std::string()> data_dir_;
};

}  // namespace tyndle
