// Installations for the whole-update tests: laid out by cmake --install,
// builds of them packed as update artifacts, and the programs that run from
// them, found and ended by where their executable lies.
#pragma once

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

}  // namespace tyndle::test
