// macOS: whether a device is an external drive, by `diskutil info`.
//
// The decision on the command's output is a plain function so that it runs
// and is tested on every system; the runner starts the real command (the one
// found on PATH, no shell) with a time limit and kills and reaps it when late.
//
// Thread-safety: no state; safe from any thread.
#pragma once

#include <chrono>
#include <string>

namespace tyndle {

inline constexpr std::chrono::seconds DISKUTIL_TIMEOUT{5};

// The first line naming "Device Location" or "Removable Media" decides:
// "Device Location" (tested first) is external when the line says "External";
// "Removable Media" when the text after those words says "Removable" or
// "Yes". Neither label: not external.
bool diskutil_output_says_external(const std::string& output);

// Runs `diskutil info <device>` and decides on its output. Every failure (the
// command cannot start, exits non-zero, runs past `timeout`, prints text that
// is not valid UTF-8) means not external; never throws.
bool is_external_mac(const std::string& device, std::chrono::milliseconds timeout = DISKUTIL_TIMEOUT);

}  // namespace tyndle
