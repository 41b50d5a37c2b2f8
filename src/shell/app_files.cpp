/*
 * Locates installed data files by probing a fixed list of folders, and derives the window icon,
 * the installed version and the window title from them. resource_in always yields a path, even
 * when no file exists, so window_icon_in checks the result again. installed_version reads VERSION
 * through resource and falls back to the project file. window_title combines that version with the
 * current environment.
 */
#include "shell/app_files.h"

#include <sys/stat.h>

#include <glib.h>

#include "shell/env.h"
#include "shell/version.h"
#include "util/atomic_file.h"
#include "util/basics.h"
#include "util/errors.h"
#include "util/process_info.h"

namespace tyndle {

namespace {

bool exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

}  // namespace

std::vector<std::string> resource_dirs() { return {program_dir_as_started(), executable_dir(), install_root()}; }

std::string resource_in(const std::vector<std::string>& dirs, const std::string& rel) {
  for (const auto& dir : dirs) {
    const std::string candidate = dir + "/" + rel;
    if (exists(candidate)) return candidate;
  }
  // With no folders, "." is used: resource_in({}, "VERSION") gives "./VERSION".
  return (dirs.empty() ? std::string(".") : dirs.back()) + "/" + rel;
}

std::string resource(const std::string& rel) { return resource_in(resource_dirs(), rel); }

std::optional<std::string> window_icon(PlatformKind platform) { return window_icon_in(resource_dirs(), platform); }

std::optional<std::string> window_icon_in(const std::vector<std::string>& dirs, PlatformKind platform) {
  const std::string rel =
      platform == PlatformKind::Windows ? "packaging/icons/tyndle.ico" : "packaging/icons/tyndle.png";
  const std::string path = resource_in(dirs, rel);
  if (!exists(path)) return std::nullopt;
  return path;
}

std::string installed_version() {
  std::string text;
  try {
    text = read_file(resource("VERSION"));
  } catch (const OsError&) {
    // Only a VERSION that fails to read reaches this path; any error from the project file ends in
    // "".
    try {
      return read_project_version(install_root() + "/" + PROJECT_FILE_NAME);
    } catch (const std::exception&) {
      return "";
    }
  }
  if (!g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr))
    throw ValueError("'utf-8' codec can't decode the VERSION file");
  return strip(text);
}

std::string window_title_for(const std::string& version, const std::string& env) {
  // Strip also handles an empty version: "Halvek Desktop " becomes "Halvek Desktop".
  const std::string name = strip("Halvek Desktop " + version);
  if (env == "prod") return name;
  return name + " \xE2\x80\x94 " + ascii_upper(env);
}

std::string window_title() {
  const std::string version = installed_version();
  std::string env;
  try {
    env = current_env();
  } catch (const ValueError&) {
    env = "?";
  }
  return window_title_for(version, env);
}

}  // namespace tyndle
