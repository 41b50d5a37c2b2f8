// Installations for the whole-update tests: laid out by cmake --install,
// builds of them packed as update artifacts, and the programs that run from
// them, found and ended by where their executable lies. Also folders and
// child processes for the tests that run as an unprivileged user.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

namespace tyndle::test {

// <prefix>/Tyndle as cmake --install lays it out; throws std::runtime_error
// when the install fails.
void install_into(const std::string& prefix);

// <dir>/<name>: a .tar.gz of the folder <staging>/Tyndle, as the packaging
// makes an artifact. Throws std::runtime_error when tar fails.
std::string pack_update(const std::string& staging, const std::string& dir, const std::string& name);

// The pids of running processes whose executable lies under `dir` (also
// when it was moved or removed there since), and of their children.
std::vector<int> processes_under(const std::string& dir);

// SIGKILL to every such process, again and again, until none has been seen
// for a few looks in a row (a killed one that its parent has not reaped yet
// no longer counts).
void kill_all_under(const std::string& dir);

// The user that permission tests run as, when they run as root.
inline constexpr uid_t kOtherUser = 65534;

// A folder under /tmp that another user can reach, whatever TMPDIR says;
// removed with everything in it (by rm, which goes deeper than a path may be
// long; what a test made unreadable, root can still remove).
struct SharedDir {
  std::string path;
  SharedDir();
  ~SharedDir();
  SharedDir(const SharedDir&) = delete;
  SharedDir& operator=(const SharedDir&) = delete;
};

// Gives `top` and everything under it, links too, to kOtherUser; throws
// std::runtime_error when one cannot be given.
void give_away(const std::string& top);

// Becomes kOtherUser in a child process (a forked one, before anything
// else): false when it cannot. Only for a process that runs as root.
bool become_other_user();

// `body`'s answer, worked out in a child process: as kOtherUser when
// `unprivileged` and this process runs as root (a process that does not is
// unprivileged already), after `before` (limits). "(child failed)" when the
// child could not become that user or ended otherwise.
std::string in_child_as(bool unprivileged, const std::function<std::string()>& body,
                        const std::function<void()>& before = {});

}  // namespace tyndle::test
