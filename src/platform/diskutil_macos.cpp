#include "platform/diskutil_macos.h"

#include <string_view>

#include "platform/process.h"

namespace tyndle {

namespace {

bool valid_utf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    size_t len = 0;
    std::uint32_t cp = 0;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      len = 2;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4;
      cp = c & 0x07;
    } else {
      return false;
    }
    if (i + len > s.size()) return false;
    for (size_t k = 1; k < len; ++k) {
      const auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    const std::uint32_t min[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < min[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += len;
  }
  return true;
}

}  // namespace

bool diskutil_output_says_external(const std::string& output) {
  std::string_view rest(output);
  while (!rest.empty()) {
    const size_t nl = rest.find('\n');
    const std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (line.find("Device Location") != std::string_view::npos) return line.find("External") != std::string_view::npos;
    const size_t at = line.find("Removable Media");
    if (at != std::string_view::npos) {
      const std::string_view after = line.substr(at + std::string_view("Removable Media").size());
      return after.find("Removable") != std::string_view::npos || after.find("Yes") != std::string_view::npos;
    }
  }
  return false;
}

bool is_external_mac(const std::string& device, std::chrono::milliseconds timeout) {
  try {
    RunOptions opts;
    opts.timeout = timeout;
    const RunResult r = run_process({"diskutil", "info", device}, opts);
    if (!r.started || r.timed_out || r.exit_code != 0) return false;
    if (!valid_utf8(r.out)) return false;
    return diskutil_output_says_external(r.out);
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace tyndle
