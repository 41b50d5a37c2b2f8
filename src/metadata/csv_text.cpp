/*
 * One scan decides: without comma, quote, CR or LF the bytes go out untouched; otherwise a"b
 * becomes "a""b".
 */
#include "metadata/csv_text.h"

namespace tyndle {

void append_csv_value(std::string& out, std::string_view value) {
  if (value.find_first_of(",\"\r\n") == std::string_view::npos) {
    out += value;
    return;
  }
  out += '"';
  for (const char c : value) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
}

}  // namespace tyndle
