/*
 * Decides whether the run is under CI from the variable CI, lowered first so "FALSE" or "False"
 * also count as unset.
 */
#include "support/skip_or_fail.h"

#include <cctype>
#include <cstdlib>
#include <string>

namespace tyndle::test {

bool under_ci() {
  const char* value = std::getenv("CI");
  if (value == nullptr) return false;
  std::string lower(value);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return !(lower.empty() || lower == "0" || lower == "false");
}

}  // namespace tyndle::test
