// A second reading of a tar stream's headers, made as the bytes pass on their
// way to the reader that extracts them (update_extract, through libarchive):
// each member that reader hands over must be the next one framed here, its
// data at the same offset, of the same size and kind, or the archive is
// refused. What
// this reading refuses never reaches that reader.
//
// Read as GNU tar reads them: POSIX ustar, GNU and old v7 headers (sizes in
// octal or base-256, the checksum checked), pax extended headers (their
// "size" record replaces the next member's size) and GNU long names and link
// targets. The first block of zeros ends the archive; what follows it is not
// read. A stream that cannot be framed that way, or that other readers would
// frame or name otherwise, stops as unreadable:
// - a header whose checksum does not match, or a size that cannot be read or
//   that passes 2^64 when rounded up to whole 512-byte blocks;
// - pax or long-name data over 1 MiB, or over 16 MiB and 4 KiB a member
//   framed for all of them together (they create nothing, so only this
//   bounds a stream of them);
// - a pax record that cannot be read, or that makes a member sparse;
// - a global pax header ('g') that sets "size", "path" or "linkpath" (GNU
//   tar applies those to every member after it, libarchive ignores them);
// - a link, folder, device or FIFO that claims data, and member kinds that
//   an update never holds and that frame the stream differently (GNU sparse
//   files, multi-volume parts, ...).
//
// Thread-safety: one object per stream, used by one thread.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>

namespace tyndle {

// One member as this reading frames it.
struct TarMember {
  std::uint64_t data_at = 0;  // where its data starts in the tar stream, right after its own header
  std::uint64_t size = 0;     // its data bytes
  char type = '0';            // the type of its own header
  bool operator==(const TarMember&) const = default;
};

enum class TarStop {
  None,        // framed so far
  End,         // the archive's end (a block of zeros) was read
  Unreadable,  // not a stream this reading frames; unreadable_reason() says why
};

class TarTally {
 public:
  // Takes the stream's next bytes. Once it answers anything but None it
  // keeps that answer and reads nothing more.
  TarStop feed(std::string_view bytes);

  // The oldest member framed and not yet taken, in stream order; none when
  // every member framed so far was taken.
  std::optional<TarMember> take();

  const std::string& unreadable_reason() const { return reason_; }

 private:
  enum class Meta { None, Pax, Global, Skip };

  TarStop header();
  TarStop member(char type, std::uint64_t size);
  TarStop meta_done();
  TarStop unreadable(std::string why);

  TarStop stop_ = TarStop::None;
  std::string reason_;
  std::uint64_t offset_ = 0;               // bytes of the stream read so far
  std::string block_;                      // the header read so far (up to 512 bytes)
  std::uint64_t to_skip_ = 0;              // data bytes of the current member or extended header still to pass
  std::uint64_t padding_ = 0;              // then up to the next 512-byte boundary
  Meta meta_ = Meta::None;                 // what the data being passed is
  std::string meta_data_;                  // a pax header's records, collected
  std::optional<std::uint64_t> pax_size_;  // the next member's size, from a pax record
  std::uint64_t meta_total_ = 0;           // extended headers so far, with their header blocks
  std::uint64_t framed_total_ = 0;         // members framed so far
  std::deque<TarMember> framed_;
};

}  // namespace tyndle
