/*
 * Records the program's arguments and works out where its executable and installed files are. The
 * arguments live in a function-local static that set_process_args fills. The executable's path
 * comes from /proc/self/exe; program_dir_as_started trusts argv[0] only when it resolves to that
 * same path. is_packaged_build compares the resolved build folder with the executable's folder and
 * checks for the marker file, and install_root picks its folder from the result.
 */
#include "util/process_info.h"

#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mutex>

namespace tyndle {

namespace {

// Created on first use and not locked, so it has to be filled before other threads read it.
std::vector<std::string>& args_storage() {
  static std::vector<std::string> args;
  return args;
}

std::string dirname_of(const std::string& path) {
  const auto slash = path.find_last_of('/');
  // Examples: "tyndle" gives ".", "/tyndle" gives "/", and "/usr/bin/tyndle" gives "/usr/bin".
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::optional<std::string> real_path(const std::string& path) {
  char buf[PATH_MAX];
  if (::realpath(path.c_str(), buf) == nullptr) return std::nullopt;
  return std::string(buf);
}

std::string executable_path() {
  char buf[PATH_MAX];
  // readlink does not add a terminator, so the length comes from n; failure or an empty result
  // gives "", which executable_dir turns into "/".
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return {};
  return std::string(buf, static_cast<size_t>(n));
}

}  // namespace

void set_process_args(int argc, char** argv) {
  auto& args = args_storage();
  args.clear();
  for (int i = 0; i < argc; ++i) args.emplace_back(argv[i] ? argv[i] : "");
}

const std::vector<std::string>& process_args() { return args_storage(); }

std::string executable_dir() {
  const std::string exe = executable_path();
  if (exe.empty()) return "/";
  return dirname_of(exe);
}

std::string program_dir_as_started() {
  const auto& args = args_storage();
  const std::string exe = executable_path();
  // A bare name has no '/' and is never resolved against the working folder.
  if (!args.empty() && args[0].find('/') != std::string::npos) {
    const auto started = real_path(args[0]);
    if (started && *started == exe) return dirname_of(*started);
  }
  return executable_dir();
}

bool is_packaged_build(const std::string& executable_dir, const std::string& build_bin_dir) {
  const auto build_dir = real_path(build_bin_dir);
  // lstat does not follow links, so a symbolic link named like the marker fails S_ISREG and the
  // build counts as packaged.
  if (!build_dir || *build_dir != executable_dir) return true;
  struct stat st;
  const std::string marker = executable_dir + "/" + kBuildTreeMarker;
  return ::lstat(marker.c_str(), &st) != 0 || !S_ISREG(st.st_mode);
}

bool is_packaged_build() { return is_packaged_build(executable_dir(), TYNDLE_BUILD_BIN_DIR); }

std::string install_root() { return is_packaged_build() ? executable_dir() : std::string(TYNDLE_SOURCE_ROOT); }

}  // namespace tyndle
