// The start-up sequence: decide what kind of launch this is, and only for a
// real launch prepare the platform and open the main window. Every decision
// leaves a line in the diagnostic log. startup_main never returns for a real
// launch (the process ends when the event loop does).
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace tyndle::core {

int startup_main(int argc, char** argv);

// The launch's command-line requests; args[0] is the program path.
// The argument after the first "--apply-update"; none when absent or last.
std::optional<std::string> pending_apply_update_path(const std::vector<std::string>& args);
// The first "signinwithapple://" argument, unchanged (case-sensitive).
std::optional<std::string> pending_apple_callback_url(const std::vector<std::string>& args);
// The first "halvek://app-open" argument whose normalized form lacks "oid=".
std::optional<std::string> pending_google_callback_url(const std::vector<std::string>& args);
// The first "halvek://app-open" argument whose normalized form has "oid=".
std::optional<std::string> pending_reset_password_url(const std::vector<std::string>& args);

// "start argv=[...] runtime=... platform=... packaged=True|False", with
// callback arguments in their percent-normalized form (the log redacts them).
std::string start_line(const std::vector<std::string>& args);

// Python-style list notation of texts: ['a', 'b'].
std::string list_repr(const std::vector<std::string>& items);

// "mime types before pin: {'.js': 'text/plain', '.css': None} (pinned ...)"
std::string mime_pin_line(const std::optional<std::string>& js_before, const std::optional<std::string>& css_before);

}  // namespace tyndle::core
