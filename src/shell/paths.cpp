/*
 * Resolves the home folder, the data folder under it and the diagnostic log path. home_dir prefers
 * HOME and falls back to the password database. diag_log_path_for takes the platform and an
 * environment lookup as arguments, and diag_log_path passes the real ones.
 */
#include "shell/paths.h"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "util/errors.h"

namespace tyndle {

std::string home_dir() {
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') return home;
  std::vector<char> buf(16384);
  passwd pw{};
  passwd* found = nullptr;
  // getpwuid_r stores the record's strings in buf; a nonzero rc, or a null found when no entry
  // exists, is reported as ENOENT.
  const int rc = ::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found);
  if (rc != 0 || found == nullptr || pw.pw_dir == nullptr || *pw.pw_dir == '\0')
    throw OsError(rc != 0 ? rc : ENOENT, "cannot tell the home folder");
  return pw.pw_dir;
}

std::string data_dir() { return home_dir() + "/" + DIR_NAME; }

std::string diag_log_path_for(PlatformKind platform, const std::string& home, const EnvLookup& env) {
  if (platform == PlatformKind::Windows) {
    auto local = env("LOCALAPPDATA");
    // An empty LOCALAPPDATA counts as unset, so the home folder is used.
    const std::string base = (local && !local->empty()) ? *local : home;
    return base + "\\Tyndle\\" + DIAG_LOG_NAME;
  }
  return home + "/" + DIR_NAME + "/" + DIAG_LOG_NAME;
}

std::string diag_log_path() {
  return diag_log_path_for(current_platform(), home_dir(), [](const std::string& name) -> std::optional<std::string> {
    const char* v = std::getenv(name.c_str());
    // An unset variable gives nullopt, while a set but empty one gives an empty string.
    if (v == nullptr) return std::nullopt;
    return std::string(v);
  });
}

}  // namespace tyndle
