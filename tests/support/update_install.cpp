/*
 * Sets up and tears down installations for the whole-update tests, and runs code as another user.
 * install_into and pack_update call cmake and tar as child processes, and throw with the tool's
 * output when either fails. processes_under takes one snapshot of running processes, keeps those
 * whose executable lies under the folder, and adds their direct children. kill_all_under repeats
 * that snapshot and sends SIGKILL until it has seen three empty looks in a row. in_child_as forks,
 * may drop to kOtherUser, runs `before` and then `body`, and sends the answer back through a pipe.
 */
#include "support/update_install.h"

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <set>
#include <stdexcept>

#include "platform/process.h"
#include "support/test_util.h"

namespace tyndle::test {

void install_into(const std::string& prefix) {
  const auto r = run({TYNDLE_CMAKE, "--install", TYNDLE_BUILD_ROOT, "--prefix", prefix}, {}, 120000);
  if (r.exit_code != 0) throw std::runtime_error("cmake --install failed: " + r.out + r.err);
}

std::string pack_update(const std::string& staging, const std::string& dir, const std::string& name) {
  const std::string artifact = dir + "/" + name;
  // With -C staging, the archive's entries start at "Tyndle/" and carry no part of the staging
  // path.
  const auto r = run_process({"tar", "-czf", artifact, "-C", staging, "Tyndle"});
  if (r.exit_code != 0) throw std::runtime_error("tar failed: " + r.err);
  return artifact;
}

namespace {

// The parent pid from /proc/<pid>/stat, or 0 when the process is gone.
int parent_of(int pid) {
  const std::optional<std::string> text = read_proc_text("/proc/" + std::to_string(pid) + "/stat");
  if (!text) return 0;
  // The name in parentheses may hold spaces or ')', so the last ')' is used. In "123 (a b) S 45
  // ..." the ')' is at 8, the state letter at 10 and the parent pid at 12, which is close + 4;
  // atoi stops at the space after it.
  const size_t close = text->rfind(')');
  if (close == std::string::npos || close + 4 >= text->size()) return 0;
  return std::atoi(text->c_str() + close + 4);
}

}  // namespace

std::vector<int> processes_under(const std::string& dir) {
  std::set<int> ours;
  std::vector<std::pair<int, int>> others;  // pid, parent
  for (const auto& p : running_processes()) {
    // A prefix test on dir + "/", so the folder "/opt/a" does not also match executables under
    // "/opt/ab".
    if (p.exe.rfind(dir + "/", 0) == 0)
      ours.insert(p.pid);
    else
      others.emplace_back(p.pid, parent_of(p.pid));
  }
  // The set gives matched pids in ascending order without repeats. Only direct children are added;
  // a grandchild whose executable lies elsewhere is not found.
  std::vector<int> pids(ours.begin(), ours.end());
  for (const auto& [pid, parent] : others)
    if (ours.count(parent) != 0) pids.push_back(pid);
  return pids;
}

void kill_all_under(const std::string& dir) {
  // A process in the middle of an exec may show no executable for a moment:
  // only a few empty looks in a row count as none left. A killed process
  // stays listed until it leaves the kernel, which for one that syncs a tree
  // to a busy disk can take seconds: the wait is bounded by time, not looks.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  int empty = 0;
  while (empty < 3 && std::chrono::steady_clock::now() < deadline) {
    const auto pids = processes_under(dir);
    // Any process seen resets the count, so the three empty looks must be consecutive.
    empty = pids.empty() ? empty + 1 : 0;
    for (const int pid : pids) ::kill(pid, SIGKILL);
    ::usleep(2000);
  }
  // Reached without three empty looks only when the 60-second deadline ran out.
  if (empty < 3) throw std::runtime_error("processes under " + dir + " outlive SIGKILL");
}

SharedDir::SharedDir() {
  char made[] = "/tmp/tyndle-shared-XXXXXX";
  if (::mkdtemp(made) == nullptr) throw std::runtime_error("cannot make a folder under /tmp");
  // mkdtemp makes the folder with mode 0700; the chmod that follows lets kOtherUser list and enter
  // it.
  path = made;
  ::chmod(path.c_str(), 0755);
}

// The result is ignored, so a failed removal never throws out of a destructor.
SharedDir::~SharedDir() { (void)run_process({"rm", "-rf", "--", path}); }

void give_away(const std::string& top) {
  const auto give = [](const std::string& path) {
    // lchown changes a symbolic link itself, never the file it points to.
    if (::lchown(path.c_str(), kOtherUser, kOtherUser) != 0) throw std::runtime_error("cannot give away " + path);
  };
  give(top);
  for (const auto& entry : std::filesystem::recursive_directory_iterator(top)) give(entry.path().string());
}

bool become_other_user() {
  // Supplementary groups and the group must change while still root; once the uid is dropped, the
  // process can no longer change them.
  return ::setgroups(0, nullptr) == 0 && ::setresgid(kOtherUser, kOtherUser, kOtherUser) == 0 &&
         ::setresuid(kOtherUser, kOtherUser, kOtherUser) == 0;
}

std::string in_child_as(bool unprivileged, const std::function<std::string()>& body,
                        const std::function<void()>& before) {
  int pipe_fds[2];
  // With O_CLOEXEC, a program that `body` runs through exec does not inherit the pipe and so
  // cannot hold its write end open.
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return "(no pipe)";
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(pipe_fds[0]);
    // Exit code 3 reaches the parent as "(child failed)". _exit skips the destructors and exit
    // handlers of the copy of the test process.
    if (unprivileged && ::geteuid() == 0 && !become_other_user()) ::_exit(3);
    if (before) before();
    std::string answer;
    try {
      answer = body();
    } catch (const std::exception& e) {
      answer = std::string("(child threw: ") + e.what() + ")";
    }
    // A short write makes the child exit with 4, so a truncated answer is never taken as a result.
    const bool written = ::write(pipe_fds[1], answer.data(), answer.size()) == static_cast<ssize_t>(answer.size());
    ::_exit(written ? 0 : 4);
  }
  ::close(pipe_fds[1]);
  std::string answer;
  char buffer[4096];
  // Reads until end of file. That comes only once the child exits, because the parent has already
  // closed its own copy of the write end.
  for (ssize_t n; (n = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0;) answer.append(buffer, static_cast<size_t>(n));
  ::close(pipe_fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A nonzero exit or death by a signal discards whatever was read, even a full answer.
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? answer : "(child failed)";
}

}  // namespace tyndle::test
