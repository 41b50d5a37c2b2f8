// Update archives built block by block for the tests of the extraction and
// its limits: tar headers written here (so that a test can make a member of
// any kind, size field or count), compressed with the gzip program.
#pragma once

#include <cstdint>
#include <string>

namespace tyndle::test {

// The fields of a header that the tests set.
struct TarFields {
  std::string name;  // at most 100 bytes
  char type = '0';
  std::uint64_t size = 0;
  bool base256 = false;  // the size in GNU's base-256 form instead of octal
  std::string link;      // the link target, at most 100 bytes
  unsigned mode = 0644;
  unsigned uid = 0, gid = 0;
  unsigned major = 0, minor = 0;  // of a device
};

// One 512-byte ustar header with a valid checksum.
std::string tar_header(const TarFields& fields);

// The same, for `name`, `type` and `size` (folders get mode 0755).
std::string tar_header(const std::string& name, char type, std::uint64_t size, bool base256 = false);

// A member: its header, then `data` padded to whole blocks.
std::string tar_member(const std::string& name, char type, const std::string& data = "");

// A pax extended header (`type` 'x', or 'g' for a global one) holding the
// given records ("size=5" ...), each written as "<length> <record>\n".
std::string pax_member(const std::string& records_joined_by_newlines, char type = 'x');

// The archive's end: two blocks of zeros.
std::string tar_end();

// `bytes` compressed by `gzip -1 -c`; throws std::runtime_error when gzip fails.
std::string gzip(const std::string& bytes);

}  // namespace tyndle::test
