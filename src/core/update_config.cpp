// Compiled into each program on its own with that program's settings; see
// update_config.h. Nothing else belongs here.
#include "core/update_config.h"

#include <sys/utsname.h>

#include "util/base64.h"

#if !defined(TYNDLE_MANIFEST_PUBKEY_B64) || !defined(TYNDLE_UPDATE_URL_DEV) || !defined(TYNDLE_UPDATE_URL_STAGE) || \
    !defined(TYNDLE_UPDATE_URL_PROD)
#error "the update settings must be given by the build"
#endif

namespace tyndle::core {

namespace {
// Strict decoding, and a key is kept only when it is exactly 32 bytes long; a failed decode or any
// other length gives an empty string instead of throwing.
std::string decode_key(const char* b64) {
  auto key = util::base64_decode_strict(b64);
  return key && key->size() == 32 ? *key : std::string();
}
}  // namespace

const std::string MANIFEST_PUBKEY = decode_key(TYNDLE_MANIFEST_PUBKEY_B64);

const std::map<std::string, std::string> UPDATE_BASE_URLS = {
    {"dev", TYNDLE_UPDATE_URL_DEV},
    {"stage", TYNDLE_UPDATE_URL_STAGE},
    {"prod", TYNDLE_UPDATE_URL_PROD},
};

// Maps a uname system name to a platform key: "Darwin" gives "mac", "Windows" gives "win", and
// every other name gives "linux".
std::string platform_key_for(const std::string& system_name) {
  if (system_name == "Darwin") return "mac";
  if (system_name == "Windows") return "win";
  return "linux";
}

std::string platform_key() {
  struct utsname u;
  // A failed uname call also falls back to "linux", the same answer as an unknown system name.
  if (::uname(&u) != 0) return "linux";
  return platform_key_for(u.sysname);
}

}  // namespace tyndle::core
