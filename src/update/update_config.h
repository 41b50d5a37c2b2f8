// The self-update's pinned manifest key and update channel, and the names and
// limits every step of the update shares.
//
// MANIFEST_PUBKEY and UPDATE_BASE_URLS are build settings
// (TYNDLE_MANIFEST_PUBKEY, TYNDLE_UPDATE_URL_DEV/_STAGE/_PROD). Their one
// source file, update_config.cpp, is compiled into each program on its own:
// the program gets the publisher's settings, the test program and the tests
// a key made for the tests. Until a publisher sets them the key is 32 bytes
// of 0xff, which is no valid point, so every manifest is refused, and the
// channels are hosts under ".invalid".
//
// Thread-safety: constants, set before main; any thread.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

namespace tyndle {

// 32 bytes, decoded from the 44-character base64 setting. A setting that does
// not decode, or names a point of small order (for which anyone can make a
// signature that verifies), leaves it empty, which no signature verifies
// against.
extern const std::string MANIFEST_PUBKEY;
// The rule above on one base64 text.
std::string decode_manifest_pubkey(std::string_view b64);

// "dev", "stage", "prod" to an https origin each (no path, no trailing "/").
extern const std::map<std::string, std::string> UPDATE_BASE_URLS;

inline constexpr const char* MANIFEST_NAME = "tyndle-manifest.json";
inline constexpr std::uint64_t MAX_MANIFEST_BYTES = 1048576;
inline constexpr std::uint64_t MAX_SIGNATURE_BYTES = 1024;
inline constexpr std::int64_t MAX_ARTIFACT_BYTES = 2147483648;  // 2^31
inline constexpr double CHECK_TIMEOUT = 2.0;                    // seconds
inline constexpr double DOWNLOAD_TIMEOUT = 14400;               // seconds
inline constexpr double DOWNLOAD_IDLE_TIMEOUT = 60.0;           // seconds
inline constexpr std::size_t kFetchChunk = 65536;               // one read of a bounded fetch
inline constexpr std::size_t kChunk = 1048576;                  // one read of the artifact download

// "mac" on Darwin, "win" on Windows, "linux" for every other system name
// (read from uname at run time; a system that is neither is treated as Linux).
std::string platform_key();
// The rule on a given system name.
std::string platform_key_for(const std::string& system_name);

}  // namespace tyndle
