#include "shell/logsafe.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>
#include <unordered_map>
#include <vector>

#include "shell/logsafe_rules.h"
#include "util/basics.h"
#include "util/utf8.h"

namespace tyndle {

namespace {

using namespace detail;

// How the redactor works: a first look finds where a secret name could be,
// in the message or in its decoded view, and a message with none stays as it
// is. Otherwise the message is read once more in a decoded view, where every
// %XX and \u00XX that stands for an ASCII character is replaced by it, again
// and again until none is left (a decoded character may complete the next
// escape: %2541 becomes %41 and then A). Each character of the view knows the
// first byte of the message it came from and its depth: how many decodings of
// each kind it took to appear. A key is read at the depth of its deepest
// character; characters deeper than that are still encoded where the key is
// read, so they belong to its value and never end it. After a value is
// masked the search goes on inside it. Each value becomes a range of the
// message as written, replaced by "***": every byte that is not a secret
// stays as written. Passes repeat until one changes nothing, so that what a
// pass made (a value cut short by "***") is read as the next reader will.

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

MatchContext& thread_context() {
  thread_local MatchContext ctx;
  return ctx;
}

// How many decodings a character of the decoded view took, counted apart
// for %XX and for \u00XX: the two are escapes of different writers, and a
// key letter written \u0070 does not make a value's %22 its closing quote.
// Each count stops at 255.
struct Depth {
  uint8_t percent = 0, unicode = 0;
  Depth with(Depth o) const { return {std::max(percent, o.percent), std::max(unicode, o.unicode)}; }
  bool deeper_than(Depth o) const { return percent > o.percent || unicode > o.unicode; }
  bool written() const { return percent == 0 && unicode == 0; }
};

// The decoded reading of the message. origin[i] is the offset in the message
// of the first byte that character i came from (origin[size] is the
// message's size); depth[i] how many decodings it took, at most 255.
// A message without escapes is its own view: both tables stay empty.
struct View {
  std::string text;
  std::vector<uint32_t> origin;
  std::vector<Depth> depth;
  size_t origin_of(size_t i) const { return origin.empty() ? i : origin[i]; }
  Depth depth_of(size_t i) const { return depth.empty() ? Depth{} : depth[i]; }
};

// The ASCII character that the escape ending the view stands for: %XX (3
// characters) or \u00XX (6); 0 when the view does not end in one.
int escape_at_end(const std::string& s, size_t* length) {
  const size_t n = s.size();
  if (n < 3) return 0;
  const int hi = hex_value(s[n - 2]), lo = hex_value(s[n - 1]);
  if (hi < 0 || lo < 0 || hi > 7) return 0;  // only ASCII is decoded
  if (s[n - 3] == '%') {
    *length = 3;
    return hi * 16 + lo;
  }
  if (n >= 6 && s[n - 6] == '\\' && (s[n - 5] == 'u' || s[n - 5] == 'U') && s[n - 4] == '0' && s[n - 3] == '0') {
    *length = 6;
    return hi * 16 + lo;
  }
  return 0;
}

bool has_escapes(std::string_view msg) {
  return msg.find('%') != std::string_view::npos || msg.find('\\') != std::string_view::npos;
}

// Bytes that decode to something other than ASCII stay encoded: they are
// never a name, a quote or a separator, and decoding them could swallow the
// first letters of a name (%ac + cess_token).
View decoded(std::string_view msg) {
  View v;
  if (!has_escapes(msg)) {
    v.text = std::string(msg);
    return v;
  }
  v.text.reserve(msg.size());
  v.origin.reserve(msg.size() + 1);
  v.depth.reserve(msg.size());
  for (size_t i = 0; i < msg.size(); ++i) {
    v.text += msg[i];
    v.origin.push_back(static_cast<uint32_t>(i));
    v.depth.push_back({});
    size_t length = 0;
    while (int c = escape_at_end(v.text, &length)) {
      const size_t at = v.text.size() - length;
      Depth deepest;
      for (size_t k = at; k < v.text.size(); ++k) deepest = deepest.with(v.depth[k]);
      v.text.resize(at + 1);
      v.text[at] = static_cast<char>(c);
      v.origin.resize(at + 1);
      v.depth.resize(at + 1);
      uint8_t& level = length == 3 ? deepest.percent : deepest.unicode;
      if (level < 255) ++level;
      v.depth[at] = deepest;
    }
  }
  v.origin.push_back(static_cast<uint32_t>(msg.size()));
  return v;
}

// Whether the message's line feeds end its lines (a message as written to
// the log), or the whole text becomes one line (a log piece, whose line
// feeds are escaped after redaction).
enum class Lines { Kept, One };

// A line feed that ends no line (a decoded one, or any in a one-line piece)
// becomes a vertical tab: white space and a line break like it, but no line
// end, so that values and keys read across it as they will once it is shown
// as \x0a.
void mark_line_ends(View& v, Lines lines) {
  if ((lines == Lines::Kept && v.depth.empty()) || v.text.find('\n') == std::string::npos) return;
  for (size_t i = 0; i < v.text.size(); ++i)
    if (v.text[i] == '\n' && (lines == Lines::One || !v.depth_of(i).written())) v.text[i] = '\v';
}

struct Range {
  size_t begin, end;  // in the message; begin == end inserts "***"
  bool failed = false;
};

// A matcher error; `at` is where the search started, in the message.
struct MatchFailed {
  size_t at;
};

using MatchData = std::unique_ptr<pcre2_match_data, decltype(&pcre2_match_data_free)>;

bool is_quote(char c) { return c == '\'' || c == '"'; }

// What ends the backward look for a quoted key's opening quote (blanks do
// not: "sms otp" is a key).
bool ends_a_key(char c) {
  const auto u = static_cast<unsigned char>(c);
  return u < 0x80 && (u < ' ' || u == 0x7F || std::strchr("\\=:,;{}[]()<>&#?|", c) != nullptr);
}

// The values of one message, found in its decoded view.
class Finder {
 public:
  Finder(const View& view, MatchContext& ctx, const std::vector<uint32_t>& candidates)
      : v_(view), s_(view.text), ctx_(ctx), candidates_(candidates) {}

  void run(std::vector<Range>& out) {
    const pcre2_code* re = key_re(!v_.depth.empty());
    MatchData md(pcre2_match_data_create_from_pattern(re, nullptr), &pcre2_match_data_free);
    if (!md) throw MatchFailed{0};
    size_t offset = 0, next = 0;
    while (offset < s_.size()) {
      // Only near a place the first look found can a name start.
      while (next < candidates_.size() && candidates_[next] < offset) ++next;
      if (next == candidates_.size()) break;
      size_t from = std::max(offset, candidates_[next] > kNameWindow ? candidates_[next] - kNameWindow : size_t{0});
      while (from > offset && utf8_continuation(s_[from])) --from;
      const int rc = pcre2_match(re, reinterpret_cast<PCRE2_SPTR>(s_.data()), s_.size(), from, PCRE2_NO_UTF_CHECK,
                                 md.get(), ctx_.context);
      if (rc == PCRE2_ERROR_NOMATCH) break;
      if (rc < 0) throw MatchFailed{v_.origin_of(from)};
      offset = value_of(pcre2_get_ovector_pointer(md.get()), rc, out);
    }
  }

 private:
  static bool set(const PCRE2_SIZE* ov, int rc, int group) { return group < rc && ov[2 * group] != PCRE2_UNSET; }

  bool opaque(size_t i) const { return v_.depth_of(i).percent > d_.percent || v_.depth_of(i).unicode > d_.unicode; }

  // Where the line of i ends: the first line feed of the message as written.
  size_t line_end(size_t i) const {
    while (i < s_.size() && !(s_[i] == '\n' && v_.depth_of(i).written())) ++i;
    return i;
  }

  // Backslashes right before i that are read at the key's depth.
  size_t slashes_before(size_t i) const {
    size_t run = 0;
    while (run < i && s_[i - 1 - run] == '\\' && !opaque(i - 1 - run)) ++run;
    return run;
  }

  void mask(std::vector<Range>& out, size_t begin, size_t end) const {
    out.push_back({v_.origin_of(begin), v_.origin_of(end)});
  }

  // Whether the name at `name` may start a key here: a character still
  // encoded where the name is read ends the word before it.
  bool starts_key(size_t name, SecretNameKind kind) const {
    const Depth at = v_.depth_of(name);
    return name_starts_key(s_, name, kind, [&](size_t i) { return v_.depth_of(i).deeper_than(at); });
  }

  // The opening quote of a quoted key whose name starts at `name` (the key
  // may hold more before it: "user_password", "sms otp"); npos when there is
  // none.
  size_t opening_quote(size_t name) const {
    for (size_t i = name; i > 0; --i) {
      if (is_quote(s_[i - 1])) return i - 1;
      if (ends_a_key(s_[i - 1])) break;
    }
    return std::string::npos;
  }

  // The match at ov read as a key and its value; returns where to search on.
  size_t value_of(const PCRE2_SIZE* ov, int rc, std::vector<Range>& out) {
    const int group = matched_name_group(ov, rc);
    const size_t name = ov[2 * group];
    kind_ = matched_kind(ov, rc);
    if (!starts_key(name, kind_)) return name + 1;
    const bool quoted_key = set(ov, rc, kKeyClose);
    size_t start = name;
    if (quoted_key) {
      // Keys end where separators do, so these looks back never overlap.
      start = opening_quote(name);
      // An opening quote past a separator ("db=password") or none at all (a
      // text cut short) still leaves a key before its separator: its value
      // is masked, not let through.
      if (start == std::string::npos) start = name;
      // "exit code": code and oid are the whole key or none.
      if (kind_ == SecretNameKind::WholeKey && !whole_key(s_, name)) return name + 1;
    } else {
      const bool loose = s_[ov[2 * kSeparator]] == ':' || ov[2 * kBlanks + 1] > ov[2 * kBlanks];
      if (kind_ == SecretNameKind::WholeKey && loose && !whole_key(s_, name)) return name + 1;
    }
    size_t value = set(ov, rc, kValueSlashes) ? ov[2 * kValueSlashes] : ov[1];
    const size_t separator_end = ov[2 * kSeparator + 1];
    Depth key_depth;
    for (size_t i = start; i < separator_end; ++i) key_depth = key_depth.with(v_.depth_of(i));
    d_ = key_depth;
    for (size_t i = separator_end; i < ov[1]; ++i) d_ = d_.with(v_.depth_of(i));
    if (d_.percent > kMaxDecodeDepth || d_.unicode > kMaxDecodeDepth) return to_line_end(out, value);
    if (d_.deeper_than(key_depth)) {
      // What follows the separator is encoded deeper than the key: where
      // the key is read, it is still an unquoted value (code=%22S%22TAIL).
      // That reading is masked too; the deeper one (a quote, a bracket,
      // blanks) is read below.
      const Depth deeper = d_;
      d_ = key_depth;
      unquoted(out, after_blanks(separator_end, s_.size()), quoted_key);
      d_ = deeper;
    }

    if (set(ov, rc, kValueQuote)) return quoted(ov, out);
    if (set(ov, rc, kNested)) return nested(out, ov[2 * kNested], key_escapes(ov, rc));
    // A header's value is the rest of its line: a credential may hold
    // blanks and commas (Digest, AWS4-HMAC-SHA256).
    if (kind_ == SecretNameKind::Header) return to_line_end(out, after_scheme(value, s_.size()));
    return unquoted(out, value, quoted_key);
  }

  // A quoted value: up to its closing quote, or to the end of its line.
  size_t quoted(const PCRE2_SIZE* ov, std::vector<Range>& out) {
    const size_t escapes = ov[2 * kValueSlashes + 1] - ov[2 * kValueSlashes];
    const size_t value = ov[2 * kValueQuote + 1];
    if (escapes > kMaxEscapeDepth) return to_line_end(out, value);
    if (!memo_room(s_[ov[2 * kValueQuote]] == '"' ? 0 : 1, escapes)) return to_line_end(out, value);
    size_t stop = 0;
    const size_t close = closing_quote(value, s_[ov[2 * kValueQuote]], escapes, &stop);
    if (close != std::string::npos) {
      mask(out, after_scheme(value, close - escapes), close - escapes);
      // The search goes on inside the value: a key there may have a value
      // that runs past this one's end ('a code=' S3CRET'), and the closing
      // quote may open the next key ("otp": ""password": "x").
      return value;
    }
    // Nothing closes it on its line: a line feed never belongs to a value,
    // so the value is masked to the end of its line (or of the message).
    mask(out, after_scheme(value, stop), stop);
    return stop;
  }

  // After an Authorization key, a scheme word and blanks stay before the
  // credential; `limit` is where the value ends at the latest.
  size_t after_scheme(size_t value, size_t limit) const {
    if (kind_ != SecretNameKind::Header || value >= limit) return value;
    const size_t word = scheme_at(s_, value);
    if (word == 0 || value + word > limit) return value;
    for (size_t i = value; i < value + word; ++i)
      if (opaque(i)) return value;
    const size_t credential = after_blanks(value + word, limit);
    return credential > value + word ? credential : value;
  }

  // Past the white space (as written) read at the key's depth from i, no
  // further than limit: an escape there belongs to the value.
  size_t after_blanks(size_t i, size_t limit) const {
    while (i < limit && !opaque(i)) {
      const size_t n = raw_blank_at(s_, i);
      if (n == 0 || i + n > limit) break;
      i += n;
    }
    return i;
  }

  // The backslashes that escape a quoted key's closing quote: the texts
  // nested in its value are escaped as deep.
  size_t key_escapes(const PCRE2_SIZE* ov, int rc) const {
    if (!set(ov, rc, kKeyClose)) return 0;
    return ov[2 * kKeyClose + 1] - ov[2 * kKeyClose] - 1;
  }

  size_t to_line_end(std::vector<Range>& out, size_t from) {
    const size_t end = line_end(from);
    mask(out, from, end);
    return end;
  }

  // An unquoted value: up to white space or a separator read at the key's
  // depth (, } ] after a quoted key; & # and quotes after a bare one).
  size_t unquoted(std::vector<Range>& out, size_t from, bool quoted_key) {
    const std::string_view stops = quoted_key ? ",}]" : "&#'\"";
    if (!memo_room(quoted_key ? 2 : 3, 0)) return to_line_end(out, from);
    // Every start inside a value found before ends where it ends.
    Memo& memo = memos_[memo_key(quoted_key ? 2 : 3, 0)];
    size_t i = from;
    if (memo.valid && from >= memo.from && from <= memo.stop) {
      i = memo.stop;
    } else {
      while (i < s_.size()) {
        if (!opaque(i) && (stops.find(s_[i]) != std::string_view::npos || space_at(s_, i) != 0)) break;
        ++i;
      }
      memo = {true, from, i, i};
    }
    size_t end = i;
    // Inside escaped quotes (\"code=x\") the backslash belongs to the quote.
    if (end < s_.size() && is_quote(s_[end]))
      while (end - from > 1 && s_[end - 1] == '\\') --end;
    if (end == from) return from;  // no value
    mask(out, from, end);
    // The search goes on inside the value: a key there (code=x(password: S)
    // may have a value that runs past this one's end.
    return from;
  }

  // A nested object or array, masked whole with its brackets: up to the
  // bracket that closes it, or to the end of its line. Quoted texts inside
  // are skipped; they are escaped `escapes` levels deep.
  size_t nested(std::vector<Range>& out, size_t from, size_t escapes) {
    if (escapes > kMaxEscapeDepth) return to_line_end(out, from);
    size_t level = 0;
    char in_text = 0;
    for (size_t i = from; i < s_.size(); ++i) {
      const char c = s_[i];
      if (c == '\n' && v_.depth_of(i).written()) break;
      if (opaque(i)) continue;
      if (is_quote(c) && (in_text == 0 || in_text == c) && slashes_before(i) % (2 * escapes + 2) == escapes) {
        in_text = in_text == 0 ? c : 0;
      } else if (in_text == 0 && (c == '{' || c == '[')) {
        ++level;
      } else if (in_text == 0 && (c == '}' || c == ']')) {
        if (--level == 0) {
          mask(out, from, i + 1);
          return i + 1;
        }
      }
    }
    return to_line_end(out, from);
  }

  // The closing quote of a value opened by `escapes` backslashes and a quote:
  // inside it an escaped quote has 2*escapes+1 backslashes before it, an
  // escaped backslash 2*escapes+2, so the closing quote is the first one
  // whose run of backslashes r satisfies r % (2*escapes+2) == escapes. npos
  // when there is none, with *stop set to where the search stopped: the end
  // of the line or of the text.
  size_t closing_quote(size_t from, char quote, size_t escapes, size_t* stop) {
    Memo& memo = memos_[memo_key(quote == '"' ? 0 : 1, escapes)];
    // A search from an earlier start that stopped at `stop` (a closing quote,
    // a line feed or the end) stops there from every later start up to it;
    // this keeps many openers, and the search inside values, linear.
    if (memo.valid && from >= memo.from && from <= memo.stop) {
      *stop = memo.stop;
      return memo.result;
    }
    size_t i = from;
    size_t result = std::string::npos;
    while (i < s_.size() && !(s_[i] == '\n' && v_.depth_of(i).written())) {
      if (s_[i] == quote && !opaque(i) && slashes_before(i) % (2 * escapes + 2) == escapes) {
        result = i;
        break;
      }
      ++i;
    }
    memo = {true, from, i, result};
    *stop = i;
    return result;
  }

  struct Memo {
    bool valid = false;
    size_t from = 0, stop = 0, result = 0;
  };
  const View& v_;
  const std::string& s_;
  MatchContext& ctx_;
  const std::vector<uint32_t>& candidates_;
  Depth d_;  // the depth of the key being read
  SecretNameKind kind_ = SecretNameKind::WholeKey;
  // One memo per kind of search (closing ' or ", unquoted after a quoted
  // or a bare key), escape depth and key depth.
  uint32_t memo_key(uint32_t kind, size_t escapes) const {
    return ((kind * (kMaxEscapeDepth + 1) + static_cast<uint32_t>(escapes)) * 256 + d_.percent) * 256 + d_.unicode;
  }
  std::unordered_map<uint32_t, Memo> memos_;
  bool memo_room(uint32_t kind, size_t escapes) const {
    return memos_.size() < kMaxSearchKinds || memos_.count(memo_key(kind, escapes)) != 0;
  }
};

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

// One pass over the message: the text with the values it finds masked, or
// nullopt when it finds none.
std::optional<std::string> redact_pass(std::string_view msg, MatchContext& ctx, Lines lines) {
  // Offsets of the decoded view are kept in 32 bits; nothing that large is a
  // log message, and it is not let through unread.
  if (msg.size() >= UINT32_MAX) return std::string(REDACTION_FAILED_NOTICE);
  std::vector<uint32_t> candidates;
  const bool escapes = has_escapes(msg);
  if (!escapes) {
    find_candidates(msg, candidates);
    if (candidates.empty()) return std::nullopt;
  }
  View view = decoded(msg);
  if (escapes) {
    find_candidates(view.text, candidates);
    if (candidates.empty()) return std::nullopt;
  }
  mark_line_ends(view, lines);
  sanitise(view.text);
  std::vector<Range> ranges;
  try {
    Finder(view, ctx, candidates).run(ranges);
  } catch (const MatchFailed& e) {
    ranges.push_back({std::min(e.at, msg.size()), msg.size(), true});
  }
  if (ranges.empty()) return std::nullopt;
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

// Passes until one changes nothing. A text that has not settled after
// `passes` passes is withheld whole: nothing else is known to be stable.
std::string redact_settled(std::string_view msg, MatchContext& ctx, Lines lines, int passes = kMaxPasses) {
  std::string text(msg);
  for (int pass = 0;; ++pass) {
    std::optional<std::string> next = redact_pass(text, ctx, lines);
    if (!next || *next == text) return text;
    if (pass == passes) return REDACTION_FAILED_NOTICE;
    text = std::move(*next);
  }
}

void append_escape(std::string& out, const char* prefix, unsigned value, int width) {
  static const char* const kHex = "0123456789abcdef";
  out += prefix;
  for (int shift = (width - 1) * 4; shift >= 0; shift -= 4) out += kHex[(value >> shift) & 0xF];
}

// Control characters, U+0085, U+2028, U+2029 and bytes that are not valid
// UTF-8 as \xNN or \uNNNN; line feeds and tabs stay when `keep_lines`.
std::string escaped(std::string_view text, bool keep_lines) {
  std::string out;
  out.reserve(text.size());
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  size_t i = 0;
  while (i < text.size()) {
    const size_t len = utf8_sequence_length(text, i);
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

// Redacted as it is written, then escaped, then redacted again as it is
// shown: whatever the escapes make of it, the result is what the next
// reader (the scrub) reads.
std::string shown(std::string_view text, Lines lines) {
  MatchContext& ctx = thread_context();
  return redact_settled(escaped(redact_settled(text, ctx, lines), lines == Lines::Kept), ctx, Lines::Kept);
}

}  // namespace

std::string redact(std::string_view msg) { return redact_settled(msg, thread_context(), Lines::Kept); }

std::string log_piece(std::string_view outside) { return shown(outside, Lines::One); }

std::string log_message(std::string_view msg) { return shown(msg, Lines::Kept); }

namespace detail {
std::string redact_with_match_limit(std::string_view msg, std::uint32_t match_limit) {
  MatchContext ctx(match_limit);
  return redact_settled(msg, ctx, Lines::Kept);
}

std::string redact_with_passes(std::string_view msg, int passes) {
  return redact_settled(msg, thread_context(), Lines::Kept, passes);
}
}  // namespace detail

}  // namespace tyndle
