// Callback URLs as they arrive from another process: percent normalisation,
// UTF-8 replacement and parameter extraction on arbitrary bytes. Decoded text
// is always valid UTF-8, valid UTF-8 passes the decoder unchanged, and
// normalising valid text keeps it valid.
#include <glib.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "signin/oauth_bridge.h"

using namespace tyndle;

namespace {

// UTF-8 validity with NUL allowed (GLib counts NUL as invalid).
bool valid(std::string s) {
  for (char& c : s)
    if (c == '\0') c = ' ';
  return g_utf8_validate_len(s.data(), s.size(), nullptr);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  const std::string text = decode_utf8_replacing(bytes);
  if (!valid(text)) std::abort();
  if (valid(bytes) && text != bytes) std::abort();
  const std::string normalized = normalize_percent_encoding(text);
  if (!valid(normalized)) std::abort();
  const auto params = extract_redirect_params(normalized, std::nullopt);
  if (!params || params->size() > 8) std::abort();
  (void)SignInResult::from_url(normalized).to_json();
  return 0;
}
