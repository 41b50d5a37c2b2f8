// The program's installed data files (entry page, VERSION, icons) and what
// is derived from them: the window title and icon, and the installed version.
// Files are looked up at every call, never cached. Thread-safe.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "util/platform_kind.h"

namespace tyndle {

// Folders searched for data files, in order: the program's folder as
// started, the executable's folder, then the install root (the source root
// for a run from the build tree). The working folder is never among them.
std::vector<std::string> resource_dirs();

// The first candidate folder + rel that exists; else the last folder + rel.
std::string resource(const std::string& rel);
std::string resource_in(const std::vector<std::string>& dirs, const std::string& rel);

// packaging/icons/tyndle.ico on Windows, .png elsewhere; none when missing.
std::optional<std::string> window_icon(PlatformKind platform = current_platform());
std::optional<std::string> window_icon_in(const std::vector<std::string>& dirs, PlatformKind platform);

// The installed VERSION file, stripped. A file that cannot be read falls
// back to the project file in the install root, then to "". An existing
// empty VERSION gives "" without the fallback. Throws ValueError when the
// VERSION file is not valid UTF-8.
std::string installed_version();

// "Halvek Desktop <version>", plus " — <ENV>" except on prod ("?" when the
// environment is invalid).
std::string window_title();
std::string window_title_for(const std::string& version, const std::string& env);

}  // namespace tyndle
