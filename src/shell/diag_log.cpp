#include "shell/diag_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <glib.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <limits>
#include <mutex>

#include "shell/logsafe.h"
#include "shell/paths.h"
#include "util/atomic_file.h"
#include "util/data_file.h"
#include "util/errors.h"

namespace tyndle {

namespace {

std::string parent_of(const std::string& path) {
  const auto slash = path.find_last_of('/');
  return slash == std::string::npos || slash == 0 ? std::string("/") : path.substr(0, slash);
}

// One write per entry so that concurrent writers never interleave inside it;
// a link, a FIFO or another special file in the log's place loses the entry.
bool append_entry(const std::string& path, const std::string& entry, bool owner_only) {
  return append_data_file(path, entry, {.create_mode = 0600, .owner_only_after = owner_only}) == DataFileStatus::Ok;
}

std::atomic<bool> toolkit_route_enabled{false};

GLogWriterOutput toolkit_writer(GLogLevelFlags level, const GLogField* fields, gsize n_fields, gpointer) {
  if (toolkit_route_enabled.load() && !g_log_writer_default_would_drop(level, nullptr)) {
    try {
      std::string domain, message;
      for (gsize i = 0; i < n_fields; ++i) {
        const std::string_view key = fields[i].key;
        auto value = [&] {
          return fields[i].length < 0
                     ? std::string(static_cast<const char*>(fields[i].value))
                     : std::string(static_cast<const char*>(fields[i].value), static_cast<size_t>(fields[i].length));
        };
        if (key == "MESSAGE") message = value();
        if (key == "GLIB_DOMAIN") domain = value();
      }
      if (!domain.empty()) message = domain + ": " + message;
      // Records carry page texts and URLs: one record, one line.
      std::string text =
          std::string("[") + TOOLKIT_LOG_NAME + "] " + toolkit_level_name(level) + " " + log_piece(message);
      diag(text);
    } catch (...) {
      // Logging never disturbs the toolkit.
    }
  }
  return g_log_writer_default(level, fields, n_fields, nullptr);
}

// A time stamp and two blanks at `at`, as every entry begins.
bool entry_starts_at(std::string_view log, size_t at) {
  static constexpr std::string_view kShape = "dddd-dd-ddTdd:dd:dd  ";
  if (log.size() - at < kShape.size()) return false;
  for (size_t i = 0; i < kShape.size(); ++i) {
    const char c = log[at + i];
    const bool ok = kShape[i] == 'd' ? (c >= '0' && c <= '9') : c == kShape[i];
    if (!ok) return false;
  }
  return true;
}

// What a writer puts into the file for a message (with its tag).
std::string written_message(std::string_view message) { return log_message(message); }

}  // namespace

const char* toolkit_level_name(int glib_log_level) {
  const int level = glib_log_level & G_LOG_LEVEL_MASK;
  if (level & G_LOG_LEVEL_ERROR) return "CRITICAL";
  if (level & G_LOG_LEVEL_CRITICAL) return "ERROR";
  if (level & G_LOG_LEVEL_WARNING) return "WARNING";
  if (level & (G_LOG_LEVEL_MESSAGE | G_LOG_LEVEL_INFO)) return "INFO";
  return "DEBUG";
}

std::string format_log_entry(std::time_t when, std::string_view tag, std::string_view message, PlatformKind platform) {
  std::tm local{};
  ::localtime_r(&when, &local);
  char stamp[80];
  std::snprintf(stamp, sizeof stamp, "%04d-%02d-%02dT%02d:%02d:%02d", local.tm_year + 1900, local.tm_mon + 1,
                local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  std::string entry;
  entry.reserve(message.size() + tag.size() + 24);
  entry += stamp;
  entry += "  ";
  entry += tag;
  entry += message;
  entry += '\n';
  if (platform != PlatformKind::Windows) return entry;
  std::string crlf;
  crlf.reserve(entry.size() + 8);
  for (char c : entry) {
    if (c == '\n') crlf += '\r';
    crlf += c;
  }
  return crlf;
}

std::string diag_log_path_created() {
  const std::string path = diag_log_path();
  const std::string dir = parent_of(path);
  // Folders we create get mode 0700 from the start.
  make_dirs(dir, 0700);
  (void)::chmod(dir.c_str(), 0700);
  return path;
}

void diag(std::string_view msg) {
  try {
    const std::string entry = format_log_entry(std::time(nullptr), "", written_message(msg));
    append_entry(diag_log_path_created(), entry, true);
  } catch (...) {
    // The entry is lost; the caller goes on.
  }
}

void tagged_log(std::string_view tag, std::string_view msg) {
  std::string tagged;
  try {
    tagged = written_message(std::string(tag) + std::string(msg));
  } catch (...) {
    return;  // nothing unredacted is written anywhere
  }
  try {
    std::string line = tagged + "\n";
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
  } catch (...) {
  }
  try {
    // The log may hold what the page reports: folder 0700, file 0600, as the
    // start-up writer keeps them.
    append_entry(diag_log_path_created(), format_log_entry(std::time(nullptr), "", tagged), true);
  } catch (...) {
  }
}

std::string redact_entry(std::string_view entry) { return redact(entry); }

std::string scrub_text(std::string_view log, const std::function<std::string(std::string_view)>& redactor) {
  std::string out;
  out.reserve(log.size());
  size_t begin = 0;
  while (begin < log.size()) {
    size_t end = begin;
    do {
      const size_t nl = log.find('\n', end);
      end = nl == std::string_view::npos ? log.size() : nl + 1;
    } while (end < log.size() && !entry_starts_at(log, end));
    // The line end is kept out of the entry's redaction: no value runs over
    // it, and a matcher error that withholds the rest of the entry must not
    // join the next entry to its line.
    const bool line_end = log[end - 1] == '\n';
    out += redactor(log.substr(begin, end - begin - (line_end ? 1 : 0)));
    if (line_end) out += '\n';
    begin = end;
  }
  return out;
}

void scrub_existing_log() {
  try {
    const std::string path = diag_log_path_created();
    // A link, a FIFO or another special file is left alone: its rewrite would
    // put a copy of what it leads to in its place. No cap: the log has no
    // size limit, and the scrub is the one reader.
    const DataFileText file = read_data_file(path, std::numeric_limits<std::size_t>::max());
    if (file.status != DataFileStatus::Ok) return;
    const std::string& text = file.text;
    const std::string redacted = scrub_text(text);
    if (redacted == text) return;
    write_file_atomic(path, redacted, {.mode = 0600, .sync = true});
  } catch (...) {
    // Start-up goes on whatever happens here.
  }
}

void ToolkitLogRoute::detach() { toolkit_route_enabled.store(false); }

ToolkitLogRoute* route_toolkit_logs() {
  static ToolkitLogRoute route;
  static std::once_flag once;
  std::call_once(once, [] { g_log_set_writer_func(toolkit_writer, nullptr, nullptr); });
  toolkit_route_enabled.store(true);
  return &route;
}

}  // namespace tyndle
