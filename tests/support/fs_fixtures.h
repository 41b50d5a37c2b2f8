// Builders for the temporary trees of the drive, footage and upload tests:
// resolved paths, links, FIFOs, modification times, listings in the file
// system's own order, and a time zone for one test. A builder that the file
// system refuses throws std::runtime_error, so a test whose tree cannot be
// made stops there instead of checking a different tree.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/bridge.h"
#include "support/test_util.h"

namespace tyndle::test {

// The path with every link followed (temporary folders may lie behind one);
// "" when it cannot be resolved.
std::string real_path(const std::string& path);

// A symbolic link at `at` that holds `target` as written.
void make_link(const std::string& target, const std::string& at);

// A FIFO at `path`: an entry that is neither a file nor a folder.
void make_fifo(const std::string& path);

// Sets the access and modification times of `path` itself, never of what a
// link leads to.
void set_mtime(const std::string& path, std::int64_t sec, long nsec = 0);

// The entry names of a folder in the order the file system lists them, "."
// and ".." left out; empty when the folder cannot be opened.
std::vector<std::string> entry_names(const std::string& dir);

// The "name" of every item of a listing, in order.
std::vector<std::string> item_names(const core::Json& items);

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
