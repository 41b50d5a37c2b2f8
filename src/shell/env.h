// The build environment: "dev", "stage" or "prod". It is a property of the
// installed build (the BUILD_ENV data file), never chosen at run time; a run
// without that file falls back to TYNDLE_ENV, then "dev". A value outside the
// three is an error, never replaced by a default. Nothing is cached.
// Thread-safe.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace tyndle {

inline const std::vector<std::string> ENVS = {"dev", "stage", "prod"};

// Throws ValueError for a value outside ENVS or an undecodable BUILD_ENV.
std::string current_env();

// Answers value when it is one of ENVS, else throws ValueError:
// "<source> is '<value>', expected one of dev/stage/prod".
std::string validate_env(const std::string& value, const std::string& source);

// Folders searched for BUILD_ENV: the program's folder as started, then the
// executable's folder (both resolved).
std::vector<std::string> env_search_dirs();

// The first non-empty BUILD_ENV among the folders, stripped; throws
// ValueError when one is not valid UTF-8.
std::optional<std::string> bundled_env(const std::vector<std::string>& dirs);

// Strips white space (ASCII and Unicode) from both ends.
std::string strip(const std::string& text);

}  // namespace tyndle
