// The network log: the newest 300 backend calls the page reports, kept in
// memory only (empty at start, lost at exit), and the window that shows them.
// Entries are the page's objects plus "loggedAt", the recording time in
// seconds since the epoch with its fraction; they never change once stored.
//
// Thread-safety: record, get_log and clear may be called from any thread at
// once; one lock guards the entries and is held only around the list itself.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>

#include "util/method_table.h"

namespace tyndle {

class NetworkLog {
 public:
  static constexpr std::size_t MAX_ENTRIES = 300;

  // `now` gives seconds since the epoch.
  explicit NetworkLog(std::function<double()> now = now_default);
  NetworkLog(const NetworkLog&) = delete;
  NetworkLog& operator=(const NetworkLog&) = delete;

  // Stores the entry with "loggedAt" set to the recording time: its own
  // "loggedAt" is overwritten in place, a missing one is added last. Drops the
  // oldest entries beyond MAX_ENTRIES. Throws TypeError, storing nothing, when
  // the entry is not an object.
  void record(const Json& entry);
  // A copy of the entries, oldest first.
  Json get_log() const;
  void clear();

  static double now_default();

 private:
  std::function<double()> now_;
  mutable std::mutex lock_;
  std::deque<Json> entries_;
};

// Opens the Network Log window with `js_api` as its page's bridge, or brings
// it to the front when it is open already. Throws RuntimeError when the
// program has no window toolkit (tyndle-call) or the window cannot be made.
void open_window(const MethodTable& js_api);

}  // namespace tyndle
