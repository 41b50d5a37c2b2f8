// The content types the bundle server sends, by file-name extension.
//
// One table per process, filled on first use from a few built-in web types
// and then the system's /etc/mime.types (which wins where both name an
// extension); an extension neither knows is asked of GIO's shared-mime-info
// guess. Start-up pins the types the web bundle depends on with
// mime_register, before the first page is served.
//
// Lookups try the extension as written, then in lower case. Registered
// extensions win over everything else.
//
// Thread-safety: every function may be called from any thread at any time.
#pragma once

#include <map>
#include <optional>
#include <shared_mutex>
#include <string>

namespace tyndle {

// The content type for a file name ("x.js", "/a/b/app.css"), or none.
std::optional<std::string> mime_guess_type(const std::string& filename);

// Maps `ext` (".js"; a missing leading dot is added) to `type` from now on.
void mime_register(const std::string& type, const std::string& ext);

// A table of its own, for the tests and for anything that must not share the
// process-wide one.
class MimeTable {
 public:
  // An empty table: no built-ins, no system file, no GIO fallback.
  MimeTable() = default;

  // The process's table, seeded as described above.
  static MimeTable& process();

  // Reads a file in mime.types format ("type ext1 ext2 ...", # comments);
  // answers false when it cannot be read. Later lines override earlier ones.
  bool load_mime_types(const std::string& path);
  void add_builtin_web_types();
  void use_gio_fallback(bool on);

  std::optional<std::string> guess_type(const std::string& filename) const;
  void add(const std::string& type, const std::string& ext);

 private:
  std::optional<std::string> lookup_locked(const std::string& ext) const;

  mutable std::shared_mutex mutex_;
  std::map<std::string, std::string> types_;  // ".ext" -> type
  bool gio_fallback_ = false;
};

}  // namespace tyndle
