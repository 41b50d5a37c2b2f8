#include "core/logsafe.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <memory>
#include <stdexcept>

namespace tyndle::core {

namespace {

// Caseless with Unicode semantics for \b, \s and case folding. Invalid UTF-8
// in a message is tolerated: it simply never matches.
constexpr uint32_t OPTIONS = PCRE2_CASELESS | PCRE2_UTF | PCRE2_UCP | PCRE2_MATCH_INVALID_UTF;

pcre2_code* compile(const std::string& pattern) {
  int errcode = 0;
  PCRE2_SIZE erroff = 0;
  pcre2_code* re = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.c_str()), PCRE2_ZERO_TERMINATED, OPTIONS,
                                 &errcode, &erroff, nullptr);
  if (re == nullptr) throw std::logic_error("bad redaction pattern: " + pattern);
  pcre2_jit_compile(re, PCRE2_JIT_COMPLETE);  // optional speed-up; matching works without it
  return re;
}

// name=value, the value running up to &, #, white space or a quote.
const pcre2_code* url_re() {
  static const pcre2_code* re = compile(std::string("\\b(") + SECRETS + ")=[^&#\\s'\"]+");
  return re;
}

// 'name' : 'value' with either quote kind on each side of the key; the value
// closes with the quote that opened it, may hold backslash escapes and never
// spans a line feed. An unquoted value runs up to , } ] white space or the end.
const pcre2_code* map_re() {
  static const pcre2_code* re =
      compile(std::string("(['\"](?:") + SECRETS +
              ")['\"]\\s*:\\s*)(?:(['\"])(?:\\\\[^\\n]|(?!\\2)[^\\\\\\n])*\\2|(?!['\"])[^,}\\]\\s]+)");
  return re;
}

template <class Replace>
std::string replace_all(const pcre2_code* re, std::string_view text, Replace&& replace) {
  std::unique_ptr<pcre2_match_data, decltype(&pcre2_match_data_free)> md(
      pcre2_match_data_create_from_pattern(re, nullptr), &pcre2_match_data_free);
  std::string out;
  size_t copied = 0;
  size_t offset = 0;
  const auto* subject = reinterpret_cast<PCRE2_SPTR>(text.data());
  while (offset <= text.size()) {
    const int rc = pcre2_match(re, subject, text.size(), offset, 0, md.get(), nullptr);
    if (rc < 0) break;
    const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(md.get());
    out.append(text.substr(copied, ov[0] - copied));
    replace(out, text, ov, rc);
    copied = ov[1];
    offset = ov[1] > ov[0] ? ov[1] : ov[1] + 1;
  }
  if (copied == 0) return std::string(text);
  out.append(text.substr(copied));
  return out;
}

std::string_view group(std::string_view text, const PCRE2_SIZE* ov, int rc, int n) {
  if (n >= rc || ov[2 * n] == PCRE2_UNSET) return {};
  return text.substr(ov[2 * n], ov[2 * n + 1] - ov[2 * n]);
}

}  // namespace

std::string redact(std::string_view msg) {
  std::string after_url =
      replace_all(url_re(), msg, [](std::string& out, std::string_view text, const PCRE2_SIZE* ov, int rc) {
        out.append(group(text, ov, rc, 1));
        out.append("=***");
      });
  return replace_all(map_re(), after_url, [](std::string& out, std::string_view text, const PCRE2_SIZE* ov, int rc) {
    out.append(group(text, ov, rc, 1));
    const std::string_view quote = group(text, ov, rc, 2);
    out.append(quote);
    out.append("***");
    out.append(quote);
  });
}

}  // namespace tyndle::core
