// The tar stream of a gzip-compressed update artifact, inflated in this
// process (zlib) block by block as the extraction asks for it, and read a
// second time by a TarTally on its way, so that the extraction can check
// every member against that reading and what the tally refuses never
// reaches the extraction.
//
// Thread-safety: one object per extraction, used by one thread.
#pragma once

#include <zlib.h>

#include <string>
#include <string_view>
#include <vector>

#include "update/tar_tally.h"
#include "util/unique_fd.h"

namespace tyndle {

class TarStream {
 public:
  // Opens `artifact`; throws OsError when it cannot be opened.
  explicit TarStream(const std::string& artifact);
  ~TarStream();
  TarStream(const TarStream&) = delete;
  TarStream& operator=(const TarStream&) = delete;

  // The stream's next bytes, valid until the next call; empty at its end.
  // Only as much of the file is read as the bytes asked for need: what lies
  // after the archive's end is never read. Throws UpdateError "is not an
  // archive this updater can read (<why>)" for data that is not gzip (also
  // after a gzip member that ended), a compressed stream that ends early,
  // and a stream the tally refuses; OsError when the file cannot be read.
  std::string_view next();

  TarTally& tally() { return tally_; }

 private:
  // Inflates into out_ from in_, reading the file as needed; the bytes made.
  std::size_t inflate_some();

  UniqueFd file_;
  z_stream z_{};
  std::vector<unsigned char> in_, out_;
  bool file_ended_ = false;
  bool between_members_ = false;  // a gzip member has ended and no other has begun
  bool finished_ = false;         // the file has ended between two members
  TarTally tally_;
};

}  // namespace tyndle
