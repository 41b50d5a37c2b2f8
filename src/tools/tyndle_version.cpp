// tyndle-version: the build's command for the project file's version line.
//   tyndle-version read [FILE] [--out OUT]   print (or write to OUT) the version
//   tyndle-version write VERSION [FILE]      set the version line
//   tyndle-version bump [FILE]               raise the patch number by one
#include <cstdio>
#include <exception>
#include <optional>
#include <string>
#include <vector>

#include "shell/version.h"
#include "util/atomic_file.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  auto usage = [] {
    std::fputs("usage: tyndle-version read [FILE] [--out OUT] | write VERSION [FILE] | bump [FILE]\n", stderr);
    return 2;
  };
  if (args.empty()) return usage();
  try {
    const std::string cmd = args[0];
    if (cmd == "read") {
      std::optional<std::string> file, out;
      for (size_t i = 1; i < args.size(); ++i) {
        if (args[i] == "--out" && i + 1 < args.size())
          out = args[++i];
        else
          file = args[i];
      }
      const std::string v = tyndle::read_project_version(file);
      if (out) {
        // Replaced whole: a build that reads it meanwhile sees the old or the new.
        tyndle::write_file_atomic(*out, v + "\n");
      } else {
        std::printf("%s\n", v.c_str());
      }
      return 0;
    }
    if (cmd == "write" && args.size() >= 2) {
      std::optional<std::string> file;
      if (args.size() > 2) file = args[2];
      tyndle::write_project_version(args[1], file);
      return 0;
    }
    if (cmd == "bump") {
      std::optional<std::string> file;
      if (args.size() > 1) file = args[1];
      const std::string next = tyndle::bump_patch_version(tyndle::read_project_version(file));
      tyndle::write_project_version(next, file);
      std::printf("%s\n", next.c_str());
      return 0;
    }
    return usage();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "tyndle-version: %s\n", e.what());
    return 1;
  }
}
