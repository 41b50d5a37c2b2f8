/*
 * Maps file names to content types through an extension-keyed table behind a shared mutex, with
 * GIO's guess as a last resort. The process-wide table is built once, lazily: built-in web types
 * first, then /etc/mime.types, whose entries overwrite any built-in for the same extension, then
 * the GIO fallback is switched on. Readers take a shared lock; add, load_mime_types and
 * add_builtin_web_types take an exclusive one, and each write replaces whatever that extension
 * held.
 */
#include "platform/mime_table.h"

#include <gio/gio.h>

#include <mutex>
#include <sstream>

#include "util/atomic_file.h"
#include "util/basics.h"

namespace tyndle {

namespace {

// ".js" from "dir/app.min.js"; empty for "README" or ".hidden".
std::string extension_of(const std::string& filename) {
  const size_t slash = filename.find_last_of('/');
  const std::string base = slash == std::string::npos ? filename : filename.substr(slash + 1);
  const size_t dot = base.find_last_of('.');
  // A dot at position 0 is a hidden file's name, not an extension; "a.tar.gz" gives ".gz".
  if (dot == std::string::npos || dot == 0) return {};
  return base.substr(dot);
}

// "js" becomes ".js" and ".js" stays as is; an empty string becomes ".".
std::string dotted(const std::string& ext) { return (!ext.empty() && ext[0] == '.') ? ext : "." + ext; }

}  // namespace

MimeTable& MimeTable::process() {
  // A function-local static is initialised once even when several threads call this first at the
  // same time.
  static MimeTable* table = [] {
    auto* t = new MimeTable();  // never destroyed: bridge threads may still look types up at exit
    t->add_builtin_web_types();
    t->load_mime_types("/etc/mime.types");
    t->use_gio_fallback(true);
    return t;
  }();
  return *table;
}

void MimeTable::add_builtin_web_types() {
  // What a web bundle ships, for machines without /etc/mime.types.
  static const std::pair<const char*, const char*> kTypes[] = {
      {".html", "text/html"},        {".htm", "text/html"},
      {".js", "text/javascript"},    {".mjs", "text/javascript"},
      {".css", "text/css"},          {".json", "application/json"},
      {".map", "application/json"},  {".svg", "image/svg+xml"},
      {".png", "image/png"},         {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},       {".gif", "image/gif"},
      {".webp", "image/webp"},       {".ico", "image/vnd.microsoft.icon"},
      {".woff", "font/woff"},        {".woff2", "font/woff2"},
      {".ttf", "font/ttf"},          {".otf", "font/otf"},
      {".wasm", "application/wasm"}, {".txt", "text/plain"},
      {".xml", "text/xml"},
  };
  std::unique_lock lock(mutex_);
  for (const auto& [ext, type] : kTypes) types_[ext] = type;
}

bool MimeTable::load_mime_types(const std::string& path) {
  const auto text = read_file_if_readable(path);
  if (!text) return false;
  std::istringstream in(*text);
  // Parsing into a local map outside the lock keeps readers blocked only for the merge; an
  // extension listed twice keeps its last type.
  std::map<std::string, std::string> found;
  std::string line;
  while (std::getline(in, line)) {
    if (auto hash = line.find('#'); hash != std::string::npos) line.erase(hash);
    std::istringstream words(line);
    std::string type, ext;
    // Blank and comment-only lines are skipped; a type with no extensions adds nothing.
    if (!(words >> type)) continue;
    while (words >> ext) found[dotted(ext)] = type;
  }
  std::unique_lock lock(mutex_);
  for (auto& [ext, type] : found) types_[ext] = std::move(type);
  return true;
}

void MimeTable::use_gio_fallback(bool on) {
  std::unique_lock lock(mutex_);
  gio_fallback_ = on;
}

void MimeTable::add(const std::string& type, const std::string& ext) {
  std::unique_lock lock(mutex_);
  types_[dotted(ext)] = type;
}

std::optional<std::string> MimeTable::lookup_locked(const std::string& ext) const {
  if (auto it = types_.find(ext); it != types_.end()) return it->second;
  // ".JS" finds ".js" here, but a key stored in upper case is found only by an exact match.
  if (auto it = types_.find(ascii_lower(ext)); it != types_.end()) return it->second;
  return std::nullopt;
}

std::optional<std::string> MimeTable::guess_type(const std::string& filename) const {
  const std::string ext = extension_of(filename);
  if (ext.empty()) return std::nullopt;
  bool gio = false;
  {
    // The lock is released before GIO is asked, so a slow guess never holds up writers.
    std::shared_lock lock(mutex_);
    if (auto type = lookup_locked(ext)) return type;
    gio = gio_fallback_;
  }
  if (!gio) return std::nullopt;
  gboolean uncertain = FALSE;
  // GIO guesses from the name alone (no data), so it is given a base name such as "x.woff2".
  const std::string probe = "x" + ext;
  gchar* content_type = g_content_type_guess(probe.c_str(), nullptr, 0, &uncertain);
  std::optional<std::string> result;
  // An uncertain guess and the generic "application/octet-stream" both count as no answer.
  if (content_type != nullptr && !uncertain) {
    if (gchar* mime = g_content_type_get_mime_type(content_type)) {
      if (std::string(mime) != "application/octet-stream") result = mime;
      g_free(mime);
    }
  }
  g_free(content_type);
  return result;
}

std::optional<std::string> mime_guess_type(const std::string& filename) {
  return MimeTable::process().guess_type(filename);
}

void mime_register(const std::string& type, const std::string& ext) { MimeTable::process().add(type, ext); }

}  // namespace tyndle
