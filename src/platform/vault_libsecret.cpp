#include "platform/vault_libsecret.h"

#include <libsecret/secret.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>

namespace tyndle {

namespace {

constexpr const char* kNotInTime = "the Secret Service did not answer in time";

}  // namespace

const char* vault_failure_text(VaultFailure failure) {
  switch (failure) {
    case VaultFailure::NoService:
      return "no service";
    case VaultFailure::Locked:
      return "locked";
    case VaultFailure::DismissedPrompt:
      return "dismissed prompt";
    case VaultFailure::TimeOut:
      return "time-out";
    case VaultFailure::NoItem:
      return "no item";
    case VaultFailure::Other:
      break;
  }
  return "failed";
}

VaultFailure vault_failure_of(const GError* error, bool cancelled) {
  if (cancelled) return VaultFailure::TimeOut;
  if (error == nullptr) return VaultFailure::Other;
  if (g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED) ||
      g_error_matches(error, G_IO_ERROR, G_IO_ERROR_TIMED_OUT) ||
      g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_NO_REPLY) ||
      g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_TIMEOUT) ||
      g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_TIMED_OUT))
    return VaultFailure::TimeOut;
  if (g_error_matches(error, SECRET_ERROR, SECRET_ERROR_IS_LOCKED)) return VaultFailure::Locked;
  // The bus, the connection or the name: nothing there answers as the Secret Service.
  if (error->domain == G_DBUS_ERROR || error->domain == G_IO_ERROR || error->domain == G_SPAWN_ERROR)
    return VaultFailure::NoService;
  return VaultFailure::Other;
}

struct SerialCalls::State {
  struct Call {
    std::function<void()> op;
    VaultClock::time_point deadline;
    enum class Phase { Queued, Running, Done, Dropped } phase = Phase::Queued;
    std::exception_ptr error;
  };

  mutable std::mutex mutex;
  std::condition_variable changed;  // a call queued, started, dropped or finished; the worker told to stop
  std::deque<std::shared_ptr<Call>> queue;
  std::shared_ptr<Call> running;
  bool stopping = false;

  // The running call has passed its deadline and not yet returned.
  bool overrun(VaultClock::time_point now) const { return running && now >= running->deadline; }

  static void work(const std::shared_ptr<State>& self) {
    std::unique_lock<std::mutex> lock(self->mutex);
    for (;;) {
      self->changed.wait(lock, [&] { return self->stopping || !self->queue.empty(); });
      if (self->stopping) return;
      std::shared_ptr<Call> call = std::move(self->queue.front());
      self->queue.pop_front();
      if (VaultClock::now() >= call->deadline) {
        // Its caller has given up, or is about to: never start it.
        call->phase = Call::Phase::Dropped;
        call->op = nullptr;
        self->changed.notify_all();
        continue;
      }
      call->phase = Call::Phase::Running;
      self->running = call;
      self->changed.notify_all();
      lock.unlock();
      std::exception_ptr error;
      try {
        call->op();
      } catch (...) {
        error = std::current_exception();
      }
      lock.lock();
      call->error = error;
      call->phase = Call::Phase::Done;
      call->op = nullptr;  // what it holds goes now, not with the caller's last reference
      // The calls that waited behind one that outran its deadline are
      // dropped here too, so that none starts before its caller notices.
      if (VaultClock::now() >= call->deadline) {
        for (const auto& behind : self->queue) {
          behind->phase = Call::Phase::Dropped;
          behind->op = nullptr;
        }
        self->queue.clear();
      }
      self->running.reset();
      self->changed.notify_all();
    }
  }
};

SerialCalls::SerialCalls() : state_(std::make_shared<State>()) {
  std::thread([state = state_] { State::work(state); }).detach();
}

SerialCalls::~SerialCalls() {
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->stopping = true;
  }
  state_->changed.notify_all();
}

std::size_t SerialCalls::queued() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->queue.size();
}

void SerialCalls::run(std::function<void()> op, std::chrono::milliseconds limit, std::function<void()> on_late) {
  // Far longer than any call may take, short enough that a deadline cannot overflow the clock.
  const auto most = std::chrono::milliseconds(std::chrono::hours(24 * 365 * 100));
  run(std::move(op), VaultClock::now() + std::min(limit, most), std::move(on_late));
}

void SerialCalls::run(std::function<void()> op, VaultClock::time_point deadline, std::function<void()> on_late) {
  using Phase = State::Call::Phase;
  State& s = *state_;
  auto call = std::make_shared<State::Call>();
  call->op = std::move(op);
  call->deadline = deadline;
  std::unique_lock<std::mutex> lock(s.mutex);
  const auto not_in_time = [] { return VaultError(kNotInTime, VaultFailure::TimeOut); };
  if (VaultClock::now() >= deadline || s.overrun(VaultClock::now())) throw not_in_time();
  s.queue.push_back(call);
  s.changed.notify_all();
  for (;;) {
    const VaultClock::time_point now = VaultClock::now();
    if (call->phase == Phase::Done) break;
    if (call->phase == Phase::Dropped) throw not_in_time();
    if (call->phase == Phase::Running) {
      if (now < deadline) {
        s.changed.wait_until(lock, deadline);
        continue;
      }
      lock.unlock();
      if (on_late) on_late();
      throw not_in_time();
    }
    // Queued: behind the running call, which has a deadline of its own.
    if (now >= deadline || s.overrun(now)) {
      call->phase = Phase::Dropped;
      std::erase(s.queue, call);
      throw not_in_time();
    }
    // A copy: the running call may be gone by the time the wait looks again.
    const VaultClock::time_point until = s.running ? std::min(deadline, s.running->deadline) : deadline;
    s.changed.wait_until(lock, until);
  }
  if (call->error) std::rethrow_exception(call->error);
}

namespace {

const SecretSchema* generic_schema() {
  static const SecretSchema* schema =
      secret_schema_new("org.freedesktop.Secret.Generic", SECRET_SCHEMA_NONE, "service", SECRET_SCHEMA_ATTRIBUTE_STRING,
                        "username", SECRET_SCHEMA_ATTRIBUTE_STRING, nullptr);
  return schema;
}

// Lives as long as the process: calls may still run on its worker while
// static objects are destroyed at exit.
SerialCalls& vault_calls() {
  static SerialCalls* calls = new SerialCalls;
  return *calls;
}

struct CancellableUnref {
  void operator()(GCancellable* c) const { g_object_unref(c); }
};

// One vault call on the worker: answers the value or throws VaultError. It
// may outlive its caller, so it owns what it uses.
using Op = std::function<std::optional<std::string>(GCancellable*)>;

std::optional<std::string> run_within(VaultClock::time_point deadline, Op op) {
  struct Outcome {
    std::unique_ptr<GCancellable, CancellableUnref> cancellable{g_cancellable_new()};
    std::optional<std::string> value;
  };
  auto outcome = std::make_shared<Outcome>();
  vault_calls().run([outcome, op = std::move(op)] { outcome->value = op(outcome->cancellable.get()); }, deadline,
                    [outcome] { g_cancellable_cancel(outcome->cancellable.get()); });
  return std::move(outcome->value);
}

[[noreturn]] void fail(const GError* error, GCancellable* cancel, const char* fallback) {
  const VaultFailure failure = vault_failure_of(error, g_cancellable_is_cancelled(cancel));
  throw VaultError(error && error->message && *error->message ? error->message : fallback, failure);
}

// A keyring that stayed locked through its unlock prompt: the prompt was
// dismissed, unless the call's deadline cancelled it.
[[noreturn]] void still_locked(GCancellable* cancel) {
  if (g_cancellable_is_cancelled(cancel)) throw VaultError(kNotInTime, VaultFailure::TimeOut);
  throw VaultError("the keyring's unlock prompt was dismissed", VaultFailure::DismissedPrompt);
}

struct ItemsFree {
  void operator()(GList* items) const { g_list_free_full(items, g_object_unref); }
};
struct SecretValueUnref {
  void operator()(SecretValue* value) const { secret_value_unref(value); }
};

SecretService* service_or_fail(GCancellable* cancel) {
  g_autoptr(GError) error = nullptr;
  SecretService* service = secret_service_get_sync(SECRET_SERVICE_NONE, cancel, &error);
  if (service == nullptr) fail(error, cancel, "no Secret Service");
  return service;
}

// The default collection unlocked, when it exists and is locked. Unlocking
// may show the keyring's prompt, as a store into a locked collection would.
void unlock_default_collection(SecretService* service, GCancellable* cancel) {
  g_autoptr(GError) error = nullptr;
  g_autoptr(SecretCollection) collection =
      secret_collection_for_alias_sync(service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, cancel, &error);
  if (error) fail(error, cancel, "default collection");
  if (!collection || !secret_collection_get_locked(collection)) return;
  GList objects{collection, nullptr, nullptr};
  const gint unlocked = secret_service_unlock_sync(service, &objects, cancel, nullptr, &error);
  if (error) fail(error, cancel, "unlock failed");
  if (unlocked < 1) still_locked(cancel);
}

}  // namespace

std::optional<std::string> secret_lookup(const std::string& service, const std::string& account,
                                         VaultClock::time_point deadline) {
  return run_within(deadline, [service, account](GCancellable* cancel) -> std::optional<std::string> {
    g_autoptr(SecretService) vault = service_or_fail(cancel);
    g_autoptr(GHashTable) attributes =
        secret_attributes_build(generic_schema(), "service", service.c_str(), "username", account.c_str(), nullptr);
    g_autoptr(GError) error = nullptr;
    // Unlocking a locked item may show the keyring's prompt.
    const std::unique_ptr<GList, ItemsFree> items(secret_service_search_sync(
        vault, generic_schema(), attributes,
        static_cast<SecretSearchFlags>(SECRET_SEARCH_UNLOCK | SECRET_SEARCH_LOAD_SECRETS), cancel, &error));
    if (error) fail(error, cancel, "lookup failed");
    if (!items) return std::nullopt;
    SecretItem* item = SECRET_ITEM(items->data);
    if (secret_item_get_locked(item)) still_locked(cancel);
    const std::unique_ptr<SecretValue, SecretValueUnref> value(secret_item_get_secret(item));
    const gchar* text = value ? secret_value_get_text(value.get()) : nullptr;
    if (text == nullptr) throw VaultError("the item holds no text");
    return std::string(text);
  });
}

void secret_store(const std::string& service, const std::string& account, const std::string& secret,
                  const std::string& label, VaultClock::time_point deadline) {
  run_within(deadline, [=](GCancellable* cancel) -> std::optional<std::string> {
    g_autoptr(SecretService) vault = service_or_fail(cancel);
    unlock_default_collection(vault, cancel);
    g_autoptr(GError) error = nullptr;
    if (!secret_password_store_sync(generic_schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), secret.c_str(), cancel,
                                    &error, "service", service.c_str(), "username", account.c_str(), nullptr))
      fail(error, cancel, "store failed");
    return std::nullopt;
  });
}

void secret_clear(const std::string& service, const std::string& account, VaultClock::time_point deadline) {
  run_within(deadline, [=](GCancellable* cancel) -> std::optional<std::string> {
    g_autoptr(GError) error = nullptr;
    if (secret_password_clear_sync(generic_schema(), cancel, &error, "service", service.c_str(), "username",
                                   account.c_str(), nullptr))
      return std::nullopt;
    if (error) fail(error, cancel, "clear failed");
    throw VaultError("no such item", VaultFailure::NoItem);
  });
}

std::optional<std::string> secret_lookup(const std::string& service, const std::string& account,
                                         std::chrono::milliseconds timeout) {
  return secret_lookup(service, account, VaultClock::now() + timeout);
}

void secret_store(const std::string& service, const std::string& account, const std::string& secret,
                  const std::string& label, std::chrono::milliseconds timeout) {
  secret_store(service, account, secret, label, VaultClock::now() + timeout);
}

void secret_clear(const std::string& service, const std::string& account, std::chrono::milliseconds timeout) {
  secret_clear(service, account, VaultClock::now() + timeout);
}

}  // namespace tyndle
