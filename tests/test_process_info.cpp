// Whether a program runs from its build tree or from an installation: the
// folders laid out for real in a temporary folder, links included.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "support/fs_fixtures.h"
#include "support/test_util.h"
#include "util/process_info.h"

namespace {

using tyndle::test::make_dirs;
using tyndle::test::TempDir;
using tyndle::test::write_text;

TEST(ProcessInfo, OnlyTheBuildsOwnProgramFolderIsABuildTreeRun) {
  TempDir tmp;
  const std::string base = tyndle::test::real_path(tmp.path());
  const std::string build = base + "/build/src", install = base + "/opt/Tyndle", bare = base + "/bare";
  for (const auto& dir : {build, install, bare}) make_dirs(dir);
  write_text(build + "/" + tyndle::kBuildTreeMarker, "");
  // Where the build path is free, anyone may put a link there.
  ASSERT_EQ(::symlink(install.c_str(), (base + "/planted").c_str()), 0);
  ASSERT_EQ(::symlink(build.c_str(), (base + "/build-link").c_str()), 0);
  // A marker that is itself a link does not count.
  ASSERT_EQ(
      ::symlink((build + "/" + tyndle::kBuildTreeMarker).c_str(), (bare + "/" + tyndle::kBuildTreeMarker).c_str()), 0);

  const struct {
    const char* what;
    std::string executable_dir, build_bin_dir;
    bool packaged;
  } cases[] = {
      {"the build's own program folder", build, build, false},
      {"the same folder through a link in the build's path", build, base + "/build-link", false},
      {"an installation", install, build, true},
      {"a link planted at the build's path leads to the installation", install, base + "/planted", true},
      {"no folder at the build's path", install, base + "/gone/src", true},
      {"a program folder without the marker", install, install, true},
      {"a marker that is a link", bare, bare, true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(tyndle::is_packaged_build(c.executable_dir, c.build_bin_dir), c.packaged) << c.what;
}

}  // namespace
