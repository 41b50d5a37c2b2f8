/*
 * Reads, rewrites and bumps the version line of the project file. find_all collects every match of
 * the pattern with the span of its quoted value, and checked demands exactly one match. Both the
 * reader and the writer go through checked, so a file with none or several lines throws before
 * anything is written. The writer splices a new line over the match and replaces the file
 * atomically with its old permission bits. bump_patch_version increments the last dot-separated
 * part as decimal text.
 */
#include "shell/version.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <sys/stat.h>

#include <memory>

#include "util/atomic_file.h"
#include "util/errors.h"
#include "util/quoted_repr.h"

namespace tyndle {

namespace {

struct Match {
  size_t start, end;  // the whole match
  size_t value_start, value_end;
};

// The version key at the start of a line, "=", and a double-quoted value.
// \s is Unicode-aware, so white space includes line breaks.
const char* const VERSION_RE = "^version\\s*=\\s*\"([^\"]*)\"";

std::vector<Match> find_all(const std::string& text) {
  int errcode = 0;
  PCRE2_SIZE erroff = 0;
  std::unique_ptr<pcre2_code, decltype(&pcre2_code_free)> re(
      pcre2_compile(reinterpret_cast<PCRE2_SPTR>(VERSION_RE), PCRE2_ZERO_TERMINATED,
                    PCRE2_MULTILINE | PCRE2_UTF | PCRE2_UCP, &errcode, &erroff, nullptr),
      &pcre2_code_free);
  std::unique_ptr<pcre2_match_data, decltype(&pcre2_match_data_free)> md(
      pcre2_match_data_create_from_pattern(re.get(), nullptr), &pcre2_match_data_free);
  std::vector<Match> out;
  PCRE2_SIZE offset = 0;
  // The bound is inclusive so that a match may still start at the very end of the text.
  while (offset <= text.size()) {
    const int rc =
        pcre2_match(re.get(), reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), offset, 0, md.get(), nullptr);
    if (rc == PCRE2_ERROR_NOMATCH) break;
    // Any other negative code, such as the subject failing the UTF-8 check that PCRE2_UTF enables,
    // is reported as invalid text.
    if (rc < 0) throw ValueError("the project file is not valid UTF-8 text");
    const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(md.get());
    // ov[0] and ov[1] bound the whole match; ov[2] and ov[3] bound the first group, the text
    // between the quotes.
    out.push_back({ov[0], ov[1], ov[2], ov[3]});
    // Stepping past an empty match keeps it from being found again at the same offset.
    offset = ov[1] > ov[0] ? ov[1] : ov[1] + 1;
  }
  return out;
}

std::vector<Match> checked(const std::string& text) {
  auto found = find_all(text);
  if (found.size() != 1)
    throw ValueError(std::string("expected exactly one top-level `version = \"...\"` line in ") + PROJECT_FILE_NAME +
                     ", found " + std::to_string(found.size()));
  return found;
}

}  // namespace

std::string project_file_path() { return PROJECT_FILE_NAME; }

std::vector<std::string> version_line_matches(const std::string& text) {
  std::vector<std::string> values;
  for (const auto& m : checked(text)) values.push_back(text.substr(m.value_start, m.value_end - m.value_start));
  return values;
}

std::string read_project_version(const std::optional<std::string>& path) {
  return version_line_matches(read_file(path.value_or(project_file_path())))[0];
}

void write_project_version(const std::string& new_version, const std::optional<std::string>& path) {
  const std::string p = path.value_or(project_file_path());
  const std::string text = read_file(p);
  const Match m = checked(text)[0];
  // For example, `version   =  "1.0"  # x` with new version 1.1 becomes `version = "1.1"  # x`:
  // the spacing around "=" becomes single spaces, and the tail is kept.
  const std::string updated = text.substr(0, m.start) + "version = \"" + new_version + "\"" + text.substr(m.end);
  // Replaced whole, so that a write cut short leaves the old file, with the
  // mode the file had.
  struct stat st;
  if (::stat(p.c_str(), &st) != 0) throw OsError(errno, "", p);
  // Masking with 07777 keeps the permission, setuid, setgid and sticky bits and drops the
  // file-type bits.
  write_file_atomic(p, updated, {.mode = static_cast<mode_t>(st.st_mode & 07777)});
}

std::string bump_patch_version(const std::string& version) {
  const auto dot = version.rfind('.');
  // Without a dot the head is empty and the whole text is the number.
  const std::string head = dot == std::string::npos ? std::string() : version.substr(0, dot + 1);
  const std::string last = dot == std::string::npos ? version : version.substr(dot + 1);
  const bool digits_only = !last.empty() && last.find_first_not_of("0123456789") == std::string::npos;
  if (!digits_only) throw ValueError("invalid literal for int() with base 10: " + quoted_repr(last));
  // Decimal text of any length, so that no patch number wraps around.
  const size_t first = last.find_first_not_of('0');
  // Leading zeros are dropped first: "09" becomes "9", and "000" becomes "0".
  std::string n = first == std::string::npos ? std::string("0") : last.substr(first);
  // The carry runs from the right: "9" turns into "0" with i at 0, so a "1" is put in front and
  // gives "10"; "2.0.09" thus gives "2.0.10".
  size_t i = n.size();
  while (i > 0 && n[i - 1] == '9') n[--i] = '0';
  if (i == 0)
    n.insert(n.begin(), '1');
  else
    ++n[i - 1];
  return head + n;
}

}  // namespace tyndle
