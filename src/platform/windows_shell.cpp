/*
 * Builds the Windows start-up diagnostics from injected system readers. webview2_runtime_version
 * tries three registry locations for the runtime's version. windows_runtime_lines turns that
 * version, the architecture word, the runtime-folder variable and the loader's outcome into three
 * log lines. system_windows_runtime_probe gathers those inputs from the running process. Off
 * Windows its readers answer nothing and report the loader as missing, so the same line builder
 * runs on every system.
 */
#include "platform/windows_shell.h"

#include <cstdlib>

namespace tyndle {

std::optional<std::string> webview2_runtime_version(const RegistryReader& read) {
  static const char* const CLIENT = "\\Microsoft\\EdgeUpdate\\Clients\\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}";
  const std::pair<const char*, std::string> keys[] = {
      {"HKEY_LOCAL_MACHINE", std::string("SOFTWARE\\WOW6432Node") + CLIENT},
      {"HKEY_LOCAL_MACHINE", std::string("SOFTWARE") + CLIENT},
      {"HKEY_CURRENT_USER", std::string("SOFTWARE") + CLIENT},
  };
  for (const auto& [hive, key] : keys) {
    auto pv = read(hive, key, "pv");
    if (pv && !pv->empty() && *pv != "0.0.0.0") return pv;
  }
  return std::nullopt;
}

std::vector<std::string> windows_runtime_lines(const RegistryReader& read, const std::string& arch_word,
                                               const std::optional<std::string>& runtime_env_value,
                                               const std::optional<std::string>& load_error) {
  std::vector<std::string> lines;
  const auto version = webview2_runtime_version(read);
  lines.push_back("WebView2 runtime: " + (version ? "v" + *version : std::string("NOT FOUND")));
  lines.push_back("process arch: " + arch_word + " (64-bit), " + WEBVIEW_RUNTIME_ENV + "=" +
                  runtime_env_value.value_or("<unset>"));
  if (load_error)
    lines.push_back(std::string(WEBVIEW_LOADER_NAME) + "/.NET: FAILED \xE2\x80\x94 " + *load_error);
  else
    lines.push_back(std::string(WEBVIEW_LOADER_NAME) + "/.NET: import OK");
  return lines;
}

WindowsRuntimeProbe system_windows_runtime_probe() {
  WindowsRuntimeProbe probe;
  // The pointer width gives the word: 8 bytes times 8 gives "64bit", 4 bytes gives "32bit".
  probe.arch_word = std::to_string(sizeof(void*) * 8) + "bit";
  if (const char* v = std::getenv(WEBVIEW_RUNTIME_ENV)) probe.runtime_env_value = v;
#if defined(_WIN32)
  probe.registry = read_registry_string;
  probe.load_loader = load_webview_loader;
#else
  // Every registry read answers none here, so the runtime line reads "NOT FOUND".
  probe.registry = [](const std::string&, const std::string&, const std::string&) -> std::optional<std::string> {
    return std::nullopt;
  };
  probe.load_loader = []() -> std::optional<std::string> {
    return std::string("OSError('") + WEBVIEW_LOADER_NAME + " exists only on Windows')";
  };
#endif
  return probe;
}

FatalDialog fatal_dialog_for(const std::string& text) {
  return {"Halvek Desktop \xE2\x80\x94 startup error", text, 16};
}

}  // namespace tyndle
