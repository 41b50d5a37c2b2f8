// The install folder: cmake --install lays out a standalone Tyndle/ folder,
// and the installed program finds its data files there.
#include <gtest/gtest.h>

#include "shell/version.h"
#include "support/test_util.h"

using tyndle::test::TempDir;

namespace {

TEST(Install, StandaloneFolderWithDataFiles) {
  TempDir prefix;
  auto r = tyndle::test::run({TYNDLE_CMAKE, "--install", TYNDLE_BUILD_ROOT, "--prefix", prefix.path()}, {}, 120000);
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  const std::string root = prefix / "Tyndle";
  for (const char* rel :
       {"Tyndle", "VERSION", "BUILD_ENV", "ui/dist/index.html", "packaging/icons/tyndle.png", "certs/cacert.pem"})
    EXPECT_TRUE(tyndle::test::exists(root + "/" + rel)) << rel;
  EXPECT_EQ(tyndle::test::read_text(root + "/VERSION"),
            tyndle::read_project_version(std::string(TYNDLE_SOURCE_ROOT) + "/project.toml") + "\n");
  const std::string env = tyndle::test::read_text(root + "/BUILD_ENV");
  EXPECT_TRUE(env == "dev\n" || env == "stage\n" || env == "prod\n") << env;

  // The installed program knows it is packaged. Hold the lock so that it
  // ends as a duplicate launch without a window.
  tyndle::test::LockPortHolder lock;
  ASSERT_TRUE(lock.held());
  TempDir home;
  r = tyndle::test::run({root + "/Tyndle"}, {{"HOME", home.path()}});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  const std::string log = tyndle::test::read_text(home / ".tyndle/startup.log");
  EXPECT_NE(log.find("start argv=['" + root + "/Tyndle']"), std::string::npos) << log;
  EXPECT_NE(log.find(" packaged=True\n"), std::string::npos) << log;
}

}  // namespace
