// Callback URL text: percent normalisation, UTF-8 with replacement, the
// recognised parameters and the answers built from them.
#include <glib.h>

#include <array>
#include <cmath>

#include "shell/logsafe.h"
#include "signin/oauth_bridge.h"
#include "util/basics.h"
#include "util/errors.h"
#include "util/number_text.h"
#include "util/quoted_repr.h"
#include "util/utf8.h"

namespace tyndle {

namespace {

constexpr const char* REPLACEMENT = "\xEF\xBF\xBD";

bool is_hex_escape(const std::string& s, size_t i) {
  return s[i] == '%' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 && hex_value(s[i + 2]) >= 0;
}

// One decoding pass: each run of escapes becomes bytes read as UTF-8. A
// literal ASCII character ends any sequence, so decoding runs alone is the
// same as decoding each ASCII stretch whole.
std::string unquote_once(const std::string& s) {
  if (s.find('%') == std::string::npos) return s;
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    if (!is_hex_escape(s, i)) {
      out += s[i++];
      continue;
    }
    std::string run;
    for (; i < s.size() && is_hex_escape(s, i); i += 3)
      run += static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2]));
    out += decode_utf8_replacing(run);
  }
  return out;
}

constexpr std::array<std::string_view, 8> PARAM_NAMES = {"access_token", "code", "id_token",      "state",
                                                         "error",        "oid",  "resetPassCode", "username"};

// The name of a parameter starting right after position `at`, or empty.
std::string_view param_name_at(std::string_view url, size_t at) {
  for (std::string_view name : PARAM_NAMES) {
    if (url.substr(at, name.size()) == name && at + name.size() < url.size() && url[at + name.size()] == '=')
      return name;
  }
  return {};
}

std::string host_of(const std::string& url) {
  g_autoptr(GUri) uri = g_uri_parse(url.c_str(), G_URI_FLAGS_PARSE_RELAXED, nullptr);
  if (!uri || !g_uri_get_host(uri)) return "";
  return ascii_lower(std::string_view(g_uri_get_host(uri)));
}

bool host_matches(const std::string& host, const std::vector<std::string>& patterns) {
  for (const std::string& p : patterns) {
    if (host == p) return true;
    if (host.size() > p.size() + 1 && host.compare(host.size() - p.size(), p.size(), p) == 0 &&
        host[host.size() - p.size() - 1] == '.')
      return true;
  }
  return false;
}

constexpr int kNormalizePasses = 3;

// Whether a parameter's value is masked: its name, percent-decoded, is a
// secret name as the redactor reads one.
bool is_secret_parameter(const std::string& name) { return is_secret_name(normalize_percent_encoding(name)); }

std::string masked_pieces(std::string_view text, int depth);

// One piece between separators, decoded to its normalized form, with the
// value masked when its name is a secret's. Pieces without "=" and values
// are decoded one level at a time and split again, so an encoded separator
// inside a secret never splits it.
std::string masked_piece(std::string_view piece, int depth) {
  const int passes_left = kNormalizePasses - depth;
  const size_t eq = piece.find('=');
  if (eq == std::string_view::npos) {
    if (passes_left == 0 || piece.find('%') == std::string_view::npos) return std::string(piece);
    return masked_pieces(normalize_percent_encoding(std::string(piece), 1), depth + 1);
  }
  const std::string name(piece.substr(0, eq));
  const std::string value(piece.substr(eq + 1));
  const std::string shown_name = normalize_percent_encoding(name, passes_left);
  if (is_secret_parameter(name)) return shown_name + "=***";
  if (passes_left == 0 || value.find('%') == std::string::npos) return shown_name + "=" + value;
  return shown_name + "=" + masked_pieces(normalize_percent_encoding(value, 1), depth + 1);
}

std::string masked_pieces(std::string_view text, int depth) {
  std::string out;
  size_t begin = 0;
  while (true) {
    const size_t sep = text.find_first_of("?#&", begin);
    out += masked_piece(text.substr(begin, sep == std::string_view::npos ? sep : sep - begin), depth);
    if (sep == std::string_view::npos) break;
    out += text[sep];
    begin = sep + 1;
  }
  return out;
}

// Whether a recognised parameter name or a secret name followed by "=" starts
// at `at` (the name itself up to the next "=", no separator inside).
bool known_name_at(std::string_view url, size_t at) {
  const size_t end = url.find_first_of("=?&#", at);
  if (end == std::string_view::npos || url[end] != '=') return false;
  const std::string_view name = url.substr(at, end - at);
  for (std::string_view known : PARAM_NAMES)
    if (name == known) return true;
  return is_secret_parameter(std::string(name));
}

void append_plain(std::string& out, const Json& value, int depth, bool nested);

void append_container(std::string& out, const Json& value, int depth) {
  if (value.is_array()) {
    out += '[';
    bool first = true;
    for (const Json& item : value) {
      if (!first) out += ", ";
      first = false;
      append_plain(out, item, depth + 1, true);
    }
    out += ']';
    return;
  }
  out += '{';
  bool first = true;
  for (auto it = value.begin(); it != value.end(); ++it) {
    if (!first) out += ", ";
    first = false;
    out += quoted_repr(redact(it.key()));
    out += ": ";
    append_plain(out, it.value(), depth + 1, true);
  }
  out += '}';
}

void append_plain(std::string& out, const Json& value, int depth, bool nested) {
  if (depth > 256) throw ValueError("value nested too deeply to log");
  switch (value.type()) {
    case Json::value_t::string:
      // Redacted before it is quoted: quoting doubles backslashes, and an
      // escaped quote inside a value (\") would then read as its end.
      out += nested ? quoted_repr(redact(value.get_ref<const std::string&>())) : value.get_ref<const std::string&>();
      return;
    case Json::value_t::boolean:
      out += value.get<bool>() ? "True" : "False";
      return;
    case Json::value_t::null:
      out += "None";
      return;
    case Json::value_t::number_integer:
      append_int(out, value.get<std::int64_t>());
      return;
    case Json::value_t::number_unsigned:
      append_uint(out, value.get<std::uint64_t>());
      return;
    case Json::value_t::number_float:
      append_shortest(out, value.get<double>());
      return;
    case Json::value_t::array:
    case Json::value_t::object:
      append_container(out, value, depth);
      return;
    default:
      throw ValueError(std::string("cannot log a value of type ") + value.type_name());
  }
}

}  // namespace

std::string decode_utf8_replacing(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  size_t i = 0;
  while (i < bytes.size()) {
    const auto b = static_cast<unsigned char>(bytes[i]);
    if (b < 0x80) {
      out += static_cast<char>(b);
      ++i;
      continue;
    }
    const Utf8Lead lead = utf8_lead(b);
    if (lead.length == 0) {
      out += REPLACEMENT;
      ++i;
      continue;
    }
    // Take continuation bytes while they fit; a short or broken sequence is
    // one maximal subpart, replaced once, and the breaking byte starts anew.
    size_t n = 1;
    while (n < lead.length && i + n < bytes.size()) {
      const auto c = static_cast<unsigned char>(bytes[i + n]);
      const bool fits = n == 1 ? (c >= lead.second_lo && c <= lead.second_hi) : (c >= 0x80 && c <= 0xBF);
      if (!fits) break;
      ++n;
    }
    if (n == lead.length)
      out.append(bytes.substr(i, n));
    else
      out += REPLACEMENT;
    i += n;
  }
  return out;
}

std::string callback_url_for_log(std::string_view url) {
  // Every secret is masked where it stands as written (redact reads it at
  // every depth of encoding); the rest is then shown decoded, with the
  // parameters of secret names masked again piece by piece.
  return masked_pieces(redact(url), 0);
}

std::string masked_decoded_callback_url(std::string_view url) {
  std::string out;
  out.reserve(url.size());
  size_t i = 0;
  while (i < url.size()) {
    const char c = url[i];
    out += c;
    ++i;
    if (c != '?' && c != '&' && c != '#') continue;
    const size_t eq = url.find_first_of("=?&#", i);
    if (eq == std::string_view::npos || url[eq] != '=') continue;
    if (!is_secret_parameter(std::string(url.substr(i, eq - i)))) continue;
    out.append(url.substr(i, eq + 1 - i));
    size_t end = eq + 1;
    while (end < url.size() && !((url[end] == '&' || url[end] == '#') && known_name_at(url, end + 1))) ++end;
    if (end > eq + 1) out += "***";
    i = end;
  }
  return out;
}

std::string normalize_percent_encoding(const std::string& url, int max_passes) {
  std::string current = url;
  for (int i = 0; i < max_passes; ++i) {
    std::string next = unquote_once(current);
    if (next == current) break;
    current = std::move(next);
  }
  return current;
}

std::optional<Json> extract_redirect_params(const std::string& url,
                                            const std::optional<std::vector<std::string>>& host_patterns) {
  if (host_patterns && !host_matches(host_of(url), *host_patterns)) return std::nullopt;
  Json params = Json::object();
  const std::string_view text = url;
  size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    const std::string_view name = (c == '?' || c == '&' || c == '#') ? param_name_at(text, i + 1) : "";
    if (name.empty()) {
      ++i;
      continue;
    }
    const size_t value_start = i + 1 + name.size() + 1;
    const size_t value_end = std::min(text.find_first_of("&#", value_start), text.size());
    if (value_end == value_start) {
      ++i;
      continue;
    }
    params[std::string(name)] = std::string(text.substr(value_start, value_end - value_start));
    i = value_end;
  }
  return params;
}

Json SignInResult::to_json() const {
  Json out = Json::object();
  out["ok"] = ok;
  if (ok)
    out["params"] = params;
  else
    out["error"] = error;
  return out;
}

SignInResult SignInResult::from_url(const std::optional<std::string>& url) {
  const Json params = extract_redirect_params(url.value_or(""), std::nullopt).value_or(Json::object());
  if (params.contains("error")) return {false, Json::object(), params["error"].get<std::string>()};
  if (params.empty()) return {false, Json::object(), "no params in callback"};
  return {true, params, ""};
}

WaitLimit WaitLimit::of_seconds(std::int64_t seconds) {
  std::string text;
  append_int(text, seconds);
  return {static_cast<double>(seconds), text};
}

WaitLimit WaitLimit::of_seconds(double seconds) {
  std::string text;
  append_shortest(text, seconds);
  return {seconds, text};
}

WaitLimit WaitLimit::from_json(const Json& value) {
  if (value.is_null()) return unlimited();
  if (value.is_number_unsigned()) {
    const auto v = value.get<std::uint64_t>();
    std::string text;
    append_uint(text, v);
    return {static_cast<double>(v), text};
  }
  if (value.is_number_integer()) return of_seconds(value.get<std::int64_t>());
  if (value.is_number_float()) return of_seconds(value.get<double>());
  throw TypeError(std::string("timeout must be a number or null, not ") + value.type_name());
}

std::string plain_text(const Json& value) {
  std::string out;
  append_plain(out, value, 0, false);
  return out;
}

}  // namespace tyndle
