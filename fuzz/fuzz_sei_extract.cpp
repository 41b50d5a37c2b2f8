// Clip extraction on arbitrary file bytes. Every way of reading a clip must
// give the very same messages: through a real descriptor (memfd, read with
// pread), through an in-memory reader, and in the one pass that preparation
// uses, with blocks of any size, which must also hand on the whole file, in
// order, so that the SHA-256 taken over its blocks is the file's. A reader
// that fails from some offset on must make the one pass drop the messages
// exactly where the plain walk drops them. Every decoded list must also go
// through the CSV and trip-point code.
#include <openssl/evp.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "metadata/sei.h"
#include "util/sha256_hex.h"

using namespace tyndle;

namespace {

// Stops at a broken property and names it in the fuzzer's log.
[[noreturn]] void broken(const char* property, int line) {
  std::fprintf(stderr, "fuzz_sei_extract.cpp:%d: broken: %s\n", line, property);
  std::abort();
}
#define REQUIRE(property) ((property) ? (void)0 : broken(#property, __LINE__))

// Message by message, byte for byte (a NaN field included).
bool same(const std::vector<SeiMetadata>& a, const std::vector<SeiMetadata>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (a[i].SerializeAsString() != b[i].SerializeAsString()) return false;
  return true;
}

// A reader of `bytes` whose reads fail once they reach byte `fail_from`.
// The walk never asks past the end; the one pass asks at the end itself,
// to find that the file has not grown.
ClipSource reader(std::string_view bytes, std::uint64_t fail_from) {
  ClipSource source;
  source.size = bytes.size();
  source.read_at = [bytes, fail_from](std::uint64_t offset, char* buffer, std::size_t length) -> std::int64_t {
    REQUIRE(offset <= bytes.size());
    const std::size_t n = std::min<std::uint64_t>(length, bytes.size() - offset);
    if (n > 0 && offset + n > fail_from) return -1;
    std::memcpy(buffer, bytes.data() + offset, n);
    return static_cast<std::int64_t>(n);
  };
  return source;
}

// SHA-256 over the blocks as they are handed on, the way preparation takes it.
class BlockHash {
 public:
  BlockHash() : ctx_(EVP_MD_CTX_new()) { REQUIRE(ctx_ && EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr) == 1); }
  void update(const char* data, std::size_t length) { REQUIRE(EVP_DigestUpdate(ctx_.get(), data, length) == 1); }
  std::string hex() {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    REQUIRE(EVP_DigestFinal_ex(ctx_.get(), md, &length) == 1);
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (unsigned int i = 0; i < length; ++i) {
      out.push_back(digits[md[i] >> 4]);
      out.push_back(digits[md[i] & 15]);
    }
    return out;
  }

 private:
  struct Free {
    void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
  };
  std::unique_ptr<EVP_MD_CTX, Free> ctx_;
};

// The one pass over `source` (the bytes `bytes`, failing from `fail_from`)
// with blocks of `block` bytes against the plain walk's `walked`.
void check_one_pass(std::string_view bytes, std::uint64_t fail_from, std::size_t block,
                    const std::vector<SeiMetadata>& walked) {
  const ClipSource source = reader(bytes, fail_from);
  std::vector<char> buffer(block);
  std::string handed_on;
  BlockHash hash;
  const ClipPass pass =
      extract_sei_messages_in_one_pass(source, std::span<char>(buffer), [&](const char* data, std::size_t length) {
        handed_on.append(data, length);
        hash.update(data, length);
      });
  REQUIRE(same(pass.messages, walked));
  // The blocks are the file from its start, in order, whatever happened.
  REQUIRE(handed_on.size() <= bytes.size() && bytes.compare(0, handed_on.size(), handed_on) == 0);
  const bool fails = fail_from < bytes.size();
  // A clip with messages is read to its end unless a read failed on the way.
  REQUIRE(pass.complete == (!pass.messages.empty() && !fails));
  if (pass.complete) {
    REQUIRE(handed_on.size() == bytes.size());
    REQUIRE(hash.hex() == sha256_hex(bytes));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  static const int fd = ::memfd_create("clip", MFD_CLOEXEC);
  REQUIRE(fd >= 0);
  REQUIRE(::ftruncate(fd, 0) == 0);
  REQUIRE(size == 0 || ::pwrite(fd, data, size, 0) == static_cast<ssize_t>(size));
  const auto from_fd = extract_sei_messages_fd(fd);
  const auto from_memory = extract_sei_messages(reader(bytes, UINT64_MAX));
  REQUIRE(same(from_fd, from_memory));

  // Blocks from one byte (every read crosses blocks) to more than the file.
  const std::size_t blocks[] = {1 + size % 61, std::size_t{1} << 16};
  for (const std::size_t block : blocks) check_one_pass(bytes, UINT64_MAX, block, from_memory);
  // A reader that fails from an offset that the input picks.
  std::uint64_t mix = 1469598103934665603ull;
  for (const std::uint8_t b : std::span<const std::uint8_t>(data, size)) mix = (mix ^ b) * 1099511628211ull;
  const std::uint64_t fail_from = mix % (size + 1);
  const auto walked_failing = extract_sei_messages(reader(bytes, fail_from));
  for (const std::size_t block : blocks) check_one_pass(bytes, fail_from, block, walked_failing);

  if (!from_fd.empty()) {
    const std::string csv = detail::sei_csv_text(from_fd);
    REQUIRE(csv.size() >= 2 && csv.compare(csv.size() - 2, 2, "\r\n") == 0);
    (void)speed_samples_kmh(from_fd);
    (void)sample_trip_points({{1718000000, from_fd}});
  }
  // The unit-level helpers on the raw bytes as one unit.
  (void)detail::extract_proto_payload(bytes);
  return 0;
}
