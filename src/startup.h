// The start-up sequence: decide what kind of launch this is, and only for a
// real launch prepare the platform and open the main window. Every decision
// leaves a line in the diagnostic log. startup_main never returns for a real
// launch (the process ends when the event loop does).
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/windows_shell.h"
#include "util/platform_kind.h"

namespace tyndle {

int startup_main(int argc, char** argv);

// The launch's command-line requests; args[0] is the program path.
// The argument after the first "--apply-update"; none when absent or last.
std::optional<std::string> pending_apply_update_path(const std::vector<std::string>& args);
// The first "signinwithapple://" argument, unchanged (case-sensitive).
std::optional<std::string> pending_apple_callback_url(const std::vector<std::string>& args);
// A "halvek://app-open" argument as the launch received it (the log masks
// its secrets in this form) and normalized (the form that is forwarded or
// delivered).
struct AppOpenArgument {
  std::string raw, normalized;
  bool operator==(const AppOpenArgument&) const = default;
};
// The first "halvek://app-open" argument whose normalized form lacks "oid=".
std::optional<AppOpenArgument> pending_google_callback_url(const std::vector<std::string>& args);
// The first "halvek://app-open" argument whose normalized form has "oid=".
std::optional<AppOpenArgument> pending_reset_password_url(const std::vector<std::string>& args);

// "start argv=[...] runtime=... platform=... packaged=True|False". An
// argument that is a callback URL (signinwithapple: or halvek:, in any
// letter case) is shown as written with every query and fragment value as
// "***" and the parameter names kept; other arguments as given, redacted.
std::string start_line(const std::vector<std::string>& args);

// The Windows platform facts: on Windows the WebView2 runtime, process
// architecture and loader lines, each handed to `log`; on every other
// platform nothing is probed and nothing logged.
void check_windows_runtime(PlatformKind platform, const WindowsRuntimeProbe& probe,
                           const std::function<void(std::string_view)>& log);

// Python-style list notation of texts: ['a', 'b'].
std::string list_repr(const std::vector<std::string>& items);

// "mime types before pin: {'.js': 'text/plain', '.css': None} (pinned ...)"
std::string mime_pin_line(const std::optional<std::string>& js_before, const std::optional<std::string>& css_before);

}  // namespace tyndle
