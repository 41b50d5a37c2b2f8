/*
 * Decides from `diskutil info` output whether a device is external. The runner starts the command
 * with a time limit and treats any failure or non-UTF-8 output as not external; otherwise it hands
 * the text to a line scanner, where the first line carrying a known label settles the answer.
 */
#include "platform/diskutil_macos.h"

#include <string_view>

#include "platform/process.h"
#include "util/utf8.h"

namespace tyndle {

bool diskutil_output_says_external(const std::string& output) {
  std::string_view rest(output);
  while (!rest.empty()) {
    const size_t nl = rest.find('\n');
    const std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    // Example: "Removable Media: Fixed" gives false, since neither "Removable" nor "Yes" follows
    // the label.
    if (line.find("Device Location") != std::string_view::npos) return line.find("External") != std::string_view::npos;
    const size_t at = line.find("Removable Media");
    if (at != std::string_view::npos) {
      const std::string_view after = line.substr(at + std::string_view("Removable Media").size());
      return after.find("Removable") != std::string_view::npos || after.find("Yes") != std::string_view::npos;
    }
  }
  return false;
}

bool is_external_mac(const std::string& device, std::chrono::milliseconds timeout) {
  try {
    RunOptions opts;
    opts.timeout = timeout;
    const RunResult r = run_process({"diskutil", "info", device}, opts);
    // A command that did not start, ran late or exited non-zero gives no answer to read, so the
    // device counts as not external.
    if (!r.started || r.timed_out || r.exit_code != 0) return false;
    if (!valid_utf8(r.out)) return false;
    return diskutil_output_says_external(r.out);
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace tyndle
