/*
 * Tests for the Windows start-up probes: finding the WebView2 runtime version from injected
 * registry readers, formatting the three runtime log lines, building the fatal-error dialog, and
 * running the start-up check only when the platform kind is Windows. The registry is replaced by
 * lambdas over maps, and the loader by a callback, so no real registry or DLL is touched.
 */
#include <gtest/gtest.h>

#include <map>

#include "platform/windows_shell.h"
#include "startup.h"

using namespace tyndle;

namespace {

const std::string kClient = "\\Microsoft\\EdgeUpdate\\Clients\\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}";

// Builds a fake registry reader that looks up "hive|key|value" in the given map and returns
// nullopt when it is absent; the map is captured by value, so the reader stays usable after the
// argument is gone.
RegistryReader registry(std::map<std::string, std::string> values) {
  return [values](const std::string& hive, const std::string& key,
                  const std::string& value) -> std::optional<std::string> {
    auto it = values.find(hive + "|" + key + "|" + value);
    if (it == values.end()) return std::nullopt;
    return it->second;
  };
}

TEST(WebView2Probe, FirstUsableKeyWins) {
  const std::string wow = "HKEY_LOCAL_MACHINE|SOFTWARE\\WOW6432Node" + kClient + "|pv";
  const std::string machine = "HKEY_LOCAL_MACHINE|SOFTWARE" + kClient + "|pv";
  const std::string user = "HKEY_CURRENT_USER|SOFTWARE" + kClient + "|pv";
  struct {
    std::map<std::string, std::string> values;
    std::optional<std::string> expected;
  } cases[] = {
      {{}, std::nullopt},
      {{{wow, "120.0.1"}, {machine, "119.0"}}, "120.0.1"},
      {{{wow, "0.0.0.0"}, {machine, "119.0"}}, "119.0"},
      {{{wow, ""}, {machine, "0.0.0.0"}, {user, "118.2"}}, "118.2"},
      {{{wow, "0.0.0.0"}}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(webview2_runtime_version(registry(c.values)), c.expected);
}

TEST(WebView2Probe, LogLines) {
  const auto found = registry({{"HKEY_CURRENT_USER|SOFTWARE" + kClient + "|pv", "131.0.2903.70"}});
  // With no env value and no loader error, the folder prints as <unset> and the import as OK.
  EXPECT_EQ(windows_runtime_lines(found, "64bit", std::nullopt, std::nullopt),
            (std::vector<std::string>{"WebView2 runtime: v131.0.2903.70",
                                      "process arch: 64bit (64-bit), WEBVIEW2_BROWSER_EXECUTABLE_FOLDER=<unset>",
                                      "WebView2Loader/.NET: import OK"}));
  // A missing runtime, a set folder and a loader error each change their own line.
  const auto lines = windows_runtime_lines(registry({}), "64bit", "C:\\wv2", "OSError('missing dll')");
  EXPECT_EQ(lines[0], "WebView2 runtime: NOT FOUND");
  EXPECT_EQ(lines[1], "process arch: 64bit (64-bit), WEBVIEW2_BROWSER_EXECUTABLE_FOLDER=C:\\wv2");
  EXPECT_EQ(lines[2], "WebView2Loader/.NET: FAILED \xE2\x80\x94 OSError('missing dll')");
}

TEST(FatalDialog, TitleAndType) {
  const auto d = fatal_dialog_for("boom");
  EXPECT_EQ(d.title, "Halvek Desktop \xE2\x80\x94 startup error");
  EXPECT_EQ(d.text, "boom");
  EXPECT_EQ(d.type, 16u);
}

// The start-up check is chosen by the platform kind at run time: on Windows
// it reads the injected registry and loader and logs the three lines in
// order; elsewhere it touches neither.
TEST(WindowsRuntimeCheck, RunsOnlyOnWindowsWithTheInjectedProbe) {
  for (auto kind : {tyndle::PlatformKind::Windows, tyndle::PlatformKind::Linux, tyndle::PlatformKind::MacOS}) {
    int reads = 0, loads = 0;
    WindowsRuntimeProbe probe;
    // Counts each registry read so the non-Windows runs can prove the reader was never called.
    probe.registry = [&](const std::string& hive, const std::string& key, const std::string& value) {
      ++reads;
      return registry({{"HKEY_CURRENT_USER|SOFTWARE" + kClient + "|pv", "120.0.1\n2026-01-01T00:00:00  x"}})(hive, key,
                                                                                                             value);
    };
    probe.arch_word = "64bit";
    probe.runtime_env_value = std::nullopt;
    probe.load_loader = [&]() -> std::optional<std::string> {
      ++loads;
      return "OSError('missing')";
    };
    std::vector<std::string> lines;
    tyndle::check_windows_runtime(kind, probe, [&](std::string_view line) { lines.emplace_back(line); });
    if (kind != tyndle::PlatformKind::Windows) {
      EXPECT_TRUE(lines.empty());
      EXPECT_EQ(reads + loads, 0);
      continue;
    }
    // The newline in the registry value is logged as the literal text \x0a, keeping the runtime
    // report on one line.
    const std::vector<std::string> expected = {
        "WebView2 runtime: v120.0.1\\x0a2026-01-01T00:00:00  x",
        "process arch: 64bit (64-bit), WEBVIEW2_BROWSER_EXECUTABLE_FOLDER=<unset>",
        "WebView2Loader/.NET: FAILED \xE2\x80\x94 OSError('missing')",
    };
    EXPECT_EQ(lines, expected);
    // On Windows, the loader is tried exactly once.
    EXPECT_EQ(loads, 1);
  }
}

}  // namespace
