// A thread-safe event: set, clear, test, and wait with a time-out. Shared by
// every thread that looks at it.
//
// A set() wakes every wait that is blocked at that moment, and each of them
// answers true even when another thread clears the event before it runs
// again: a waiter woken together with one that consumes the event and clears
// it still learns that it was set. A wait that begins after the clear sees a
// clear event and blocks. A wait given a stop token also ends when a stop is
// requested, answering false unless the event was set.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <stop_token>

namespace tyndle {

class Event {
 public:
  void set() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      flag_ = true;
      ++sets_;
    }
    cv_.notify_all();
  }
  void clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    flag_ = false;
  }
  bool is_set() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return flag_;
  }
  // Waits until the event is set, without a limit but `stop`; answers
  // whether it was set.
  bool wait(std::stop_token stop = {}) const {
    std::unique_lock<std::mutex> lock(mutex_);
    if (flag_) return true;
    const std::uint64_t seen = sets_;
    ++waiting_;
    const bool woken = cv_.wait(lock, stop, [&] { return flag_ || sets_ != seen; });
    --waiting_;
    return woken;
  }
  // Waits until the event is set, the time-out passes or `stop` is
  // requested; answers whether it was set (now, or at some moment during the
  // wait).
  template <class Rep, class Period>
  bool wait_for(std::chrono::duration<Rep, Period> timeout, std::stop_token stop = {}) const {
    std::unique_lock<std::mutex> lock(mutex_);
    if (flag_) return true;
    const std::uint64_t seen = sets_;
    ++waiting_;
    const bool woken = cv_.wait_for(lock, stop, timeout, [&] { return flag_ || sets_ != seen; });
    --waiting_;
    return woken;
  }
  // How many threads are blocked in a wait right now (for tests that must
  // know that a waiter is in place before they set the event).
  int waiting() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return waiting_;
  }

 private:
  mutable std::mutex mutex_;
  // condition_variable_any: its waits take a stop token, which ends them.
  mutable std::condition_variable_any cv_;
  bool flag_ = false;
  std::uint64_t sets_ = 0;  // how many times set() ran
  mutable int waiting_ = 0;
};

}  // namespace tyndle
