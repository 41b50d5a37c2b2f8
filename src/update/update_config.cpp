// Compiled into each program on its own with that program's settings; see
// update_config.h. Nothing else belongs here.
#include "update/update_config.h"

#include <sys/utsname.h>

#include "update/ed25519_verify.h"
#include "util/base64.h"

#if !defined(TYNDLE_MANIFEST_PUBKEY_B64) || !defined(TYNDLE_UPDATE_URL_DEV) || !defined(TYNDLE_UPDATE_URL_STAGE) || \
    !defined(TYNDLE_UPDATE_URL_PROD)
#error "the update settings must be given by the build"
#endif

namespace tyndle {

std::string decode_manifest_pubkey(std::string_view b64) {
  auto key = base64_decode_strict(b64);
  if (!key || key->size() != 32) return {};
  // A point of small order: [8]A is the neutral element. With such a key the
  // equation holds for a signature anyone can make.
  if (const auto a = ed25519_detail::decompress(*key)) {
    ed25519_detail::Bn eight(BN_new());
    if (!eight || BN_set_word(eight.get(), 8) != 1) return {};
    if (ed25519_detail::point_equal(ed25519_detail::point_mul(eight.get(), *a), ed25519_detail::neutral())) return {};
  }
  return *key;
}

const std::string MANIFEST_PUBKEY = decode_manifest_pubkey(TYNDLE_MANIFEST_PUBKEY_B64);

const std::map<std::string, std::string> UPDATE_BASE_URLS = {
    {"dev", TYNDLE_UPDATE_URL_DEV},
    {"stage", TYNDLE_UPDATE_URL_STAGE},
    {"prod", TYNDLE_UPDATE_URL_PROD},
};

std::string platform_key_for(const std::string& system_name) {
  if (system_name == "Darwin") return "mac";
  if (system_name == "Windows") return "win";
  return "linux";
}

std::string platform_key() {
  struct utsname u;
  if (::uname(&u) != 0) return "linux";
  return platform_key_for(u.sysname);
}

}  // namespace tyndle
