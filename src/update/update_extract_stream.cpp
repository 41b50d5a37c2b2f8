/*
 * Inflates a gzip artifact into tar bytes as the caller asks for them, and feeds every chunk to
 * the tally before returning it. The constructor opens the file and sets zlib up for gzip headers;
 * next() calls inflate_some(), which reads more of the file only when zlib's input is used up, and
 * inflates gzip members that follow one another as one stream.
 */
#include "update/update_extract_stream.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "util/errors.h"

namespace tyndle {

namespace {

constexpr std::size_t kInputChunk = 65536;
constexpr std::size_t kOutputChunk = 131072;
// Inflate reads a gzip header, not a zlib one.
constexpr int kGzipWindowBits = 16 + MAX_WBITS;

UpdateError unreadable(const std::string& why) {
  return UpdateError("is not an archive this updater can read (" + why + ")");
}

}  // namespace

TarStream::TarStream(const std::string& artifact)
    : file_(::open(artifact.c_str(), O_RDONLY | O_CLOEXEC)), in_(kInputChunk), out_(kOutputChunk) {
  if (!file_) throw OsError(errno, "cannot open the update file", artifact);
  if (::inflateInit2(&z_, kGzipWindowBits) != Z_OK) throw std::bad_alloc();
}

TarStream::~TarStream() { ::inflateEnd(&z_); }

std::size_t TarStream::inflate_some() {
  z_.next_out = out_.data();
  z_.avail_out = static_cast<uInt>(out_.size());
  // Loops until at least one byte is made or the file has ended, so next() returns empty only at
  // the stream's end.
  while (z_.avail_out == out_.size() && !finished_) {
    if (z_.avail_in == 0 && !file_ended_) {
      ssize_t n;
      do n = ::read(file_.get(), in_.data(), in_.size());
      while (n < 0 && errno == EINTR);
      if (n < 0) throw OsError(errno, "cannot read the update file");
      file_ended_ = n == 0;
      z_.next_in = in_.data();
      z_.avail_in = static_cast<uInt>(n);
    }
    if (z_.avail_in == 0 && file_ended_) {
      // A file that breaks off inside a gzip member is refused.
      if (!between_members_) throw unreadable("its compressed data ends early");
      finished_ = true;
      break;
    }
    const int r = ::inflate(&z_, Z_NO_FLUSH);
    if (r == Z_STREAM_END) {
      // gzip -d reads members one after the other as one stream.
      if (::inflateReset(&z_) != Z_OK) throw unreadable("its compressed data cannot be read");
      // Stays true only if the file ends before another member's bytes arrive; a file that ends
      // inside a member is refused above.
      between_members_ = true;
    } else if (r != Z_OK) {
      throw unreadable(std::string("not gzip data: ") + (z_.msg != nullptr ? z_.msg : "cannot be inflated"));
    } else {
      between_members_ = false;
    }
  }
  return out_.size() - z_.avail_out;
}

std::string_view TarStream::next() {
  const std::string_view bytes(reinterpret_cast<const char*>(out_.data()), inflate_some());
  if (tally_.feed(bytes) == TarStop::Unreadable) throw unreadable(tally_.unreadable_reason());
  return bytes;
}

}  // namespace tyndle
