#include "shell/diag_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <glib.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <mutex>

#include "shell/logsafe.h"
#include "shell/paths.h"
#include "util/atomic_file.h"
#include "util/data_file.h"
#include "util/errors.h"
#include "util/utf8.h"

namespace tyndle {

namespace {

std::string parent_of(const std::string& path) {
  const auto slash = path.find_last_of('/');
  return slash == std::string::npos || slash == 0 ? std::string("/") : path.substr(0, slash);
}

// One write per entry so that concurrent writers never interleave inside it;
// a link, a FIFO or another special file in the log's place loses the entry.
// A log with another name elsewhere is left to that name, and the entry goes
// to a fresh file, followed by a line that says so.
void append_entry(const std::string& path, const std::string& entry) {
  const AppendOptions options{
      .create_mode = 0600, .owner_only_after = true, .fresh_if_linked = true, .lock_path = diag_log_lock_path(path)};
  if (!append_data_file(path, entry, options).replaced_linked) return;
  const std::string notice =
      std::string(DIAG_LOG_NAME) + " had more than one link: a fresh file took its place, the other names keep the old";
  (void)append_data_file(path, format_log_entry(std::time(nullptr), "", notice), options);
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

// The message cut to `limit` bytes (never inside a UTF-8 sequence), with a
// line that says how much was left out. The cut comes before redaction, so a
// value cut short is masked to the end of its line as any value that does
// not close there.
std::string within_limit(std::string_view text, size_t limit) {
  if (text.size() <= limit) return std::string(text);
  const size_t cut = utf8_cut(text, limit);
  const size_t left_out = text.size() - cut;
  std::string kept(text.substr(0, cut));
  kept += "\n[" + std::to_string(left_out) + " more bytes of this message left out]";
  return kept;
}

// What a writer puts into the file for a message (with its tag): at most
// kMaxLogMessageBytes of written text. Escapes grow what they show (a byte
// may become \xNN), so when the written form passes the limit the raw text
// is cut shorter until it fits. The whole written form is one redaction's
// result, so the scrub, which reads any entry within kMaxScrubEntryBytes
// whole, finds nothing in it to change.
std::string written_message(std::string_view message) {
  size_t limit = kMaxLogMessageBytes;
  for (;;) {
    std::string written = log_message(within_limit(message, limit));
    if (written.size() <= kMaxLogMessageBytes || limit == 0) return written;
    limit /= 2;
  }
}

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

std::string diag_log_lock_path(const std::string& log_path) { return log_path + ".lock"; }

void diag(std::string_view msg) {
  try {
    const std::string entry = format_log_entry(std::time(nullptr), "", written_message(msg));
    append_entry(diag_log_path_created(), entry);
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
    // This is the writer: there is nowhere else to say that the echo failed.
  }
  try {
    // The log may hold what the page reports: folder 0700, file 0600, as the
    // start-up writer keeps them.
    append_entry(diag_log_path_created(), format_log_entry(std::time(nullptr), "", tagged));
  } catch (...) {
    // The entry is lost, as the start-up writer's; the echo above has it.
  }
}

std::string redact_entry(std::string_view entry) { return redact(entry); }

void ToolkitLogRoute::detach() { toolkit_route_enabled.store(false); }

ToolkitLogRoute* route_toolkit_logs() {
  static ToolkitLogRoute route;
  static std::once_flag once;
  std::call_once(once, [] { g_log_set_writer_func(toolkit_writer, nullptr, nullptr); });
  toolkit_route_enabled.store(true);
  return &route;
}

}  // namespace tyndle
