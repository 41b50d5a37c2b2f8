/*
 * Tests reading, rewriting and bumping the top-level version line of project.toml, both through
 * the library calls and through the tyndle-version tool run as a child process.
 * version_line_matches gives the quoted values of the version lines found at the start of a line,
 * and throws ValueError unless there is exactly one. write_project_version rewrites that one value
 * in place and keeps the rest of the file. bump_patch_version adds one to the last dot-separated
 * part as a decimal number of any length.
 */
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "shell/version.h"
#include "support/test_util.h"
#include "util/errors.h"

using namespace tyndle;
using tyndle::test::TempDir;

namespace {

TEST(VersionFile, ReadsTheOneLine) {
  // The table header does not matter; only a `version = "..."` line starting at column zero
  // counts.
  EXPECT_EQ(version_line_matches("[project]\nname = \"t\"\nversion = \"1.4.2\"\n"), std::vector<std::string>{"1.4.2"});
  EXPECT_EQ(version_line_matches("version=\"\"\n"), std::vector<std::string>{""});
  // White space around "=" may include line breaks.
  EXPECT_EQ(version_line_matches("version\n=\n\"2.0\"\n"), std::vector<std::string>{"2.0"});
}

TEST(VersionFile, CountsOtherThanOneFail) {
  struct Case {
    std::string text;
    std::string count;
  } cases[] = {
      {"[project]\nname = \"t\"\n", "0"},
      {"[project]\nversion = \"1.0\"\n[tool.x]\nversion = \"2.0\"\n", "2"},
      {"  version = \"1.0\"\n", "0"},  // not at the start of a line
  };
  // Tables do not scope the search, so the second case counts two lines, and an indented line
  // counts as none.
  for (const auto& c : cases) {
    try {
      version_line_matches(c.text);
      ADD_FAILURE() << c.text;
    } catch (const tyndle::ValueError& e) {
      EXPECT_EQ(std::string(e.what()),
                "expected exactly one top-level `version = \"...\"` line in project.toml, found " + c.count);
    }
  }
}

TEST(VersionFile, WriteNormalisesSpacingAndKeepsTheRest) {
  TempDir dir;
  const std::string path = dir / "project.toml";
  tyndle::test::write_text(path, "[project]\nname = \"t\"\nversion=\"1.4.2\" # stamped by the build\n[x]\ny = 1\n");
  // An unusual mode is set first, so the stat below shows that the rewritten file keeps it instead
  // of getting a default.
  ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
  // Only the spacing around "=" and the value change; the trailing comment and the other tables
  // stay byte for byte.
  write_project_version("1.5.0", path);
  EXPECT_EQ(tyndle::test::read_text(path),
            "[project]\nname = \"t\"\nversion = \"1.5.0\" # stamped by the build\n[x]\ny = 1\n");
  EXPECT_EQ(read_project_version(path), "1.5.0");
  // The file is replaced whole and keeps its mode.
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
}

TEST(VersionFile, FailedWriteLeavesFileUnchanged) {
  TempDir dir;
  const std::string path = dir / "project.toml";
  const std::string text = "version = \"1\"\nversion = \"2\"\n";
  tyndle::test::write_text(path, text);
  // With two version lines the count check fails before anything is written, so the file keeps its
  // text.
  EXPECT_THROW(write_project_version("3", path), tyndle::ValueError);
  EXPECT_EQ(tyndle::test::read_text(path), text);
  EXPECT_THROW(read_project_version(dir / "missing.toml"), tyndle::OsError);
  // A folder is no file that can be read, not a file without a version line.
  EXPECT_THROW(read_project_version(dir.path()), tyndle::OsError);
  EXPECT_THROW(write_project_version("3", dir.path()), tyndle::OsError);
}

TEST(VersionFile, BumpPatch) {
  EXPECT_EQ(bump_patch_version("1.4.2"), "1.4.3");
  EXPECT_EQ(bump_patch_version("1.4.9"), "1.4.10");
  // Leading zeros are not kept: "09" becomes 10, and "000" below becomes 1.
  EXPECT_EQ(bump_patch_version("2.0.09"), "2.0.10");
  // Past every machine integer: no wrap-around to a lower version.
  EXPECT_EQ(bump_patch_version("1.2.18446744073709551615"), "1.2.18446744073709551616");
  EXPECT_EQ(bump_patch_version("1.2.340282366920938463463374607431768211455"),
            "1.2.340282366920938463463374607431768211456");
  // Three hundred nines carry into a new leading digit, giving 1 followed by three hundred zeros.
  EXPECT_EQ(bump_patch_version("1.2." + std::string(300, '9')), "1.2.1" + std::string(300, '0'));
  EXPECT_EQ(bump_patch_version("1.2.000"), "1.2.1");
  // With no dot, the whole string is the part that is bumped.
  EXPECT_EQ(bump_patch_version("41"), "42");
  // An empty patch part, or one holding a sign, space, underscore or any other non-digit byte,
  // throws.
  for (const std::string bad : {"1.4.a", "1.4.", "1.4.-1", "1.4.+1", "1.4. 1", "1.4.1_0", "1.4.\xEF\xBC\x91", ""})
    EXPECT_THROW(bump_patch_version(bad), tyndle::ValueError) << bad;
}

TEST(VersionFile, ToolStampsAndBumps) {
  TempDir dir;
  const std::string path = dir / "project.toml";
  tyndle::test::write_text(path, "version = \"0.9.9\"\n");
  auto r = tyndle::test::run({TYNDLE_VERSION_BIN, "bump", path});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "0.9.10\n");
  tyndle::test::write_text(path, "version = \"1.2.18446744073709551615\"\n");
  r = tyndle::test::run({TYNDLE_VERSION_BIN, "bump", path});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(tyndle::test::read_text(path), "version = \"1.2.18446744073709551616\"\n");
  tyndle::test::write_text(path, "version = \"1.2.3-rc1\"\n");
  r = tyndle::test::run({TYNDLE_VERSION_BIN, "bump", path});
  EXPECT_EQ(r.exit_code, 1);
  // A pre-release suffix is refused with exit code 1 and a message naming the patch text, and the
  // file stays as it was.
  EXPECT_EQ(r.err, "tyndle-version: invalid literal for int() with base 10: '3-rc1'\n");
  EXPECT_EQ(tyndle::test::read_text(path), "version = \"1.2.3-rc1\"\n");
  tyndle::test::write_text(path, "version = \"0.9.9\"\n");
  r = tyndle::test::run({TYNDLE_VERSION_BIN, "bump", path});
  EXPECT_EQ(r.out, "0.9.10\n");
  // "read" with --out writes the version and a newline to the given file.
  r = tyndle::test::run({TYNDLE_VERSION_BIN, "read", path, "--out", dir / "VERSION"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(tyndle::test::read_text(dir / "VERSION"), "0.9.10\n");
  tyndle::test::write_text(path, "name = \"x\"\n");
  r = tyndle::test::run({TYNDLE_VERSION_BIN, "read", path});
  EXPECT_EQ(r.exit_code, 1);
  // "read" on a file with no version line exits with 1 and passes on the count error.
  EXPECT_NE(r.err.find("found 0"), std::string::npos);
}

}  // namespace
