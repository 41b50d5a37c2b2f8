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

// True unless the executable sits in the build tree it was built in.
bool is_packaged_build();

// Where the program's own installed files are: the install folder, or the
// source root for a run from the build tree.
std::string install_root();

}  // namespace tyndle
