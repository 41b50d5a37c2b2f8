// The network log: the newest 300 backend calls the page reports, kept in
// memory only (empty at start, lost at exit), and the window that shows them.
// Entries are the page's objects plus "loggedAt", the recording time in
// seconds since the epoch with its fraction; they never change once stored.
//
// An entry keeps a bounded amount of what it was given, so that 300 entries
// stay within a few tens of MB whatever the page logs:
// - a text (a value or a key) longer than 8 KiB keeps its first 8 KiB
//   followed by "…[cut from N bytes]";
// - an array or object inside the entry that holds more than 16 KiB (its
//   texts, keys and values counted as the memory they take, roughly) is
//   replaced by a text such as "[not kept: array of 2500000 items]";
// - the entry's members are kept in order while the entry holds at most
//   64 KiB; the rest are left out, and a last member "…" says how many.
// An ordinary entry (method, status, durationMs, a URL of a few KB, error)
// is kept as it came.
//
// Every entry gets the next number of a counter that starts at 0 and never
// goes back, not even when the log is cleared, so the entries in the log
// always hold the numbers first..next-1. A reader that remembers `next`
// fetches only what changed since (changes_since).
//
// Thread-safety: record, get_log, changes_since and clear may be called from
// any thread at once; one lock guards the entries and is held only around
// the list itself.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>

#include "util/method_table.h"

namespace tyndle {

class NetworkLog {
 public:
  static constexpr std::size_t MAX_ENTRIES = 300;
  static constexpr std::size_t kMaxText = 8 * 1024;
  static constexpr std::size_t kMaxNested = 16 * 1024;
  static constexpr std::size_t kMaxEntry = 64 * 1024;

  // `now` gives seconds since the epoch.
  explicit NetworkLog(std::function<double()> now = now_default);
  NetworkLog(const NetworkLog&) = delete;
  NetworkLog& operator=(const NetworkLog&) = delete;

  // Stores the entry, bounded as above, with "loggedAt" set to the recording
  // time: its own "loggedAt" is overwritten in place, a missing one is added
  // last. Drops the oldest entries beyond MAX_ENTRIES. Throws TypeError,
  // storing nothing, when the entry is not an object.
  void record(const Json& entry);
  // A copy of the entries, oldest first.
  Json get_log() const;
  // {"first": F, "next": N, "entries": [...]}: the log holds the entries
  // numbered F to N-1, and "entries" are those numbered `since` and up, oldest
  // first (all of them when `since` lies before F, or past N, which no reader
  // of this log can have seen). Throws TypeError when `since` is not a whole
  // number of 0 or more.
  Json changes_since(const Json& since) const;
  void clear();

  static double now_default();

 private:
  std::function<double()> now_;
  mutable std::mutex lock_;
  std::deque<Json> entries_;
  std::uint64_t next_ = 0;  // the number the next entry gets
};

// Opens the Network Log window with `js_api` as its page's bridge, or brings
// it to the front when it is open already. Throws RuntimeError when the
// program has no window toolkit (tyndle-call) or the window cannot be made.
void open_window(const MethodTable& js_api);

}  // namespace tyndle
