// Builders for the temporary trees of the drive, footage, upload and data
// folder tests: resolved paths, links, FIFOs, sockets, modification times,
// listings in the file system's own order, and a time zone for one test. A
// builder that the file system refuses throws std::runtime_error, so a test
// whose tree cannot be made stops there instead of checking a different tree.
// Also the ways the data folder tests make the system fail for real: limits
// set in a forked child, and a watch on a call that may block on a FIFO.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "support/test_util.h"
#include "util/method_table.h"

namespace tyndle::test {

// The path with every link followed (temporary folders may lie behind one);
// "" when it cannot be resolved.
std::string real_path(const std::string& path);

// A symbolic link at `at` that holds `target` as written.
void make_link(const std::string& target, const std::string& at);

// A FIFO at `path`: an entry that is neither a file nor a folder.
void make_fifo(const std::string& path);

// A Unix socket's entry at `path`, with nobody listening (the socket that
// made it is closed again).
void make_socket_file(const std::string& path);

// A symbolic link's target as written; "" when `path` is no link.
std::string link_target(const std::string& path);

// Runs `call` on a thread of its own and answers whether it returned within
// `limit`. When it has not, it is taken to wait on the FIFO at `fifo`: both
// ends are opened and every writing end closed again, which lets a blocked
// open, read or write return, and the call is waited for, so that the test
// ends and reports the failure. With `silent_writer` the FIFO has a writer
// during the call that never writes, so that a read waits for data instead
// of finding the end at once.
bool returns_without_blocking_on(const std::string& fifo, const std::function<void()>& call, bool silent_writer = false,
                                 std::chrono::milliseconds limit = std::chrono::seconds(5));

// Runs `body` in a forked child, which ends with status 0 after it, 1 when
// it throws; answers the exit status, or 128 + the signal that ended it. For
// limits that must not touch the test process; `body` should not start
// threads or take locks that other threads of the test may hold.
int in_child(const std::function<void()>& body);

// In a child only: every later open, socket or pipe fails with EMFILE.
void use_up_descriptors();

// In a child only: a write that reaches `bytes` into any file is cut short
// there and the next fails with EFBIG (a full disk, as far as one file
// goes). With `killed` the process is instead ended by SIGXFSZ at the next
// write, as a process killed during a write.
void limit_file_size(off_t bytes, bool killed = false);

// Sets the access and modification times of `path` itself, never of what a
// link leads to.
void set_mtime(const std::string& path, std::int64_t sec, long nsec = 0);

// The entry names of a folder in the order the file system lists them, "."
// and ".." left out; empty when the folder cannot be opened.
std::vector<std::string> entry_names(const std::string& dir);

// The "name" of every item of a listing, in order.
std::vector<std::string> item_names(const Json& items);

// TZ for one test, with tzset() on the way in and, after TZ is restored, on
// the way out, so that localtime_r follows both times.
class ScopedTz {
 public:
  explicit ScopedTz(const char* tz);
  ~ScopedTz();
  ScopedTz(const ScopedTz&) = delete;
  ScopedTz& operator=(const ScopedTz&) = delete;

 private:
  std::optional<ScopedEnv> env_;
};

}  // namespace tyndle::test
