// One CSV value as the sidecar and fused CSV files write it: quoted only
// when it holds a comma, a double quote or a line break, with inner double
// quotes doubled. Pure; safe from any thread.
#pragma once

#include <string>
#include <string_view>

namespace tyndle {

void append_csv_value(std::string& out, std::string_view value);

}  // namespace tyndle
