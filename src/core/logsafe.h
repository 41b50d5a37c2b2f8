// Secret masking for everything that reaches the diagnostic log. Values of
// the secret parameters (sign-in tokens, codes, one-time passwords,
// passwords) are replaced by "***" in URL form (name=value) and in JSON or
// printed-map form ("name": "value", 'name': 'value', "name": 123).
// Pure and thread-safe; the patterns are compiled once.
#pragma once

#include <string>
#include <string_view>

namespace tyndle::core {

// The secret names, in order, as one alternation.
inline constexpr const char* SECRETS = "access_token|id_token|refresh_token|resetPassCode|oid|code|otp|hotp|password";

std::string redact(std::string_view msg);

}  // namespace tyndle::core
