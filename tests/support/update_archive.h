// Update archives built block by block for the tests of the extraction and
// its limits: tar headers written here (so that a test can make a member of
// any kind, size field or count), compressed with the gzip program.
#pragma once

#include <cstdint>
#include <string>

namespace tyndle::test {

// One 512-byte header with a valid checksum. `size` goes into the size
// field in octal, or in GNU's base-256 form with `base256`.
std::string tar_header(const std::string& name, char type, std::uint64_t size, bool base256 = false);

// A member: its header, then `data` padded to whole blocks.
std::string tar_member(const std::string& name, char type, const std::string& data = "");

// A pax extended header ('x') holding the given records ("size=5" ...),
// each written as "<length> <record>\n".
std::string pax_member(const std::string& records_joined_by_newlines);

// The archive's end: two blocks of zeros.
std::string tar_end();

// `bytes` compressed by `gzip -1 -c`; throws std::runtime_error when gzip fails.
std::string gzip(const std::string& bytes);

}  // namespace tyndle::test
