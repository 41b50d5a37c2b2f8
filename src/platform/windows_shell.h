// Windows start-up decisions kept as plain functions: the WebView2 runtime
// probe and its log lines, and the fatal error box. The registry read and the
// message box itself are Windows calls and are injected, so the logic runs
// and is tested on every system.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace tyndle {

// Reads a string value; none when the key cannot be opened or lacks it.
using RegistryReader = std::function<std::optional<std::string>(const std::string& hive, const std::string& key,
                                                                const std::string& value)>;

// The "pv" value of the first EdgeUpdate client key that has one that is
// non-empty and not "0.0.0.0".
std::optional<std::string> webview2_runtime_version(const RegistryReader& read);

// What loads the web-view runtime in a Windows build, and the variable that
// selects the runtime folder it uses.
inline constexpr const char* WEBVIEW_LOADER_NAME = "WebView2Loader";
inline constexpr const char* WEBVIEW_RUNTIME_ENV = "WEBVIEW2_BROWSER_EXECUTABLE_FOLDER";

// The three log lines in order: runtime, process architecture, loader.
// load_error: none when the loader loaded, else its error's representation.
std::vector<std::string> windows_runtime_lines(const RegistryReader& read, const std::string& arch_word,
                                               const std::optional<std::string>& runtime_env_value,
                                               const std::optional<std::string>& load_error);

// What the Windows start-up check reads of the system.
struct WindowsRuntimeProbe {
  RegistryReader registry;
  std::string arch_word;                         // the executable's bit width, such as "64bit"
  std::optional<std::string> runtime_env_value;  // WEBVIEW_RUNTIME_ENV, none when unset
  // Loads the web-view loader: none when it loaded, else its error's
  // representation.
  std::function<std::optional<std::string>()> load_loader;
};

// The running system's probe. Off Windows there is no registry (every read
// answers none) and no loader; start-up never asks there.
WindowsRuntimeProbe system_windows_runtime_probe();

struct FatalDialog {
  std::string title;
  std::string text;
  unsigned type;  // message-box flags: error icon, OK only
};
FatalDialog fatal_dialog_for(const std::string& text);

#if defined(_WIN32)
// A string value of the registry; none when the key cannot be opened or
// lacks the value.
std::optional<std::string> read_registry_string(const std::string& hive, const std::string& key,
                                                const std::string& value);
// Loads WEBVIEW_LOADER_NAME; none when it loaded, else the error's representation.
std::optional<std::string> load_webview_loader();

// The modal system message box with no owner window; returns when dismissed.
// Failures to show it are ignored.
void show_message_box(const FatalDialog& dialog);
#endif

}  // namespace tyndle
