// The diagnostic log startup.log: one entry per message, "<local time to the
// second>  <tag><redacted message>\n", appended with one write per entry and
// never buffered. Every writer redacts first and never fails its caller.
// Writers keep the log valid UTF-8: control characters other than line feed
// and tab, and bytes that are not UTF-8, are written as visible escapes.
// Outside input (URLs, arguments, page texts) goes into a message through
// log_piece (redacted, then escaped), so only the program's own line feeds
// ever start a line.
//
// The start-up writer (diag) also keeps the log folder at 0700 and the file
// at 0600; the tagged writers of the sign-in bridge and the updater
// (tagged_log) also echo the tagged message to standard output.
// A link, a FIFO or another special file in the log's place loses every
// entry (nothing is followed or replaced); an entry always starts on a line
// of its own, also after a write that was cut short.
// Thread-safe: no lock is taken, each entry is a single O_APPEND write.
#pragma once

#include <ctime>
#include <functional>
#include <string>
#include <string_view>

#include "util/platform_kind.h"

namespace tyndle {

// One entry as bytes: time stamp, two blanks, tag, message, line end; on
// Windows every line feed becomes CR LF.
std::string format_log_entry(std::time_t when, std::string_view tag, std::string_view message,
                             PlatformKind platform = current_platform());

// The log's path after creating its folder (0700, with missing parents) and
// setting the folder to 0700. Throws OsError when the folder cannot be made.
std::string diag_log_path_created();

// The start-up writer: an untagged entry, folder 0700, file 0600.
void diag(std::string_view msg);

// The tagged writers ("[oauth_bridge] ", "[updater] "): redact, echo the
// tagged message to standard output, append, with the start-up writer's
// modes. A failing echo or append never reaches the caller; a redaction
// error does.
void tagged_log(std::string_view tag, std::string_view msg);

std::string redact_entry(std::string_view entry);

// A whole log with its secrets masked, entry by entry: an entry is a line
// that starts with a time stamp together with the lines that follow it up to
// the next such line. A matcher error masks only the rest of its own entry,
// and the entry keeps its line end. `redactor` sees each entry without its
// final line end.
// Every other byte stays as it was, NUL bytes and invalid UTF-8 included.
// `redactor` is applied to each entry (redact, unless a caller watches the
// entries or forces errors).
std::string scrub_text(std::string_view log,
                       const std::function<std::string(std::string_view)>& redactor = redact_entry);

// Rewrites an existing log through scrub_text when that changes it (through
// a temporary file and a rename, mode 0600). A missing or unreadable log is
// left alone, and so is a link, a FIFO or another special file in its place.
// Never fails.
void scrub_existing_log();

// Copies the window toolkit's own log records (GLib's structured log) into
// the log as "[<toolkit>] <LEVEL> <message>". Records still reach the default
// writer too. Install once per process; detach stops the copying.
inline constexpr const char* TOOLKIT_LOG_NAME = "webkitgtk";
class ToolkitLogRoute {
 public:
  void detach();
};
ToolkitLogRoute* route_toolkit_logs();

// The level name as the log spells it for a GLib log level.
const char* toolkit_level_name(int glib_log_level);

}  // namespace tyndle
