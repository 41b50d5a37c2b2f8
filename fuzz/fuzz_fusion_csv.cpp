// The fusion on arbitrary sidecar CSVs. Input: the cameras' CSV bytes
// separated by NUL bytes; camera k is labelled kLabels[k % 5]. A reading
// failure must be a ValueError, and any fused output must read back as a
// 19-column CSV whose digest is the SHA-256 of its bytes, as OpenSSL's digest
// interface computes it (not the helper that wrote it).
#include <openssl/evp.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "metadata/fusion.h"
#include "util/errors.h"

using namespace tyndle;

namespace {
constexpr const char* kLabels[] = {"front", "back", "left_repeater", "right_repeater", "front"};
constexpr std::size_t kMaxCameras = 6;

std::string evp_sha256_hex(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr) != 1 || length != 32) std::abort();
  std::string hex;
  for (unsigned int i = 0; i < length; ++i) {
    hex += "0123456789abcdef"[digest[i] >> 4];
    hex += "0123456789abcdef"[digest[i] & 0x0F];
  }
  return hex;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view all(reinterpret_cast<const char*>(data), size);
  std::vector<SeiInput> inputs;
  std::size_t start = 0;
  while (inputs.size() < kMaxCameras) {
    const std::size_t nul = all.find('\0', start);
    const std::string_view piece =
        all.substr(start, nul == std::string_view::npos ? std::string_view::npos : nul - start);
    inputs.push_back({kLabels[inputs.size() % 5], std::string(piece)});
    if (nul == std::string_view::npos) break;
    start = nul + 1;
  }
  FusedSei fused;
  try {
    fused = fuse_sei_files(inputs);
  } catch (const tyndle::ValueError&) {
    return 0;
  }
  if (fused.sha256 != evp_sha256_hex(fused.data)) std::abort();
  const auto table = detail::parse_sei_csv(fused.data);
  if (table.header.size() != 19) std::abort();
  for (std::size_t i = 0; i < table.rows.size(); ++i)
    if (table.rows[i][2] != std::to_string(i)) std::abort();
  return 0;
}
