// The URL-scheme registration of an installed program: after the install
// step, the desktop's own handler lookup (gio open) starts the installed
// program with a halvek:// URL, and that program forwards it to the relay of
// this process.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>

#include <chrono>
#include <mutex>
#include <thread>

#include "signin/oauth_bridge.h"
#include "support/test_util.h"
#include "util/quoted_repr.h"

using namespace tyndle;
using tyndle::test::read_text;
using tyndle::test::TempDir;

namespace {

TEST(DesktopEntry, InstalledProgramHandlesItsSchemes) {
  TempDir base;
  // A prefix that needs every kind of Exec quoting.
  const std::string prefix = base / "pre fix $HOME \"q\" a`b\\c";
  auto r = tyndle::test::run({TYNDLE_CMAKE, "--install", TYNDLE_BUILD_ROOT, "--prefix", base / "inst"}, {}, 120000);
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  ASSERT_EQ(::rename((base / "inst").c_str(), prefix.c_str()), 0);  // cmake refuses such a prefix itself
  const std::string program = prefix + "/Tyndle/Tyndle";

  TempDir home;
  const std::map<std::string, std::string> env = {{"HOME", home.path()},
                                                  {"XDG_DATA_HOME", home / ".local/share"},
                                                  {"XDG_CONFIG_HOME", home / ".config"},
                                                  {"XDG_DATA_DIRS", home / "system-share"},
                                                  {"XDG_CURRENT_DESKTOP", ""},
                                                  {"DISPLAY", ""}};
  r = tyndle::test::run({"bash", prefix + "/Tyndle/packaging/linux/install-desktop-entry"}, env);
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  const std::string entry = read_text(home / ".local/share/applications/tyndle.desktop");
  EXPECT_NE(
      entry.find("\nExec=\"" + base.path() + "/pre fix \\\\$HOME \\\\\"q\\\\\" a\\\\`b\\\\\\\\c/Tyndle/Tyndle\" %u\n"),
      std::string::npos)
      << entry;
  EXPECT_NE(entry.find("\nMimeType=x-scheme-handler/halvek;x-scheme-handler/signinwithapple;\n"), std::string::npos);
  for (const char* type : {"x-scheme-handler/halvek", "x-scheme-handler/signinwithapple"}) {
    r = tyndle::test::run({"xdg-mime", "query", "default", type}, env);
    EXPECT_EQ(r.out, "tyndle.desktop\n") << type << r.err;
  }

  // The entry names Icon=tyndle: the icon goes where the menu looks for it,
  // under XDG_DATA_HOME, else ~/.local/share.
  const std::string png = read_text(prefix + "/Tyndle/packaging/icons/tyndle.png");
  const struct {
    const char* xdg_data_home;
    const char* data_home;  // relative to the home folder
  } homes[] = {{"", ".local/share"}, {"elsewhere/data", "elsewhere/data"}};
  for (const auto& h : homes) {
    SCOPED_TRACE(std::string("XDG_DATA_HOME=") + h.xdg_data_home);
    TempDir other;
    auto other_env = env;
    other_env["HOME"] = other.path();
    other_env["XDG_CONFIG_HOME"] = other / ".config";
    other_env["XDG_DATA_HOME"] = *h.xdg_data_home ? other / h.xdg_data_home : "";
    r = tyndle::test::run({"bash", prefix + "/Tyndle/packaging/linux/install-desktop-entry"}, other_env);
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    const std::string icon = other / (std::string(h.data_home) + "/icons/hicolor/256x256/apps/tyndle.png");
    EXPECT_TRUE(tyndle::test::exists(icon) && read_text(icon) == png) << icon;
    struct stat st {};
    EXPECT_EQ(::stat(icon.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    EXPECT_TRUE(tyndle::test::exists(other / (std::string(h.data_home) + "/applications/tyndle.desktop")));
  }

  // A path that a desktop file cannot name is refused, not half-registered.
  const std::string odd = base / "100%u";
  tyndle::test::make_dirs(odd);
  tyndle::test::write_text(odd + "/Tyndle", "#!/bin/sh\n");
  ::chmod((odd + "/Tyndle").c_str(), 0755);
  r = tyndle::test::run({"bash", prefix + "/Tyndle/packaging/linux/install-desktop-entry", odd + "/Tyndle"}, env);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(read_text(home / ".local/share/applications/tyndle.desktop"), entry);

  // This process is the running instance.
  tyndle::test::make_dirs(home / ".tyndle");
  std::mutex mutex;
  std::vector<std::string> received;
  start_relay(
      [&](const std::string& url) {
        std::lock_guard<std::mutex> lock(mutex);
        received.push_back(url);
      },
      home / ".tyndle/apple_callback.port");
  r = tyndle::test::run({"gio", "open", "halvek://app-open#access_token=tok&state=s%2540t"}, env);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  for (int i = 0; i < 300; ++i) {
    {
      std::lock_guard<std::mutex> lock(mutex);
      if (!received.empty()) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  std::lock_guard<std::mutex> lock(mutex);
  EXPECT_EQ(received, std::vector<std::string>{"halvek://app-open#access_token=tok&state=s@t"});
  const std::string log = read_text(home / ".tyndle/startup.log");
  EXPECT_NE(log.find("start argv=[" + tyndle::quoted_repr(program) + ", 'halvek://app-open#access_token=***"),
            std::string::npos)
      << log;
}

}  // namespace
