// Facts about the running program that several modules need: the argument
// vector as started, the folder of the running executable, and whether this
// is a packaged (installed) build or a run from the build tree.
// set_args is called once by the process entry before any other thread runs.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace tyndle {

void set_process_args(int argc, char** argv);
const std::vector<std::string>& process_args();

// Resolved folder of /proc/self/exe.
std::string executable_dir();

// The folder of the program path as started (argv[0]), resolved, but only
// when that path names the running executable; a bare name or a path that
// leads elsewhere falls back to the executable's folder, so that the working
// folder is never searched by accident.
std::string program_dir_as_started();

// The file that the build writes into its program folder and that is never
// installed: it tells a run from the build tree from an installation.
inline constexpr const char* kBuildTreeMarker = ".tyndle-build-tree";

// True unless the executable runs from the build tree it was built in.
bool is_packaged_build();

// The rule: a build-tree run is one whose `executable_dir` (resolved) is
// `build_bin_dir` with its links resolved, and holds kBuildTreeMarker as a
// regular file. The marker sits in the folder the program really runs from,
// which only those who may change the program can write, so a link planted
// at the build's path on a machine where that path is free (a build made
// under /tmp) cannot make an installation pass for a build-tree run.
bool is_packaged_build(const std::string& executable_dir, const std::string& build_bin_dir);

// Where the program's own installed files are: the install folder, or the
// source root for a run from the build tree.
std::string install_root();

}  // namespace tyndle
