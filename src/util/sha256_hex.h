// Lower-case hexadecimal SHA-256 of a byte string (OpenSSL EVP). Safe from
// any thread; throws std::runtime_error only if OpenSSL itself fails.
#pragma once

#include <string>
#include <string_view>

namespace tyndle {

std::string sha256_hex(std::string_view bytes);

}  // namespace tyndle
