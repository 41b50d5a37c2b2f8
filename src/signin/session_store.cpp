#include "signin/session_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <glib.h>

#include <cerrno>

#include "platform/vault_libsecret.h"
#include "shell/paths.h"
#include "signin/oauth_bridge.h"
#include "util/data_file.h"
#include "util/errors.h"
#include "util/json_text.h"

namespace tyndle {

namespace {

// A legacy file larger than any real session is not read.
constexpr size_t MAX_LEGACY_BYTES = 1 << 20;

class LibSecretBackend : public VaultBackend {
 public:
  explicit LibSecretBackend(VaultClock::time_point deadline) : deadline_(deadline) {}
  VaultKind kind() const override { return VaultKind::LibSecret; }
  std::optional<std::string> get(const std::string& service, const std::string& account) override {
    return secret_lookup(service, account, deadline_);
  }
  void set(const std::string& service, const std::string& account, const std::string& value) override {
    secret_store(service, account, value, "Halvek Desktop login session", deadline_);
  }
  void remove(const std::string& service, const std::string& account) override {
    secret_clear(service, account, deadline_);
  }

 private:
  VaultClock::time_point deadline_;
};

// Why the vault call being handled failed; call only inside a catch block.
VaultFailure current_failure() {
  try {
    throw;
  } catch (const VaultError& e) {
    return e.failure();
  } catch (...) {
    return VaultFailure::Other;
  }
}

// One line per failed vault call: what failed and the kind, never the
// session. "Asked to sign in at every start" is told apart by these lines.
void log_vault_failure(const char* what, const std::string& kind) {
  try {
    log_line(std::string("session vault: ") + what + " failed: " + kind);
  } catch (...) {
    // Only the redaction can throw; the line is lost.
  }
}

constexpr const char* kNoVault = "no vault";

void delete_legacy(const std::string& path) { (void)::unlink(path.c_str()); }

// The whole legacy file as UTF-8 text, read without following a link and
// without blocking on anything but a regular file; nullopt otherwise.
std::optional<std::string> read_legacy(const std::string& path) {
  DataFileText file = read_data_file(path, MAX_LEGACY_BYTES);
  if (file.status != DataFileStatus::Ok ||
      !g_utf8_validate(file.text.data(), static_cast<gssize>(file.text.size()), nullptr))
    return std::nullopt;
  return std::move(file.text);
}

// Whether the legacy file exists, links followed. Throws OsError when the
// test fails for another reason than absence.
bool legacy_exists(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) return true;
  if (errno == ENOENT || errno == ENOTDIR) return false;
  throw OsError(errno, "", path);
}

}  // namespace

bool is_secure_vault_kind(VaultKind kind) {
  switch (kind) {
    case VaultKind::MacosKeychain:
    case VaultKind::WindowsCredentialManager:
    case VaultKind::SecretService:
    case VaultKind::LibSecret:
    case VaultKind::KWallet:
      return true;
    default:
      return false;
  }
}

std::shared_ptr<VaultBackend> secure_backend(const std::shared_ptr<VaultBackend>& selected) {
  try {
    if (!selected) return nullptr;
    if (selected->kind() != VaultKind::Chain) return is_secure_vault_kind(selected->kind()) ? selected : nullptr;
    for (const auto& member : selected->members())
      if (member && is_secure_vault_kind(member->kind())) return member;
  } catch (...) {
    // A backend that cannot tell its kind is no secure vault; each caller
    // logs the missing vault as "no vault".
  }
  return nullptr;
}

std::shared_ptr<VaultBackend> libsecret_backend(std::chrono::milliseconds timeout) {
  return std::make_shared<LibSecretBackend>(VaultClock::now() + timeout);
}

std::optional<Json> decode_session(const std::string& raw) {
  Json value = Json::parse(raw, nullptr, false);
  if (value.is_discarded() || !value.is_object()) return std::nullopt;
  return value;
}

std::shared_ptr<VaultBackend> SessionStore::default_vault() { return libsecret_backend(); }

SessionStore::SessionStore(SelectVault select, std::function<std::string()> data_dir)
    : select_(std::move(select)), data_dir_(std::move(data_dir)) {
  if (!data_dir_) data_dir_ = [] { return tyndle::data_dir(); };
}

std::shared_ptr<VaultBackend> SessionStore::backend() const {
  try {
    return secure_backend(select_ ? select_() : nullptr);
  } catch (...) {
    // A selection that fails finds no vault; each caller logs "no vault".
    return nullptr;
  }
}

std::string SessionStore::legacy_path() const { return data_dir_() + "/" + LEGACY_SESSION_FILE; }

std::optional<Json> SessionStore::load_session() {
  const std::shared_ptr<VaultBackend> vault = backend();
  const std::string path = legacy_path();
  if (!vault) {
    log_vault_failure("reading the session", kNoVault);
    delete_legacy(path);
    return std::nullopt;
  }
  std::optional<std::string> entry;
  try {
    entry = vault->get(SERVICE, ACCOUNT);
  } catch (...) {
    log_vault_failure("reading the session", vault_failure_text(current_failure()));
    delete_legacy(path);
    return std::nullopt;
  }
  if (entry) {
    delete_legacy(path);
    return decode_session(*entry);
  }
  if (!legacy_exists(path)) return std::nullopt;
  std::optional<Json> migrated;
  try {
    migrated = migrate(*vault, path);
  } catch (...) {
    migrated.reset();
  }
  delete_legacy(path);
  return migrated;
}

std::optional<Json> SessionStore::migrate(VaultBackend& vault, const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || S_ISLNK(st.st_mode)) return std::nullopt;
  const std::optional<std::string> text = read_legacy(path);
  if (!text) return std::nullopt;
  std::optional<Json> session = decode_session(*text);
  if (!session) return std::nullopt;
  const std::string entry = json_text(*session);
  try {
    vault.set(SERVICE, ACCOUNT, entry);
  } catch (...) {
    log_vault_failure("moving the session file into the vault", vault_failure_text(current_failure()));
    throw;
  }
  return session;
}

void SessionStore::save_session(const Json& session) {
  std::optional<std::string> failure;
  if (const auto vault = backend()) {
    try {
      vault->set(SERVICE, ACCOUNT, json_text(session));
    } catch (...) {
      failure = vault_failure_text(current_failure());
    }
  } else {
    failure = kNoVault;
  }
  delete_legacy(legacy_path());
  if (failure) log_vault_failure("saving the session", *failure);
}

void SessionStore::clear_session() {
  if (const auto vault = backend()) {
    try {
      vault->remove(SERVICE, ACCOUNT);
    } catch (...) {
      // Removing what is not there is no failure.
      const VaultFailure failure = current_failure();
      if (failure != VaultFailure::NoItem) log_vault_failure("removing the session", vault_failure_text(failure));
    }
  } else {
    log_vault_failure("removing the session", kNoVault);
  }
  delete_legacy(legacy_path());
}

}  // namespace tyndle
