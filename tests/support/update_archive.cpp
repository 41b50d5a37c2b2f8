/*
 * Builds ustar archive blocks byte by byte. put_octal fills the NUL-terminated octal fields,
 * tar_header lays out one 512-byte header and computes its checksum last, and tar_member and
 * pax_member wrap data in a header padded to whole blocks. gzip pipes the finished bytes through
 * the external gzip program.
 */
#include "support/update_archive.h"

#include <cstring>
#include <stdexcept>

#include "platform/process.h"

namespace tyndle::test {

namespace {

// Writes value as width − 1 zero-padded octal digits and a NUL; e.g. mode 0644 in an 8-byte field
// becomes "0000644\0".
void put_octal(std::string& h, std::size_t at, std::size_t width, std::uint64_t value) {
  std::string digits;
  do {
    digits.insert(digits.begin(), static_cast<char>('0' + (value & 7)));
    value >>= 3;
  } while (value != 0);
  // Throws rather than truncating, so a header never holds a silently cut value.
  if (digits.size() > width - 1) throw std::runtime_error("value too large for an octal field");
  digits.insert(digits.begin(), width - 1 - digits.size(), '0');
  h.replace(at, width - 1, digits);
  h[at + width - 1] = '\0';
}

}  // namespace

std::string tar_header(const TarFields& f) {
  if (f.name.size() > 100 || f.link.size() > 100) throw std::runtime_error("tar_header: name longer than 100 bytes");
  std::string h(512, '\0');
  h.replace(0, f.name.size(), f.name);
  put_octal(h, 100, 8, f.mode);
  put_octal(h, 108, 8, f.uid);
  put_octal(h, 116, 8, f.gid);
  if (f.base256) {
    std::uint64_t size = f.size;
    h[124] = static_cast<char>(0x80);
    // The high bit of the first byte marks the base-256 form; the other 11 bytes hold the size
    // big-endian, with the last byte least significant.
    for (int i = 11; i >= 1; --i, size >>= 8) h[124 + i] = static_cast<char>(size & 0xff);
  } else {
    put_octal(h, 124, 12, f.size);
  }
  // A fixed modification time keeps the headers identical from run to run.
  put_octal(h, 136, 12, 1700000000);
  h[156] = f.type;
  h.replace(157, f.link.size(), f.link);
  h.replace(257, 6, std::string("ustar\0", 6));
  h.replace(263, 2, "00");
  put_octal(h, 329, 8, f.major);
  put_octal(h, 337, 8, f.minor);
  // The checksum is summed with its own field as eight spaces, then written as six octal digits, a
  // NUL and a space.
  h.replace(148, 8, "        ");
  unsigned sum = 0;
  for (const char c : h) sum += static_cast<unsigned char>(c);
  put_octal(h, 148, 7, sum);
  h[155] = ' ';
  return h;
}

std::string tar_header(const std::string& name, char type, std::uint64_t size, bool base256) {
  return tar_header(TarFields{name, type, size, base256, "", type == '5' ? 0755u : 0644u});
}

std::string tar_member(const std::string& name, char type, const std::string& data) {
  std::string m = tar_header(name, type, data.size()) + data;
  // Pads to the next multiple of 512, and adds nothing when data already fills whole blocks; e.g.
  // 700 bytes gain 324.
  m.append((512 - data.size() % 512) % 512, '\0');
  return m;
}

std::string pax_member(const std::string& records_joined_by_newlines, char type) {
  std::string data;
  std::size_t at = 0;
  while (at <= records_joined_by_newlines.size()) {
    std::size_t end = records_joined_by_newlines.find('\n', at);
    if (end == std::string::npos) end = records_joined_by_newlines.size();
    const std::string record = records_joined_by_newlines.substr(at, end - at);
    // The length counts itself: find the number of digits that fits.
    std::size_t length = record.size() + 2;
    while (std::to_string(length).size() + record.size() + 2 != length) ++length;
    data += std::to_string(length) + " " + record + "\n";
    at = end + 1;
  }
  return tar_member("PaxHeaders/x", type, data);
}

std::string tar_end() { return std::string(1024, '\0'); }

std::string gzip(const std::string& bytes) {
  RunOptions options;
  options.stdin_data = bytes;
  // -1 picks the fastest compression; the bytes go in on stdin and the compressed result comes
  // back on stdout.
  const RunResult r = run_process({"gzip", "-1", "-c"}, options);
  if (r.exit_code != 0) throw std::runtime_error("gzip failed: " + r.err);
  return r.out;
}

}  // namespace tyndle::test
