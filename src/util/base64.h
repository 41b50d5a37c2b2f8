// Strict base64 decoding (RFC 4648 standard alphabet): the text is whole
// groups of four characters; "=" appears only as the fill of the last group
// (one or two of them) and nothing follows it; any other character, white
// space included, makes the text invalid. An empty text decodes to no bytes.
// Thread-safety: pure function; any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tyndle {

// The decoded bytes, or none when the text is not strict base64.
std::optional<std::string> base64_decode_strict(std::string_view text);

}  // namespace tyndle
