// Where the per-user data folder and the diagnostic log are. Naming a path
// creates nothing; every writer creates the folder it needs. The home folder
// is looked up at every call. Thread-safe; no state.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "util/platform_kind.h"

namespace tyndle {

inline constexpr const char* DIR_NAME = ".tyndle";
inline constexpr const char* DIAG_LOG_NAME = "startup.log";

// The current user's home folder ($HOME, else the password database).
// Throws OsError when neither can tell it.
std::string home_dir();

// ~/.tyndle
std::string data_dir();

// ~/.tyndle/startup.log here; the platform rule for other systems is
// diag_log_path_for.
std::string diag_log_path();

using EnvLookup = std::function<std::optional<std::string>(const std::string&)>;

// On Windows: %LOCALAPPDATA%\Tyndle\startup.log, with the home folder in
// place of an unset or empty LOCALAPPDATA; elsewhere <data_dir>/startup.log.
std::string diag_log_path_for(PlatformKind platform, const std::string& home, const EnvLookup& env);

}  // namespace tyndle
