/*
 * Walks the text one well-formed sequence at a time, stopping where none starts.
 */
#include "util/utf8.h"

namespace tyndle {

std::optional<std::size_t> first_invalid_utf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t length = utf8_sequence_length(s, i);
    if (length == 0) return i;
    i += length;
  }
  return std::nullopt;
}

}  // namespace tyndle
