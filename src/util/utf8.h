// Strict UTF-8 checking: no overlong forms, no surrogates, nothing above
// U+10FFFF, no cut sequence. Pure functions; any thread.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

namespace tyndle {

// The offset of the first byte that does not start a well-formed sequence;
// none when the whole text is valid.
std::optional<std::size_t> first_invalid_utf8(std::string_view s);

inline bool valid_utf8(std::string_view s) { return !first_invalid_utf8(s); }

}  // namespace tyndle
