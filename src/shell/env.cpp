/*
 * Works out the build environment. A non-blank BUILD_ENV file in the search folders wins, then a
 * non-blank TYNDLE_ENV, then "dev". Either source is trimmed and must then match one of ENVS.
 */
#include "shell/env.h"

#include <glib.h>

#include <cstdlib>

#include "util/atomic_file.h"
#include "util/errors.h"
#include "util/process_info.h"
#include "util/quoted_repr.h"
#include "util/utf8.h"

namespace tyndle {

namespace {

// Sets *len to the byte length of the character at i. A byte that starts no valid UTF-8 sequence
// counts as a one-byte non-space, so trimming stops there.
bool is_space_at(const std::string& s, size_t i, size_t* len) {
  const auto c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) {
    *len = 1;
    return c == ' ' || (c >= 0x09 && c <= 0x0d) || (c >= 0x1c && c <= 0x1f);
  }
  const char* p = s.c_str() + i;
  const gunichar u = g_utf8_get_char_validated(p, static_cast<gssize>(s.size() - i));
  if (u == static_cast<gunichar>(-1) || u == static_cast<gunichar>(-2)) {
    *len = 1;
    return false;
  }
  *len = static_cast<size_t>(g_utf8_next_char(p) - p);
  return g_unichar_isspace(u) || u == 0x85;
}

}  // namespace

std::string strip(const std::string& text) {
  size_t begin = 0, len = 0;
  while (begin < text.size() && is_space_at(text, begin, &len)) begin += len;
  size_t end = text.size();
  while (end > begin) {
    // Step back to the start of the last character.
    size_t start = end - 1;
    while (start > begin && utf8_continuation(text[start])) --start;
    // Trimming stops unless the last character is space and its decoded length reaches exactly to
    // end. This guards against stray continuation bytes.
    if (!is_space_at(text, start, &len) || start + len != end) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

std::string validate_env(const std::string& value, const std::string& source) {
  for (const auto& e : ENVS)
    if (value == e) return value;
  throw ValueError(source + " is " + quoted_repr(value) + ", expected one of dev/stage/prod");
}

std::vector<std::string> env_search_dirs() { return {program_dir_as_started(), executable_dir()}; }

std::optional<std::string> bundled_env(const std::vector<std::string>& dirs) {
  for (const auto& dir : dirs) {
    auto text = read_file_if_readable(dir + "/BUILD_ENV");
    if (!text) continue;
    if (!g_utf8_validate(text->data(), static_cast<gssize>(text->size()), nullptr))
      throw ValueError("'utf-8' codec can't decode the BUILD_ENV file in " + dir);
    std::string value = strip(*text);
    // A blank file does not count, so the next folder is tried.
    if (!value.empty()) return value;
  }
  return std::nullopt;
}

std::string current_env() {
  // The bundled file wins even when TYNDLE_ENV is set.
  if (auto stamped = bundled_env(env_search_dirs())) return validate_env(*stamped, "the bundled BUILD_ENV file");
  const char* raw = std::getenv("TYNDLE_ENV");
  // An unset, empty or all-blank variable falls through to "dev".
  const std::string value = strip(raw ? raw : "");
  if (!value.empty()) return validate_env(value, "TYNDLE_ENV");
  return "dev";
}

}  // namespace tyndle
