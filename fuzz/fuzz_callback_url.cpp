// Callback URLs as they arrive from another process: percent normalisation,
// UTF-8 replacement and parameter extraction on arbitrary bytes. Decoded text
// is always valid UTF-8, valid UTF-8 passes the decoder unchanged, and
// normalising valid text keeps it valid.
//
// The same bytes also choose a URL of known parameters, each value written
// with a percent-encoder of this file's own: its parameters come back as they
// were chosen, and the form the log shows holds none of the secret values.
#include <fuzzer/FuzzedDataProvider.h>
#include <glib.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "signin/oauth_bridge.h"

using namespace tyndle;

namespace {

// UTF-8 validity with NUL allowed (GLib counts NUL as invalid).
bool valid(std::string s) {
  for (char& c : s)
    if (c == '\0') c = ' ';
  return g_utf8_validate_len(s.data(), s.size(), nullptr);
}

struct Name {
  const char* text;
  bool recognised;  // one of the names extraction answers
  bool secret;      // masked in the log
};
constexpr Name kNames[] = {
    {"access_token", true, true},   {"code", true, true},      {"id_token", true, true}, {"oid", true, true},
    {"resetPassCode", true, true},  {"state", true, false},    {"error", true, false},   {"username", true, false},
    {"refresh_token", false, true}, {"password", false, true}, {"lang", false, false},
};

// What a value is made of: the plain characters; a secret's may also take
// those of kSecretOnly, which a decoded URL cannot carry inside a value (they
// end it, or decode once more). Every secret starts with "~", which no other
// part of the URL holds.
const std::string_view kPlainAscii = "aZ09-._ /:+=@,;!'()*";
const char* const kPlainWide[] = {"\xC3\xA9", "\xE4\xB8\xAD", "\xF0\x9F\x98\x80"};
const char* const kSecretOnly[] = {"~", "&", "#", "%", "?", "%41", "\x01", "\xFF"};

// Every byte outside the unreserved set as %XX; the unreserved ones too when
// `all` is set.
std::string percent_encode(const std::string& text, bool all) {
  std::string out;
  for (const char c : text) {
    const auto b = static_cast<unsigned char>(c);
    const bool unreserved = g_ascii_isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~';
    if (unreserved && !all) {
      out += c;
    } else {
      out += '%';
      out += "0123456789ABCDEF"[b >> 4];
      out += "0123456789ABCDEF"[b & 0x0F];
    }
  }
  return out;
}

// The parameters a URL of the chosen ones must give back: recognised names
// with a value, in the order of first occurrence, the last value winning.
void known_parameters_come_back(FuzzedDataProvider& in) {
  std::string url = "halvek://app-open";
  Json expected = Json::object();
  bool round_trip = true;  // false once a secret holds a character a decoded value cannot carry
  bool secrets = false;
  const int count = in.ConsumeIntegralInRange(1, 6);
  for (int k = 0; k < count; ++k) {
    const Name& name = kNames[in.ConsumeIntegralInRange<std::size_t>(0, std::size(kNames) - 1)];
    std::string value = name.secret ? "~" : "";
    const int atoms = in.ConsumeIntegralInRange(0, 8);
    for (int a = 0; a < atoms; ++a) {
      const bool other = name.secret && in.ConsumeBool();
      if (other) {
        value += kSecretOnly[in.ConsumeIntegralInRange<std::size_t>(0, std::size(kSecretOnly) - 1)];
        round_trip = false;
      } else {
        const auto i = in.ConsumeIntegralInRange<std::size_t>(0, kPlainAscii.size() + std::size(kPlainWide) - 1);
        if (i < kPlainAscii.size())
          value += kPlainAscii[i];
        else
          value += kPlainWide[i - kPlainAscii.size()];
      }
    }
    url += k == 0 ? '?' : (in.ConsumeBool() ? '&' : '#');
    url += name.text;
    url += '=';
    url += percent_encode(value, in.ConsumeBool());
    if (name.recognised && !value.empty()) expected[name.text] = value;
    secrets = secrets || name.secret;
  }

  if (round_trip) {
    const auto params = extract_redirect_params(normalize_percent_encoding(url), std::nullopt);
    if (!params || *params != expected) std::abort();
  }
  // No secret in the log's form, whether decoded or as the URL wrote it:
  // each starts with "~", which nothing else in the URL holds.
  if (!secrets) return;
  const std::string shown = callback_url_for_log(url);
  if (shown.find('~') != std::string::npos || shown.find("%7E") != std::string::npos ||
      shown.find("%7e") != std::string::npos)
    std::abort();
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

  FuzzedDataProvider in(data, size);
  known_parameters_come_back(in);
  return 0;
}
