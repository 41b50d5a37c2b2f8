/*
 * Tests how the shell finds its build environment and resources and builds its window title. The
 * build environment comes from the first non-blank BUILD_ENV file in the search folders, then from
 * TYNDLE_ENV, and otherwise is "dev". Values are trimmed, and only dev, stage and prod are
 * accepted, in exactly that case. Resource lookup takes the first folder that holds the file.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "shell/app_files.h"
#include "shell/env.h"
#include "support/test_util.h"
#include "util/errors.h"

using namespace tyndle;
using tyndle::PlatformKind;
using tyndle::test::ScopedEnv;
using tyndle::test::TempDir;
using tyndle::test::write_text;

namespace {

// Returns the ValueError's message, or "no error" when validate_env accepts the value; other
// exception types propagate.
std::string env_error(const std::string& value, const std::string& source) {
  try {
    validate_env(value, source);
  } catch (const tyndle::ValueError& e) {
    return e.what();
  }
  return "no error";
}

TEST(BuildEnv, ValidationMessages) {
  EXPECT_EQ(validate_env("prod", "x"), "prod");
  EXPECT_EQ(env_error("prd", "the bundled BUILD_ENV file"),
            "the bundled BUILD_ENV file is 'prd', expected one of dev/stage/prod");
  // Matching is case-sensitive, so "PROD" and "Stage" are refused. The value is quoted with single
  // quotes, or with double quotes when it contains a single quote.
  EXPECT_EQ(env_error("PROD", "the bundled BUILD_ENV file"),
            "the bundled BUILD_ENV file is 'PROD', expected one of dev/stage/prod");
  EXPECT_EQ(env_error("Stage", "TYNDLE_ENV"), "TYNDLE_ENV is 'Stage', expected one of dev/stage/prod");
  EXPECT_EQ(env_error("it's", "TYNDLE_ENV"), "TYNDLE_ENV is \"it's\", expected one of dev/stage/prod");
}

TEST(BuildEnv, BundledFileSearchOrder) {
  TempDir a, b;
  EXPECT_EQ(bundled_env({a.path(), b.path()}), std::nullopt);
  write_text(a / "BUILD_ENV", "  \n");
  write_text(b / "BUILD_ENV", "prod\n");
  // A whitespace-only file in the first folder is skipped, so b's value is used.
  EXPECT_EQ(bundled_env({a.path(), b.path()}), "prod");  // an empty file counts as absent
  write_text(a / "BUILD_ENV", "\xFF\xFE");
  // A first file that is neither blank nor valid throws instead of falling through to b.
  EXPECT_THROW(bundled_env({a.path(), b.path()}), tyndle::ValueError);
}

TEST(BuildEnv, EnvironmentVariableFallback) {
  // The test binary's folders hold no BUILD_ENV.
  struct {
    const char* value;
    const char* expected;
  } cases[] = {{nullptr, "dev"}, {" stage ", "stage"}, {"   ", "dev"}, {"prod\n", "prod"}};
  for (const auto& c : cases) {
    ScopedEnv env("TYNDLE_ENV", c.value);
    EXPECT_EQ(current_env(), c.expected) << (c.value ? c.value : "(unset)");
  }
  ScopedEnv env("TYNDLE_ENV", "Stage");
  EXPECT_THROW(current_env(), tyndle::ValueError);
}

TEST(Resources, SearchOrderAndFallback) {
  TempDir first, second, last;
  tyndle::test::make_dirs(second / "ui/dist");
  tyndle::test::make_dirs(last / "ui/dist");
  write_text(second / "ui/dist/index.html", "x");
  write_text(last / "ui/dist/index.html", "y");
  const std::vector<std::string> dirs = {first.path(), second.path(), last.path()};
  // The first folder lacks the file, so the second wins over the last.
  EXPECT_EQ(resource_in(dirs, "ui/dist/index.html"), second / "ui/dist/index.html");
  // When no folder holds the file, the path under the last folder is returned even though it does
  // not exist.
  EXPECT_EQ(resource_in(dirs, "VERSION"), last / "VERSION");
}

TEST(Resources, ResourceDirsNeverIncludeTheWorkingFolder) {
  TempDir cwd;
  const std::string here = std::filesystem::current_path();
  // Changes the process's working folder; the line after the loops puts it back.
  std::filesystem::current_path(cwd.path());
  for (const auto& dir : resource_dirs()) EXPECT_NE(dir, cwd.path());
  for (const auto& dir : env_search_dirs()) EXPECT_NE(dir, cwd.path());
  std::filesystem::current_path(here);
}

TEST(Resources, WindowIconPerPlatform) {
  TempDir dir;
  tyndle::test::make_dirs(dir / "packaging/icons");
  // Linux finds no icon here even with the folder present.
  EXPECT_EQ(window_icon_in({dir.path()}, PlatformKind::Linux), std::nullopt);
  write_text(dir / "packaging/icons/tyndle.png", "png");
  EXPECT_EQ(window_icon_in({dir.path()}, PlatformKind::MacOS), dir / "packaging/icons/tyndle.png");
  // The Windows lookup accepts only the .ico and ignores the .png.
  EXPECT_EQ(window_icon_in({dir.path()}, PlatformKind::Windows), std::nullopt);
  write_text(dir / "packaging/icons/tyndle.ico", "ico");
  EXPECT_EQ(window_icon_in({dir.path()}, PlatformKind::Windows), dir / "packaging/icons/tyndle.ico");
}

TEST(WindowTitle, Table) {
  struct {
    const char* version;
    const char* env;
    const char* title;
  } cases[] = {
      {"1.4.2", "prod", "Halvek Desktop 1.4.2"},
      {"1.4.2", "dev", "Halvek Desktop 1.4.2 \xE2\x80\x94 DEV"},
      {"1.4.2", "stage", "Halvek Desktop 1.4.2 \xE2\x80\x94 STAGE"},
      {"1.4.2", "?", "Halvek Desktop 1.4.2 \xE2\x80\x94 ?"},
      {"", "dev", "Halvek Desktop \xE2\x80\x94 DEV"},
      {"", "prod", "Halvek Desktop"},
  };
  // An empty version is left out, prod adds no suffix, and any other environment is upper-cased
  // after a separator.
  for (const auto& c : cases) EXPECT_EQ(window_title_for(c.version, c.env), c.title);
}

}  // namespace
