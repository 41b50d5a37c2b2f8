// The operating system a decision is made for. Decision logic of other
// systems takes it as a parameter so that it runs and is tested here.
#pragma once

namespace tyndle {

enum class PlatformKind { Linux, MacOS, Windows };

constexpr PlatformKind current_platform() {
#if defined(__APPLE__)
  return PlatformKind::MacOS;
#elif defined(_WIN32)
  return PlatformKind::Windows;
#else
  return PlatformKind::Linux;
#endif
}

}  // namespace tyndle
