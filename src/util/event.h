// A thread-safe event: set, clear, test, and wait with a time-out. Shared by
// every thread that looks at it; waiters wake at once when it is set.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace tyndle {

class Event {
 public:
  void set() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      flag_ = true;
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
  // Waits until the event is set, without a limit.
  void wait() const {
    std::unique_lock<std::mutex> lock(mutex_);
    cv_.wait(lock, [this] { return flag_; });
  }
  // Waits until the event is set or the time-out passes; answers whether it is set.
  template <class Rep, class Period>
  bool wait_for(std::chrono::duration<Rep, Period> timeout) const {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, timeout, [this] { return flag_; });
  }

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable cv_;
  bool flag_ = false;
};

}  // namespace tyndle
