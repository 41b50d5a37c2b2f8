// Clip extraction on arbitrary file bytes: through a real descriptor (memfd,
// read with pread) and through an in-memory reader, which must agree; every
// decoded list must also go through the CSV and trip-point code.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "core/storage/sei.h"

using namespace tyndle::core::storage;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const int fd = ::memfd_create("clip", MFD_CLOEXEC);
  if (fd < 0) std::abort();
  if (::ftruncate(fd, 0) != 0) std::abort();
  if (size > 0 && ::pwrite(fd, data, size, 0) != static_cast<ssize_t>(size)) std::abort();
  const auto from_fd = extract_sei_messages_fd(fd);

  ClipSource source;
  source.size = size;
  source.read_at = [&](std::uint64_t offset, char* buffer, std::size_t length) -> std::int64_t {
    if (offset > size) std::abort();  // the reader is never asked past the end
    const std::size_t n = std::min<std::uint64_t>(length, size - offset);
    std::memcpy(buffer, data + offset, n);
    return static_cast<std::int64_t>(n);
  };
  const auto from_memory = extract_sei_messages(source);
  if (from_fd.size() != from_memory.size()) std::abort();

  if (!from_fd.empty()) {
    const std::string csv = detail::sei_csv_text(from_fd);
    if (csv.size() < 2 || csv.compare(csv.size() - 2, 2, "\r\n") != 0) std::abort();
    (void)speed_samples_kmh(from_fd);
    (void)sample_trip_points({{1718000000, from_fd}});
  }
  // The unit-level helpers on the raw bytes as one unit.
  const std::string_view unit(reinterpret_cast<const char*>(data), size);
  (void)detail::extract_proto_payload(unit);
  return 0;
}
