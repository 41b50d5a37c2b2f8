// Extracting a Linux update artifact (a gzip-compressed tar archive) into a
// folder of its own, within limits on what it may create there. One reader
// frames the archive and writes what it frames: libarchive reads the tar
// stream in this process, and each member it hands over is counted against
// the limits, checked and then made (update_extract_disk), so that what is
// counted is what is written. A second reading of the headers on the way
// (TarTally) must frame every member alike, at the same offsets with the
// same size; an archive read otherwise, or that other tars would read
// otherwise (a global pax header that sets a size, a name or a link target),
// is refused.
//
// What an archive may create: folders, regular files, symbolic links that
// stay inside their top folder and hard links to files extracted before
// them; their modes are set (0755 for folders and for files with an execute
// bit, 0644 for other files) and their owner is the user this process runs
// as, root included. Anything else refuses the whole artifact, naming the
// member.
//
// Thread-safety: no shared state; any thread may extract.
#pragma once

#include <cstdint>
#include <string>

namespace tyndle {

// An update expands to an installation of a few hundred MB in a few hundred
// files; these are far above that and far below what hurts a machine.
inline constexpr std::uint64_t kMaxArchiveEntries = 100000;
inline constexpr std::uint64_t kMaxExpandedBytes = 2147483648;  // 2 GiB
// Left free on the file system of the installation whatever the archive holds.
inline constexpr std::uint64_t kFreeSpaceMargin = 64 * 1048576;
// What each entry costs at least, and what each file's size is rounded up
// to: a block of the file system.
inline constexpr std::uint64_t kEntryBlock = 4096;

struct ExtractLimits {
  std::uint64_t entries = kMaxArchiveEntries;  // every entry made: folders and links too
  std::uint64_t bytes = kMaxExpandedBytes;     // in whole blocks of kEntryBlock, one at least per entry
  std::uint64_t free_margin = kFreeSpaceMargin;
};

// Extracts `artifact` into the existing, empty `folder`. Refusals throw
// UpdateError that begins with the artifact's name: "<name> holds more than
// <n> entries", "<name> expands to more than <n> bytes", "<name> needs more
// space than the file system has free (<n> bytes, keeping <m> free)",
// "<name> is not an archive this updater can read (<why>)", and "<name>
// holds '<member>', <why>" for a member that may not be extracted (a device
// node, a FIFO, a name or a link that leads out, ...). Each limit is checked
// before the entry that would pass it is made. A file system error throws
// OsError. Whatever was extracted stays in `folder`; the caller removes it.
void extract_archive(const std::string& artifact, const std::string& folder, const ExtractLimits& limits);

}  // namespace tyndle
