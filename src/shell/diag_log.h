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
// entry (nothing is followed or replaced); a log file with more than one link
// is never written through: a fresh 0600 file takes its place, and a line
// says so. An entry always starts on a line of its own, also after a write
// that was cut short. A message longer than kMaxLogMessageBytes is cut there.
//
// Every writer holds the lock file beside the log (startup.log.lock) for its
// one write, and the scrub holds it for its last step, so that an entry
// appended while the scrub runs is never dropped by its rename. A writer
// waits for that lock kAppendLockWait at most, then writes without it.
// Thread-safe: each entry is a single O_APPEND write under that lock.
#pragma once

#include <cstddef>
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

// The lock file beside the log at `log_path`: "<log_path>.lock".
std::string diag_log_lock_path(const std::string& log_path);

// The start-up writer: an untagged entry, folder 0700, file 0600.
void diag(std::string_view msg);

// The tagged writers ("[oauth_bridge] ", "[updater] "): redact, echo the
// tagged message to standard output, append, with the start-up writer's
// modes. A failing echo or append never reaches the caller; a redaction
// error does.
void tagged_log(std::string_view tag, std::string_view msg);

std::string redact_entry(std::string_view entry);

// The longest message a writer puts into the log (after its escapes): the
// rest is left out, and a line of its own says how many bytes that was.
inline constexpr std::size_t kMaxLogMessageBytes = std::size_t{1} << 20;

// The longest entry the scrub reads, line end included: room for any entry
// the writers make (a redacted message grows by half at most). A longer
// one is not redacted piecemeal: it becomes its time stamp (when it starts
// with one) and a notice, which keeps the scrub's memory bounded.
inline constexpr std::size_t kMaxScrubEntryBytes = std::size_t{2} << 20;

// A whole log with its secrets masked, entry by entry: an entry is a line
// that starts with a time stamp together with the lines that follow it up to
// the next such line. A matcher error masks only the rest of its own entry,
// and the entry keeps its line end. An entry longer than `entry_limit` is
// withheld as described at kMaxScrubEntryBytes. `redactor` sees each entry
// without its final line end.
// Every other byte stays as it was, NUL bytes and invalid UTF-8 included.
// `redactor` is applied to each entry (redact, unless a caller watches the
// entries or forces errors).
std::string scrub_text(std::string_view log,
                       const std::function<std::string(std::string_view)>& redactor = redact_entry,
                       std::size_t entry_limit = kMaxScrubEntryBytes);

// Rewrites an existing log through scrub_text when that changes it, reading
// it as a stream (its memory does not grow with the log). The rewrite goes to
// a temporary file that is renamed over the log (mode 0600) under the lock
// file, after what other processes appended meanwhile has been copied in.
// A record in the data folder (SCRUB_RECORD_NAME) notes how far which file
// was scrubbed under which rules; the next scrub reads only what was appended
// since, and the whole log again when the file, the rules or the bytes
// before that point differ, or the point is not where an entry starts.
// A missing or unreadable log is left alone, and so is a link, a FIFO or
// another special file in its place. A lock file that another process keeps
// (5 s) puts the rewrite off to the next start; one that cannot be used (a
// link in its place) does not. Never fails.
inline constexpr const char* SCRUB_RECORD_NAME = "startup_log_scrub.json";
void scrub_existing_log();

namespace detail {
// scrub_text with the log handed on `piece` bytes at a time, as the scrub
// reads a file block by block.
std::string scrub_text_in_pieces(std::string_view log, std::size_t piece,
                                 const std::function<std::string(std::string_view)>& redactor, std::size_t entry_limit);

// scrub_existing_log with `at_step` called at each step that reads or
// changes files ("read", "written", "synced", "locked", "renamed",
// "recorded"), so that a test can end the process there.
void scrub_existing_log(const std::function<void(std::string_view step)>& at_step);
}  // namespace detail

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
