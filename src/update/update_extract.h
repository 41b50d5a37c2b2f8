// Extracting a Linux update artifact (a gzip-compressed tar archive) into a
// folder of its own, within limits on what it may create there. The stream
// runs gzip -dc | (this process) | tar -xf -: this process reads every block
// on its way and stops the extraction at the header of the first member past
// a limit (TarTally), before tar sees it, so that an archive that would
// expand to hundreds of thousands of files or fill the disk is refused while
// little of it is written. tar keeps its own refusals of hostile names.
//
// What gzip and tar print goes to the log (redacted by the log writer,
// outside text shown escaped, the first 4 KiB), so that a user learns why
// an extraction failed.
//
// Thread-safety: no shared state; any thread may extract.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace tyndle {

// An update expands to an installation of a few hundred MB in a few hundred
// files; these are far above that and far below what hurts a machine.
inline constexpr std::uint64_t kMaxArchiveEntries = 100000;
inline constexpr std::uint64_t kMaxExpandedBytes = 2147483648;  // 2 GiB
// Left free on the file system of the installation whatever the archive holds.
inline constexpr std::uint64_t kFreeSpaceMargin = 64 * 1048576;

struct ExtractLimits {
  std::uint64_t entries = kMaxArchiveEntries;
  std::uint64_t bytes = kMaxExpandedBytes;
  std::uint64_t free_margin = kFreeSpaceMargin;
};

// Extracts `artifact` into the existing `folder`. Refusals throw UpdateError
// with the artifact's name: "<name> holds more than <n> entries", "<name>
// expands to more than <n> bytes", "<name> needs more space than the file
// system has free (<n> bytes, keeping <m> free)", "<name> is not an archive
// this updater can read (<why>)". A failing gzip or tar throws CommandError
// naming the command and its status, a pipe or child that cannot be made
// OsError. Whatever was extracted stays in `folder`; the caller removes it.
void extract_archive(const std::string& artifact, const std::string& folder, const ExtractLimits& limits,
                     const std::function<void(const std::string& line)>& log);

}  // namespace tyndle
