#include "platform/vault_libsecret.h"

#include <libsecret/secret.h>

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

namespace tyndle::platform {

namespace {

const SecretSchema* generic_schema() {
  static const SecretSchema* schema =
      secret_schema_new("org.freedesktop.Secret.Generic", SECRET_SCHEMA_NONE, "service", SECRET_SCHEMA_ATTRIBUTE_STRING,
                        "username", SECRET_SCHEMA_ATTRIBUTE_STRING, nullptr);
  return schema;
}

struct CallState {
  std::mutex mutex;
  std::condition_variable cv;
  bool done = false;
  std::optional<std::string> value;
  std::string error;  // empty: success
  GCancellable* cancellable = g_cancellable_new();
  ~CallState() { g_object_unref(cancellable); }
};

// Runs `op` on a worker thread and waits at most `timeout` for it. `op`
// answers the value, or sets `error` (a GError's message) on failure.
using Op = std::function<std::optional<std::string>(GCancellable*, std::string& error)>;

std::optional<std::string> run_within(std::chrono::milliseconds timeout, Op op) {
  auto state = std::make_shared<CallState>();
  std::thread([state, op = std::move(op)] {
    std::string error;
    std::optional<std::string> value;
    try {
      value = op(state->cancellable, error);
    } catch (const std::exception& e) {
      error = e.what();
    }
    {
      std::lock_guard<std::mutex> lock(state->mutex);
      state->value = std::move(value);
      state->error = std::move(error);
      state->done = true;
    }
    state->cv.notify_all();
  }).detach();
  std::unique_lock<std::mutex> lock(state->mutex);
  if (!state->cv.wait_for(lock, timeout, [&] { return state->done; })) {
    g_cancellable_cancel(state->cancellable);
    throw VaultError("the Secret Service did not answer in time");
  }
  if (!state->error.empty()) throw VaultError(state->error);
  return state->value;
}

std::string message_of(GError* error, const char* fallback) {
  return error && error->message && *error->message ? error->message : fallback;
}

}  // namespace

std::optional<std::string> secret_lookup(const std::string& service, const std::string& account,
                                         std::chrono::milliseconds timeout) {
  return run_within(timeout, [service, account](GCancellable* cancel, std::string& err) -> std::optional<std::string> {
    g_autoptr(GError) error = nullptr;
    gchar* secret = secret_password_lookup_sync(generic_schema(), cancel, &error, "service", service.c_str(),
                                                "username", account.c_str(), nullptr);
    if (error) {
      err = message_of(error, "lookup failed");
      return std::nullopt;
    }
    if (!secret) return std::nullopt;
    // secret_password_free wipes the text before it frees it.
    std::unique_ptr<gchar, decltype(&secret_password_free)> owned(secret, &secret_password_free);
    return std::string(owned.get());
  });
}

void secret_store(const std::string& service, const std::string& account, const std::string& secret,
                  const std::string& label, std::chrono::milliseconds timeout) {
  run_within(timeout, [=](GCancellable* cancel, std::string& err) -> std::optional<std::string> {
    g_autoptr(GError) error = nullptr;
    if (!secret_password_store_sync(generic_schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), secret.c_str(), cancel,
                                    &error, "service", service.c_str(), "username", account.c_str(), nullptr))
      err = message_of(error, "store failed");
    return std::nullopt;
  });
}

void secret_clear(const std::string& service, const std::string& account, std::chrono::milliseconds timeout) {
  run_within(timeout, [=](GCancellable* cancel, std::string& err) -> std::optional<std::string> {
    g_autoptr(GError) error = nullptr;
    if (!secret_password_clear_sync(generic_schema(), cancel, &error, "service", service.c_str(), "username",
                                    account.c_str(), nullptr))
      err = message_of(error, "no such item");
    return std::nullopt;
  });
}

}  // namespace tyndle::platform
