// The quoted literal of a text as log lines and error messages show it: single
// quotes, or double quotes when the text holds a single quote and no double
// quote; backslash, the enclosing quote and non-printable characters escaped.
#pragma once

#include <string>
#include <string_view>

namespace tyndle {

std::string quoted_repr(std::string_view text);

}  // namespace tyndle
