#include "core/logsafe.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <algorithm>
#include <array>
#include <memory>
#include <stdexcept>
#include <vector>

namespace tyndle::core {

namespace {

// How the redactor works: the message is read in up to four views (as
// written, then percent-decoded once, twice, three times). Each view is
// searched with both forms; every value found becomes a range of the
// message as written (a decoded byte knows the bytes it came from). The
// union of the ranges is replaced by "***". Reading decoded views instead of
// writing decoded text keeps every byte that is not a secret as written.

constexpr int kMaxDecodePasses = 3;
// Deeper escaping than this is not a quoting anyone writes; such a value is
// masked to the end of its line.
constexpr size_t kMaxEscapeDepth = 15;

// Caseless with Unicode semantics for \b, \s and case folding. Views hold
// valid UTF-8 only (see sanitise), so no check is needed at match time.
constexpr uint32_t kOptions = PCRE2_CASELESS | PCRE2_UTF | PCRE2_UCP;

pcre2_code* compile(const std::string& pattern) {
  int errcode = 0;
  PCRE2_SIZE erroff = 0;
  pcre2_code* re = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.c_str()), PCRE2_ZERO_TERMINATED, kOptions,
                                 &errcode, &erroff, nullptr);
  if (re == nullptr) throw std::logic_error("bad redaction pattern: " + pattern);
  pcre2_jit_compile(re, PCRE2_JIT_COMPLETE);  // optional speed-up; matching works without it
  return re;
}

// name=value; group 1 is the value, running up to &, #, white space or a quote.
const pcre2_code* url_re() {
  static const pcre2_code* re = compile(std::string("\\b(?:") + SECRETS + ")=([^&#\\s'\"]+)");
  return re;
}

// 'name' : then either an opening quote, possibly escaped (group 1 the
// backslashes, group 2 the quote), or an unquoted value (group 3) up to
// , } ] or white space. Either quote kind on each side of the key, each
// possibly escaped. The quoted value's end is found by closing_quote.
const pcre2_code* map_re() {
  static const pcre2_code* re = compile(std::string("['\"](?:") + SECRETS +
                                        ")\\\\*['\"]\\s*:\\s*(?:(\\\\*)(['\"])|(?!\\\\*['\"])([^,}\\]\\s]+))");
  return re;
}

// Each thread has its own JIT stack, large enough for megabyte messages.
struct MatchContext {
  pcre2_match_context* context = nullptr;
  pcre2_jit_stack* stack = nullptr;
  explicit MatchContext(uint32_t match_limit = 0) {
    context = pcre2_match_context_create(nullptr);
    stack = pcre2_jit_stack_create(64 * 1024, 16 * 1024 * 1024, nullptr);
    if (context == nullptr) return;  // matching without a context still works
    if (stack != nullptr) pcre2_jit_stack_assign(context, nullptr, stack);
    if (match_limit != 0) pcre2_set_match_limit(context, match_limit);
  }
  ~MatchContext() {
    pcre2_match_context_free(context);
    pcre2_jit_stack_free(stack);
  }
  MatchContext(const MatchContext&) = delete;
  MatchContext& operator=(const MatchContext&) = delete;
};

// Length of the valid UTF-8 sequence at p (at most n bytes), 0 when invalid.
size_t utf8_length(const unsigned char* p, size_t n) {
  const unsigned c = p[0];
  auto cont = [&](size_t i, unsigned lo = 0x80, unsigned hi = 0xBF) { return i < n && p[i] >= lo && p[i] <= hi; };
  if (c < 0x80) return 1;
  if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
  if (c == 0xE0) return cont(1, 0xA0) && cont(2) ? 3 : 0;
  if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF) return cont(1) && cont(2) ? 3 : 0;
  if (c == 0xED) return cont(1, 0x80, 0x9F) && cont(2) ? 3 : 0;
  if (c == 0xF0) return cont(1, 0x90) && cont(2) && cont(3) ? 4 : 0;
  if (c >= 0xF1 && c <= 0xF3) return cont(1) && cont(2) && cont(3) ? 4 : 0;
  if (c == 0xF4) return cont(1, 0x80, 0x8F) && cont(2) && cont(3) ? 4 : 0;
  return 0;
}

// Every byte that is not part of valid UTF-8 becomes '?', a character that
// belongs to a value, so a bad byte never ends one. Offsets stay the same.
void sanitise(std::string& text) {
  auto* p = reinterpret_cast<unsigned char*>(text.data());
  size_t i = 0;
  while (i < text.size()) {
    const size_t len = utf8_length(p + i, text.size() - i);
    if (len == 0) {
      p[i++] = '?';
    } else {
      i += len;
    }
  }
}

// One reading of the message. origin[i] is the offset in the message of the
// first byte that view byte i came from; origin[size] is the message's size.
// The first view has no origin table: its offsets are the message's.
struct View {
  std::string text;
  std::vector<uint32_t> origin;
  size_t to_message(size_t i) const { return origin.empty() ? i : origin[i]; }
};

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The view decoded once more; false when nothing was decoded.
bool decode_once(const View& from, View& to) {
  to.text.clear();
  to.origin.clear();
  const std::string& s = from.text;
  to.text.reserve(s.size());
  to.origin.reserve(s.size() + 1);
  bool changed = false;
  size_t i = 0;
  while (i < s.size()) {
    to.origin.push_back(static_cast<uint32_t>(from.to_message(i)));
    if (s[i] == '%' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 && hex_value(s[i + 2]) >= 0) {
      to.text += static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2]));
      i += 3;
      changed = true;
    } else {
      to.text += s[i++];
    }
  }
  to.origin.push_back(static_cast<uint32_t>(from.to_message(s.size())));
  return changed;
}

struct Range {
  size_t begin, end;  // in the message; begin == end inserts "***"
  bool failed = false;
};

// A matcher error; `at` is where the search started, in the message.
struct MatchFailed {
  size_t at;
};

// Finds a match of `re` in the view from `offset`; false when there is none.
// A matcher error throws MatchFailed: the caller masks from `offset` on.
bool find(const pcre2_code* re, const View& view, size_t offset, pcre2_match_data* md, MatchContext& ctx) {
  const int rc = pcre2_match(re, reinterpret_cast<PCRE2_SPTR>(view.text.data()), view.text.size(), offset,
                             PCRE2_NO_UTF_CHECK, md, ctx.context);
  if (rc == PCRE2_ERROR_NOMATCH) return false;
  if (rc < 0) throw MatchFailed{view.to_message(offset)};
  return true;
}

using MatchData = std::unique_ptr<pcre2_match_data, decltype(&pcre2_match_data_free)>;

MatchData match_data_for(const pcre2_code* re) {
  MatchData md(pcre2_match_data_create_from_pattern(re, nullptr), &pcre2_match_data_free);
  if (!md) throw MatchFailed{0};
  return md;
}

bool is_quote(char c) { return c == '\'' || c == '"'; }

void url_values(const View& view, std::vector<Range>& out, MatchContext& ctx) {
  const std::string& text = view.text;
  MatchData md = match_data_for(url_re());
  size_t offset = 0;
  while (offset < text.size()) {
    if (!find(url_re(), view, offset, md.get(), ctx)) break;
    const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(md.get());
    size_t begin = ov[2], end = ov[3];
    // Inside escaped quotes (\"code=x\") the backslash belongs to the quote.
    if (end < text.size() && is_quote(text[end]))
      while (end - begin > 1 && text[end - 1] == '\\') --end;
    out.push_back({view.to_message(begin), view.to_message(end)});
    offset = ov[1];
  }
}

// Where quoted values close. A value opened by `depth` backslashes and a
// quote is written escaped `depth` levels deep: inside it an escaped quote
// has 2*depth+1 backslashes before it, an escaped backslash 2*depth+2, so
// the closing quote is the first one whose run of backslashes r satisfies
// r % (2*depth+2) == depth. A line feed before it means no value here.
class Closer {
 public:
  explicit Closer(const std::string& text) : text_(text) {}

  // The offset of the closing quote, or npos with *line_end set to where
  // the search stopped (a line feed or the end of the text).
  size_t find(size_t from, char quote, size_t depth, size_t* line_end) {
    Miss& miss = misses_[(quote == '"' ? 0 : 1) * (kMaxEscapeDepth + 1) + depth];
    // A search that found nothing from an earlier start finds nothing from a
    // later one up to the same stop; this keeps many openers linear.
    if (miss.valid && from >= miss.from && from <= miss.stop) {
      *line_end = miss.stop;
      return std::string::npos;
    }
    size_t i = from;
    while (i < text_.size() && text_[i] != '\n') {
      if (text_[i] == quote) {
        size_t run = 0;
        while (run < i && text_[i - 1 - run] == '\\') ++run;
        if (run % (2 * depth + 2) == depth) return i;
      }
      ++i;
    }
    miss = {true, from, i};
    *line_end = i;
    return std::string::npos;
  }

 private:
  struct Miss {
    bool valid = false;
    size_t from = 0, stop = 0;
  };
  const std::string& text_;
  std::array<Miss, 2 * (kMaxEscapeDepth + 1)> misses_{};
};

void map_values(const View& view, std::vector<Range>& out, MatchContext& ctx) {
  const std::string& text = view.text;
  MatchData md = match_data_for(map_re());
  Closer closer(text);
  size_t offset = 0;
  while (offset < text.size()) {
    if (!find(map_re(), view, offset, md.get(), ctx)) break;
    const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(md.get());
    if (ov[6] != PCRE2_UNSET) {  // unquoted
      out.push_back({view.to_message(ov[6]), view.to_message(ov[7])});
      offset = ov[7];
      continue;
    }
    const size_t depth = ov[3] - ov[2];
    const size_t begin = ov[5];
    if (depth > kMaxEscapeDepth) {
      size_t end = text.find('\n', begin);
      if (end == std::string::npos) end = text.size();
      out.push_back({view.to_message(begin), view.to_message(end)});
      offset = end;
      continue;
    }
    size_t line_end = 0;
    const size_t close = closer.find(begin, text[ov[4]], depth, &line_end);
    if (close == std::string::npos) {
      offset = ov[0] + 1;  // no value at this place
      continue;
    }
    out.push_back({view.to_message(begin), view.to_message(close - depth)});
    // The closing quote may open the next key ("otp": ""password": "x").
    offset = close;
  }
}

// Finds the values in one view; a matcher error masks from where that
// search stood to the end of the message.
void values_in(const View& view, size_t message_size, std::vector<Range>& out, MatchContext& ctx) {
  for (auto* pass : {&url_values, &map_values}) {
    std::vector<Range> found;
    try {
      pass(view, found, ctx);
    } catch (const MatchFailed& e) {
      found.push_back({std::min(e.at, message_size), message_size, true});
    }
    out.insert(out.end(), found.begin(), found.end());
  }
}

std::vector<Range> merged(std::vector<Range> ranges) {
  std::sort(ranges.begin(), ranges.end(),
            [](const Range& a, const Range& b) { return a.begin != b.begin ? a.begin < b.begin : a.end < b.end; });
  std::vector<Range> out;
  for (const Range& r : ranges) {
    if (!out.empty()) {
      Range& last = out.back();
      const bool overlaps = r.begin < last.end || r.begin == last.begin || (r.begin == last.end && r.begin == r.end);
      if (overlaps) {
        last.end = std::max(last.end, r.end);
        last.failed = last.failed || r.failed;
        continue;
      }
    }
    out.push_back(r);
  }
  return out;
}

std::string redact_in(std::string_view msg, MatchContext& ctx) {
  // Offsets of decoded views are kept in 32 bits; nothing that large is a
  // log message, and it is not let through unread.
  if (msg.size() >= UINT32_MAX) return REDACTION_FAILED_NOTICE;
  std::vector<Range> ranges;
  View view{std::string(msg), {}};
  sanitise(view.text);
  values_in(view, msg.size(), ranges, ctx);
  if (msg.find('%') != std::string_view::npos) {
    View next;
    for (int pass = 0; pass < kMaxDecodePasses; ++pass) {
      if (!decode_once(view, next)) break;
      sanitise(next.text);
      std::swap(view, next);
      values_in(view, msg.size(), ranges, ctx);
    }
  }
  if (ranges.empty()) return std::string(msg);
  std::string out;
  out.reserve(msg.size());
  size_t copied = 0;
  for (const Range& r : merged(std::move(ranges))) {
    out.append(msg.substr(copied, r.begin - copied));
    out.append(r.failed ? REDACTION_FAILED_NOTICE : "***");
    copied = r.end;
  }
  out.append(msg.substr(copied));
  return out;
}

void append_escape(std::string& out, const char* prefix, unsigned value, int width) {
  static const char* const kHex = "0123456789abcdef";
  out += prefix;
  for (int shift = (width - 1) * 4; shift >= 0; shift -= 4) out += kHex[(value >> shift) & 0xF];
}

std::string escaped(std::string_view text, bool keep_lines) {
  std::string out;
  out.reserve(text.size());
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  size_t i = 0;
  while (i < text.size()) {
    const size_t len = utf8_length(p + i, text.size() - i);
    const unsigned c = p[i];
    if (len == 0) {
      append_escape(out, "\\x", c, 2);
      ++i;
      continue;
    }
    if (len == 1 && (c < 0x20 || c == 0x7F) && !(keep_lines && (c == '\n' || c == '\t'))) {
      append_escape(out, "\\x", c, 2);
    } else if (len == 2 && c == 0xC2 && p[i + 1] < 0xA0) {  // C1 controls, NEL among them
      append_escape(out, "\\u", p[i + 1], 4);
    } else if (len == 3 && c == 0xE2 && p[i + 1] == 0x80 && (p[i + 2] == 0xA8 || p[i + 2] == 0xA9)) {
      append_escape(out, "\\u", 0x2000u + (p[i + 2] - 0x80u), 4);
    } else {
      out.append(text.substr(i, len));
    }
    i += len;
  }
  return out;
}

}  // namespace

std::string redact(std::string_view msg) {
  thread_local MatchContext ctx;
  return redact_in(msg, ctx);
}

std::string visible_text(std::string_view text) { return escaped(text, false); }

std::string log_message_text(std::string_view text) { return escaped(text, true); }

namespace detail {
std::string redact_with_match_limit(std::string_view msg, std::uint32_t match_limit) {
  MatchContext ctx(match_limit);
  return redact_in(msg, ctx);
}
}  // namespace detail

}  // namespace tyndle::core
