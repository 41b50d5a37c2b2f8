// The order and the limits of the vault's calls, with calls of the test's
// own making in place of the Secret Service.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include <libsecret/secret.h>

#include "platform/vault_libsecret.h"
#include "util/event.h"

using tyndle::Event;
using tyndle::SerialCalls;
using tyndle::VaultError;
using namespace std::chrono_literals;

namespace {

void wait_for(const std::function<bool()>& condition) {
  while (!condition()) std::this_thread::sleep_for(1ms);
}

// Calls made one after another while the worker is busy run in the order
// they were made, never two at once.
TEST(SerialCalls, RunInCallOrderOneAtATime) {
  SerialCalls calls;
  Event gate;
  std::atomic<bool> first_running{false};
  std::atomic<int> inside{0}, most_inside{0};
  std::mutex mutex;
  std::vector<int> order;
  std::vector<std::thread> threads;
  threads.emplace_back([&] {
    calls.run(
        [&] {
          first_running = true;
          gate.wait();
        },
        30s);
  });
  wait_for([&] { return first_running.load(); });
  constexpr int kCalls = 20;
  for (int i = 0; i < kCalls; ++i) {
    threads.emplace_back([&, i] {
      calls.run(
          [&, i] {
            most_inside = std::max(most_inside.load(), ++inside);
            std::this_thread::sleep_for(1ms);
            {
              std::lock_guard<std::mutex> lock(mutex);
              order.push_back(i);
            }
            --inside;
          },
          30s);
    });
    wait_for([&] { return calls.queued() == static_cast<size_t>(i + 1); });
  }
  gate.set();
  for (auto& t : threads) t.join();
  std::vector<int> expected;
  for (int i = 0; i < kCalls; ++i) expected.push_back(i);
  EXPECT_EQ(order, expected);
  EXPECT_EQ(most_inside, 1);
  EXPECT_EQ(calls.queued(), 0u);
}

// Each call answers by its deadline counted from when it was made, also
// when every call before it finished within its own: three calls made at
// once, each a second long against a limit of 1.5 s. The second is cancelled
// at its deadline while it runs, the third never starts.
TEST(SerialCalls, EachCallAnswersByItsDeadlineCountedFromTheCall) {
  SerialCalls calls;
  struct Outcome {
    Event cancel;
    std::atomic<bool> ran{false};
    bool timed_out = false;
    std::chrono::steady_clock::duration answered_after{};
  };
  std::vector<Outcome> outcomes(3);
  std::vector<std::thread> threads;
  for (Outcome& o : outcomes) {
    threads.emplace_back([&calls, &o] {
      const auto made = std::chrono::steady_clock::now();
      try {
        calls.run(
            [&o] {
              o.ran = true;
              o.cancel.wait_for(1s);
            },
            1500ms, [&o] { o.cancel.set(); });
      } catch (const VaultError& e) {
        o.timed_out = e.failure() == tyndle::VaultFailure::TimeOut;
      }
      o.answered_after = std::chrono::steady_clock::now() - made;
    });
    wait_for([&] { return calls.queued() + (outcomes[0].ran ? 1 : 0) == threads.size(); });
  }
  for (auto& t : threads) t.join();
  EXPECT_FALSE(outcomes[0].timed_out);
  EXPECT_TRUE(outcomes[1].ran);
  EXPECT_TRUE(outcomes[1].timed_out);
  EXPECT_TRUE(outcomes[1].cancel.is_set());
  EXPECT_FALSE(outcomes[2].ran);
  EXPECT_TRUE(outcomes[2].timed_out);
  for (const Outcome& o : outcomes) EXPECT_LT(o.answered_after, 1900ms);
}

// A call that outruns its limit is given up and cancelled; the calls behind
// it, and those made while it still runs, fail at once without running,
// whatever their own limits. Once it returns, calls run again.
TEST(SerialCalls, ACallPastItsLimitFailsItselfAndTheCallsBehindIt) {
  SerialCalls calls;
  Event release;
  std::atomic<bool> stuck_running{false}, cancelled{false}, behind_ran{false};
  bool stuck_failed = false, behind_failed = false;
  const auto start = std::chrono::steady_clock::now();
  std::thread stuck([&] {
    try {
      calls.run(
          [&] {
            stuck_running = true;
            release.wait_for(30s);
          },
          500ms, [&] { cancelled = true; });
    } catch (const VaultError& e) {
      stuck_failed = std::string(e.what()) == "the Secret Service did not answer in time";
    }
  });
  wait_for([&] { return stuck_running.load(); });
  std::chrono::steady_clock::time_point behind_failed_at;
  std::thread behind([&] {
    try {
      calls.run([&] { behind_ran = true; }, 30s);
    } catch (const VaultError&) {
      behind_failed = true;
      behind_failed_at = std::chrono::steady_clock::now();
    }
  });
  stuck.join();
  behind.join();
  EXPECT_TRUE(stuck_failed);
  EXPECT_TRUE(cancelled);
  EXPECT_TRUE(behind_failed);
  EXPECT_FALSE(behind_ran);
  EXPECT_LT(behind_failed_at - start, 10s);  // not its own 30 s

  bool later_ran = false;
  EXPECT_THROW(calls.run([&] { later_ran = true; }, 30s), VaultError);
  EXPECT_FALSE(later_ran);

  release.set();
  bool ran = false;
  for (int attempt = 0; attempt < 1000 && !ran; ++attempt) {
    try {
      calls.run([&] { ran = true; }, 5s);
    } catch (const VaultError&) {
      std::this_thread::sleep_for(10ms);  // the stuck call is still returning
    }
  }
  EXPECT_TRUE(ran);
  EXPECT_FALSE(behind_ran);
}

// What a failed call's error stands for in the diagnostic line. Whatever the
// error, a call that its own deadline cancelled timed out.
TEST(VaultFailure, KindOfAnError) {
  using tyndle::VaultFailure;
  struct Case {
    GQuark domain;
    int code;
    VaultFailure failure;
  };
  const Case cases[] = {
      {G_IO_ERROR, G_IO_ERROR_CANCELLED, VaultFailure::TimeOut},
      {G_IO_ERROR, G_IO_ERROR_TIMED_OUT, VaultFailure::TimeOut},
      {G_DBUS_ERROR, G_DBUS_ERROR_NO_REPLY, VaultFailure::TimeOut},
      {G_DBUS_ERROR, G_DBUS_ERROR_TIMED_OUT, VaultFailure::TimeOut},
      {SECRET_ERROR, SECRET_ERROR_IS_LOCKED, VaultFailure::Locked},
      {G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN, VaultFailure::NoService},
      {G_DBUS_ERROR, G_DBUS_ERROR_NAME_HAS_NO_OWNER, VaultFailure::NoService},
      {G_IO_ERROR, G_IO_ERROR_NOT_FOUND, VaultFailure::NoService},
      {G_SPAWN_ERROR, G_SPAWN_ERROR_NOENT, VaultFailure::NoService},
      {SECRET_ERROR, SECRET_ERROR_PROTOCOL, VaultFailure::Other},
  };
  for (const Case& c : cases) {
    g_autoptr(GError) error = g_error_new_literal(c.domain, c.code, "m");
    EXPECT_EQ(tyndle::vault_failure_of(error, false), c.failure) << g_quark_to_string(c.domain) << " " << c.code;
    EXPECT_EQ(tyndle::vault_failure_of(error, true), VaultFailure::TimeOut);
  }
  EXPECT_STREQ(tyndle::vault_failure_text(VaultFailure::DismissedPrompt), "dismissed prompt");
}

TEST(SerialCalls, AnErrorOfTheCallReachesItsCaller) {
  SerialCalls calls;
  try {
    calls.run([] { throw VaultError("locked"); }, 5s);
    ADD_FAILURE() << "no error";
  } catch (const VaultError& e) {
    EXPECT_STREQ(e.what(), "locked");
  }
  bool ran = false;
  calls.run([&] { ran = true; }, 5s);
  EXPECT_TRUE(ran);
}

}  // namespace
