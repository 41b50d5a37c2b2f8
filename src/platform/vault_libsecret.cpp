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

using Clock = std::chrono::steady_clock;

constexpr const char* kNotInTime = "the Secret Service did not answer in time";

}  // namespace

struct SerialCalls::State {
  struct Call {
    std::function<void()> op;
    std::chrono::milliseconds limit{};
    enum class Phase { Queued, Running, Done, Dropped } phase = Phase::Queued;
    Clock::time_point started;
    std::exception_ptr error;
  };

  mutable std::mutex mutex;
  std::condition_variable changed;  // a call queued, started or finished; the worker told to stop
  std::deque<std::shared_ptr<Call>> queue;
  std::shared_ptr<Call> running;
  bool stopping = false;

  // The running call has passed its limit and not yet returned.
  bool overrun(Clock::time_point now) const { return running && now >= running->started + running->limit; }

  static void work(const std::shared_ptr<State>& self) {
    std::unique_lock<std::mutex> lock(self->mutex);
    for (;;) {
      self->changed.wait(lock, [&] { return self->stopping || !self->queue.empty(); });
      if (self->stopping) return;
      std::shared_ptr<Call> call = std::move(self->queue.front());
      self->queue.pop_front();
      call->phase = Call::Phase::Running;
      call->started = Clock::now();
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
  using Phase = State::Call::Phase;
  State& s = *state_;
  auto call = std::make_shared<State::Call>();
  call->op = std::move(op);
  // Far longer than any call may take, short enough that a deadline cannot overflow the clock.
  call->limit = std::min(limit, std::chrono::milliseconds(std::chrono::hours(24 * 365 * 100)));
  std::unique_lock<std::mutex> lock(s.mutex);
  if (s.overrun(Clock::now())) throw VaultError(kNotInTime);
  s.queue.push_back(call);
  s.changed.notify_all();
  for (;;) {
    const Clock::time_point now = Clock::now();
    if (call->phase == Phase::Done) break;
    if (call->phase == Phase::Running) {
      const Clock::time_point deadline = call->started + call->limit;
      if (now < deadline) {
        s.changed.wait_until(lock, deadline);
        continue;
      }
      lock.unlock();
      if (on_late) on_late();
      throw VaultError(kNotInTime);
    }
    // Queued: behind the running call, which has a limit of its own.
    if (s.overrun(now)) {
      call->phase = Phase::Dropped;
      std::erase(s.queue, call);
      throw VaultError(kNotInTime);
    }
    if (s.running)
      s.changed.wait_until(lock, s.running->started + s.running->limit);
    else
      s.changed.wait(lock);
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

// One vault call: `op` answers the value, or sets `error` (a GError's
// message) on failure. It may outlive its caller, so it owns what it uses.
using Op = std::function<std::optional<std::string>(GCancellable*, std::string& error)>;

std::optional<std::string> run_within(std::chrono::milliseconds timeout, Op op) {
  struct Outcome {
    std::unique_ptr<GCancellable, CancellableUnref> cancellable{g_cancellable_new()};
    std::optional<std::string> value;
    std::string error;  // empty: success
  };
  auto outcome = std::make_shared<Outcome>();
  vault_calls().run(
      [outcome, op = std::move(op)] {
        try {
          outcome->value = op(outcome->cancellable.get(), outcome->error);
        } catch (const std::exception& e) {
          outcome->error = e.what();
        }
      },
      timeout, [outcome] { g_cancellable_cancel(outcome->cancellable.get()); });
  if (!outcome->error.empty()) throw VaultError(outcome->error);
  return std::move(outcome->value);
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

}  // namespace tyndle
