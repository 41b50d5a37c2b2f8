// Helpers shared by the tests: temporary folders, environment overrides and
// running the real binaries.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/process.h"

namespace tyndle::test {

// A fresh folder under $TMPDIR (or /tmp), removed with everything in it.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& rel) const { return path_ + "/" + rel; }

 private:
  std::string path_;
};

// Sets an environment variable for the scope, restoring the old value after.
class ScopedEnv {
 public:
  ScopedEnv(const std::string& name, const char* value);  // nullptr unsets
  ~ScopedEnv();

 private:
  std::string name_;
  bool had_;
  std::string old_;
};

void write_text(const std::string& path, const std::string& text);
std::string read_text(const std::string& path);
void make_dirs(const std::string& path);
bool exists(const std::string& path);

// The CA bundle (a copy of the build machine's store) that the build stages
// for runs from the build tree. A test program counts as installed and has no
// bundle of its own: the ones that reach the program's TLS context name this
// one with load_ssl_context, and installations laid out by hand copy it.
inline std::string staged_ca_bundle() { return std::string(TYNDLE_STAGE_DIR) + "/certs/cacert.pem"; }

// Occupies 127.0.0.1:47311 the way a running instance holds its lock.
class LockPortHolder {
 public:
  LockPortHolder();
  ~LockPortHolder();
  LockPortHolder(const LockPortHolder&) = delete;
  LockPortHolder& operator=(const LockPortHolder&) = delete;
  bool held() const { return held_; }

 private:
  int fd_;
  bool held_;
};

// Runs one of our binaries with a 60-second limit.
RunResult run(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env_overrides = {},
              int timeout_ms = 60000);

// Whether an X display is named (the window tests run under xvfb-run).
bool have_display();

// Polls `done` every 50 ms until it is true or `limit` has passed; answers
// whether it came true.
template <class F>
bool wait_for(F&& done, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return done();
}

// How often `part` occurs in `text` (overlapping occurrences count).
size_t count_of(const std::string& text, const std::string& part);

// A running process whose executable could be read, as /proc shows it.
struct RunningProcess {
  int pid;
  std::string exe;
};
std::vector<RunningProcess> running_processes();

// The text of a file under /proc, or nullopt when it cannot be opened or read
// to its end: the process it describes may end at any moment, and then
// counts as gone.
std::optional<std::string> read_proc_text(const std::string& path);

// The pids of running processes whose executable is `exe`.
std::vector<int> processes_of(const std::string& exe);

}  // namespace tyndle::test
