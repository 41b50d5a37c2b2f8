// The main of the window test programs. The window toolkit's event loop can
// run only once per process, and most cases run it, so a program run whole
// (not one case at a time, as CTest runs it) runs each case it selects in a
// process of its own: it asks a run of itself for the list of the cases its
// command line selects, then runs itself once for each, and fails when any of
// them fails. A command line that selects one case runs it here.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "platform/process.h"
#include "support/machine_notices.h"

namespace {

// Set in the runs of itself: they run their cases here.
constexpr const char* kOneProcess = "TYNDLE_TEST_CASES_HERE";

std::string self_path() {
  char path[4096];
  const ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
  return n > 0 ? std::string(path, static_cast<std::size_t>(n)) : std::string();
}

// A filter that names at most one case: no pattern, no list, no exclusion.
bool names_one_case(const std::string& filter) { return filter.find_first_of("*?:-") == std::string::npos; }

// The full names of the cases that `args` select, as --gtest_list_tests
// prints them ("Suite." lines, then indented names; "  #" starts a comment).
std::vector<std::string> selected_cases(const std::string& self, std::vector<std::string> args) {
  args.insert(args.begin(), self);
  args.push_back("--gtest_list_tests");
  tyndle::RunOptions options;
  options.env_overrides = {{kOneProcess, "1"}};
  const tyndle::RunResult listed = tyndle::run_process(args, options);
  std::vector<std::string> cases;
  if (listed.exit_code != 0) return cases;
  std::string suite;
  std::size_t start = 0;
  for (std::size_t end; (end = listed.out.find('\n', start)) != std::string::npos; start = end + 1) {
    std::string line = listed.out.substr(start, end - start);
    line = line.substr(0, line.find("  #"));
    if (line.empty()) continue;
    if (line[0] != ' ') {
      suite = line;
    } else {
      cases.push_back(suite + line.substr(line.find_first_not_of(' ')));
    }
  }
  return cases;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  ::testing::InitGoogleTest(&argc, argv);
  tyndle::test::add_machine_notices();
  const std::string self = self_path();
  if (std::getenv(kOneProcess) != nullptr || self.empty() || GTEST_FLAG_GET(list_tests) ||
      names_one_case(GTEST_FLAG_GET(filter)))
    return RUN_ALL_TESTS();
  const std::vector<std::string> cases = selected_cases(self, args);
  if (cases.size() <= 1) return RUN_ALL_TESTS();
  std::vector<std::string> failed;
  for (const std::string& name : cases) {
    std::vector<std::string> one = args;
    one.insert(one.begin(), self);
    // The last filter on the command line is the one that counts.
    one.push_back("--gtest_filter=" + name);
    tyndle::RunOptions options;
    options.env_overrides = {{kOneProcess, "1"}};
    options.inherit_output = true;
    std::fflush(stdout);
    const tyndle::RunResult run = tyndle::run_process(one, options);
    if (run.exit_code != 0) failed.push_back(name);
  }
  std::printf("[==========] %zu cases, each in a process of its own: %zu failed\n", cases.size(), failed.size());
  for (const std::string& name : failed) std::printf("[  FAILED  ] %s\n", name.c_str());
  return failed.empty() ? 0 : 1;
}
