// The project file's version line: the single source of the app version.
// The build reads it to stamp the installed VERSION file, and rewrites or
// bumps it through the tyndle-version tool; the program reads it only when
// no VERSION file is installed (a run from the source tree).
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace tyndle {

inline constexpr const char* PROJECT_FILE_NAME = "project.toml";

// Every version-line value in the text; throws ValueError unless there is
// exactly one.
std::vector<std::string> version_line_matches(const std::string& text);

// The value of the one version line. Throws OsError when the file cannot be
// read, ValueError when it does not hold exactly one version line.
std::string read_project_version(const std::optional<std::string>& path = std::nullopt);

// Rewrites the one version line as `version = "<v>"`, keeping what follows
// the closing quote and every other line; a failed read or check changes nothing.
void write_project_version(const std::string& new_version, const std::optional<std::string>& path = std::nullopt);

// 1.4.2 -> 1.4.3, 1.4.9 -> 1.4.10, 2.0.09 -> 2.0.10; a version without a dot
// bumps its whole text as the number. The number may have any number of
// digits (1.2.18446744073709551615 -> 1.2.18446744073709551616). Throws
// ValueError when the last part is empty or holds anything but ASCII digits.
std::string bump_patch_version(const std::string& version);

// The project file's name, relative to the working folder.
std::string project_file_path();

}  // namespace tyndle
