// util/event: who a set() wakes, and what the woken waits answer.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include "util/event.h"

using tyndle::Event;
using namespace std::chrono_literals;

namespace {

void wait_until_blocked(const Event& event, int waiters) {
  while (event.waiting() < waiters) std::this_thread::sleep_for(1ms);
}

// A waiter blocked at the set() answers true, even when the event is
// cleared again before the waiter runs: the consumer of a delivery clears it
// at once, and the other waiters must still learn that it came.
TEST(Event, EveryBlockedWaitAnswersTrueForASetClearedAtOnce) {
  const std::function<bool(const Event&)> waits[] = {
      [](const Event& e) { return e.wait_for(30s); },
      [](const Event& e) {
        e.wait();
        return true;
      },
  };
  for (const auto& wait : waits) {
    Event event;
    std::atomic<int> answered{0}, answered_true{0};
    auto waiter = [&] {
      answered_true += wait(event) ? 1 : 0;
      ++answered;
    };
    std::thread ta(waiter), tb(waiter);
    wait_until_blocked(event, 2);
    event.set();
    event.clear();
    const auto set_at = std::chrono::steady_clock::now();
    while (answered < 2 && std::chrono::steady_clock::now() - set_at < 10s) std::this_thread::sleep_for(1ms);
    EXPECT_EQ(answered, 2) << "a blocked waiter slept through the set()";
    EXPECT_FALSE(event.is_set());
    event.set();  // releases a waiter that slept through, so that the test ends
    ta.join();
    tb.join();
    EXPECT_EQ(answered_true, 2);
    EXPECT_EQ(event.waiting(), 0);
  }
}

TEST(Event, AWaitThatBeginsAfterTheClearBlocksAndTimesOut) {
  Event event;
  event.set();
  EXPECT_TRUE(event.wait_for(0ms));
  event.clear();
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(event.wait_for(100ms));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 100ms);
  EXPECT_FALSE(event.wait_for(0ms));
}

}  // namespace
