// What a tar stream would put on disk, counted from its headers while the
// bytes pass on their way to tar, so that an archive that expands past a
// limit is stopped at the header of the first member past it: tar never
// sees that member.
//
// Read as tar reads them: POSIX ustar, GNU and old v7 headers (sizes in
// octal or base-256, the checksum checked), pax extended headers (their
// "size" record replaces the next member's size) and GNU long names and link
// targets. A stream that cannot be framed that way stops as unreadable: a
// header whose checksum does not match, a size that cannot be read, pax or
// long-name data over 1 MiB (16 MiB for all of them together), a link,
// folder or device that claims data, and
// member kinds that an update never holds and that frame the stream
// differently (GNU sparse files, multi-volume parts, ...). A block of zeros
// (the archive's end and its padding) counts as nothing.
//
// Thread-safety: one object per stream, used by one thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tyndle {

struct TarLimits {
  std::uint64_t entries = 0;  // members that create something (files, folders, links, devices)
  std::uint64_t bytes = 0;    // their data, each member's rounded up to 4 KiB (a file system block)
};

enum class TarStop {
  None,        // within the limits so far
  Entries,     // one member more than limits.entries
  Bytes,       // a member's data would pass limits.bytes
  Unreadable,  // not a tar stream this tally can frame; unreadable_reason() says why
};

class TarTally {
 public:
  explicit TarTally(TarLimits limits) : limits_(limits) {}

  // Takes the stream's next bytes. Once it answers anything but None it
  // keeps that answer and reads nothing more.
  TarStop feed(std::string_view bytes);

  std::uint64_t entries() const { return entries_; }
  std::uint64_t bytes() const { return bytes_; }
  const std::string& unreadable_reason() const { return reason_; }

 private:
  enum class Meta { None, Pax, Skip };

  TarStop header();
  TarStop entry(char type, std::uint64_t size);
  TarStop meta_done();
  TarStop unreadable(std::string why);

  TarLimits limits_;
  TarStop stop_ = TarStop::None;
  std::string reason_;
  std::string block_;          // the header read so far (up to 512 bytes)
  std::uint64_t to_skip_ = 0;  // data bytes of the current member still to pass
  std::uint64_t padding_ = 0;  // then up to the next 512-byte boundary
  Meta meta_ = Meta::None;     // what the data being passed is
  std::string meta_data_;      // a pax header's records, collected
  bool pax_size_ = false;      // the next member's size comes from a pax record
  std::uint64_t pax_size_value_ = 0;
  std::uint64_t meta_total_ = 0;  // extended headers so far, with their header blocks
  std::uint64_t entries_ = 0;
  std::uint64_t bytes_ = 0;
};

}  // namespace tyndle
