#include "util/json.h"

#include <sys/random.h>

#include <bit>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstring>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

namespace tyndle {

namespace {

struct SipKey {
  std::uint64_t k0 = 0;
  std::uint64_t k1 = 0;
};

SipKey draw_sip_key() {
  SipKey key;
  std::uint64_t words[2] = {};
  if (::getrandom(words, sizeof words, GRND_NONBLOCK) == static_cast<ssize_t>(sizeof words)) {
    key.k0 = words[0];
    key.k1 = words[1];
  } else {
    // Early in boot: the hash still spreads keys, only a flood of chosen keys
    // could find collisions.
    key.k0 = static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    key.k1 = reinterpret_cast<std::uintptr_t>(&key) ^ 0x9e3779b97f4a7c15ULL;
  }
  return key;
}

struct SipState {
  std::uint64_t v0, v1, v2, v3;

  void round() {
    v0 += v1;
    v1 = std::rotl(v1, 13);
    v1 ^= v0;
    v0 = std::rotl(v0, 32);
    v2 += v3;
    v3 = std::rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = std::rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = std::rotl(v1, 17);
    v1 ^= v2;
    v2 = std::rotl(v2, 32);
  }

  void absorb(std::uint64_t m) {
    v3 ^= m;
    round();
    v0 ^= m;
  }
};

// -?(0|[1-9][0-9]*)
bool is_integer_literal(std::string_view text) {
  if (!text.empty() && text.front() == '-') text.remove_prefix(1);
  if (text.empty() || (text.front() == '0' && text.size() > 1)) return false;
  for (const char c : text)
    if (c < '0' || c > '9') return false;
  return true;
}

double to_double(std::string_view digits) {
  double out = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), out);
  // The parser only keeps integers that a double holds; past that (a value
  // made elsewhere) the nearest double is the infinity of its sign.
  if (error == std::errc::result_out_of_range) return digits.front() == '-' ? -HUGE_VAL : HUGE_VAL;
  (void)end;
  return out;
}

// Builds the value from nlohmann's parser, as its own DOM builder does, with
// integers too large for 64 bits kept as their text. The parser passes a
// number's literal text along with its value; only an integer that did not
// fit 64 bits reaches number_float without a fraction or an exponent.
class JsonBuilder {
 public:
  explicit JsonBuilder(int max_depth) : max_depth_(static_cast<std::size_t>(max_depth)) {}

  Json take() { return std::move(root_); }

  bool null() { return put(Json(nullptr)); }
  bool boolean(bool v) { return put(Json(v)); }
  bool number_integer(Json::number_integer_t v) { return put(Json(v)); }
  bool number_unsigned(Json::number_unsigned_t v) { return put(Json(v)); }
  bool number_float(Json::number_float_t v, const Json::string_t& text) {
    return put(is_integer_literal(text) ? big_integer(text) : Json(v));
  }
  bool string(Json::string_t& v) { return put(Json(std::move(v))); }
  bool binary(Json::binary_t& v) { return put(Json::binary(std::move(v))); }
  bool start_object(std::size_t) { return open(Json::object()); }
  bool key(Json::string_t& name) {
    // An existing member is taken again, so the last value wins where the
    // first one stood.
    member_ = &(*stack_.back())[std::move(name)];
    return true;
  }
  bool end_object() { return close(); }
  bool start_array(std::size_t) { return open(Json::array()); }
  bool end_array() { return close(); }
  bool parse_error(std::size_t, const std::string&, const Json::exception& e) {
    throw ValueError(std::string("not valid JSON: ") + e.what());
  }

 private:
  // Places a finished value; answers where it now lives.
  Json* place(Json&& v) {
    if (stack_.empty()) {
      root_ = std::move(v);
      return &root_;
    }
    Json& parent = *stack_.back();
    if (parent.is_array()) {
      parent.push_back(std::move(v));
      return &parent.back();
    }
    *member_ = std::move(v);
    return member_;
  }
  bool put(Json&& v) {
    place(std::move(v));
    return true;
  }
  bool open(Json&& container) {
    // The text was measured before the parse; this only keeps the promise
    // should the two counts ever differ.
    if (stack_.size() >= max_depth_)
      throw JsonTooDeep("JSON nested deeper than " + std::to_string(max_depth_) + " levels");
    stack_.push_back(place(std::move(container)));
    return true;
  }
  bool close() {
    stack_.pop_back();
    return true;
  }

  std::size_t max_depth_;
  Json root_;
  std::vector<Json*> stack_;  // the open arrays and objects, innermost last
  Json* member_ = nullptr;    // the member named by the last key
};

bool contains_binary(const Json& value) {
  std::vector<const Json*> todo{&value};
  while (!todo.empty()) {
    const Json* v = todo.back();
    todo.pop_back();
    if (v->is_binary()) return true;
    if (v->is_structured())
      for (const auto& child : *v) todo.push_back(&child);
  }
  return false;
}

std::string dump_scalar(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

void append_wire(std::string& out, const Json& value) {
  if (value.is_binary()) {
    if (!is_big_integer(value)) throw ValueError("cannot write a JSON value of type binary");
    out += big_integer_text(value);
  } else if (value.is_object()) {
    out += '{';
    bool first = true;
    for (auto it = value.begin(); it != value.end(); ++it) {
      if (!first) out += ',';
      first = false;
      out += dump_scalar(Json(it.key()));
      out += ':';
      append_wire(out, it.value());
    }
    out += '}';
  } else if (value.is_array()) {
    out += '[';
    bool first = true;
    for (const auto& item : value) {
      if (!first) out += ',';
      first = false;
      append_wire(out, item);
    }
    out += ']';
  } else {
    out += dump_scalar(value);
  }
}

}  // namespace

std::uint64_t json_key_hash(std::string_view key) noexcept {
  static const SipKey sip_key = draw_sip_key();
  SipState s{sip_key.k0 ^ 0x736f6d6570736575ULL, sip_key.k1 ^ 0x646f72616e646f6dULL, sip_key.k0 ^ 0x6c7967656e657261ULL,
             sip_key.k1 ^ 0x7465646279746573ULL};
  const char* p = key.data();
  const std::size_t full = key.size() / 8 * 8;
  for (std::size_t i = 0; i < full; i += 8) {
    std::uint64_t m = 0;
    std::memcpy(&m, p + i, 8);
    s.absorb(m);
  }
  std::uint64_t last = static_cast<std::uint64_t>(key.size()) << 56;
  for (std::size_t i = full; i < key.size(); ++i)
    last |= static_cast<std::uint64_t>(static_cast<unsigned char>(p[i])) << (8 * (i - full));
  s.absorb(last);
  s.v2 ^= 0xff;
  s.round();
  s.round();
  s.round();
  return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

// Brackets inside strings do not count; a backslash in a string hides the
// character after it. The parser stops at the first error, so on invalid
// text it never gets deeper than the brackets before that error, and it
// takes a NUL byte outside a string for the end of the text, as this count
// does.
int json_nesting_depth(std::string_view text, int limit) {
  int depth = 0;
  int deepest = 0;
  bool in_string = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '\0') {
      break;
    } else if (c == '[' || c == '{') {
      if (++depth > deepest) deepest = depth;
      if (deepest > limit) break;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return deepest;
}

Json parse_json_limited(std::string_view text, int max_depth) {
  if (json_nesting_depth(text, max_depth) > max_depth)
    throw JsonTooDeep("JSON nested deeper than " + std::to_string(max_depth) + " levels");
  JsonBuilder builder(max_depth);
  Json::sax_parse(text.begin(), text.end(), &builder);
  // The parser ends a text at a NUL byte outside a string and ignores the
  // rest; a NUL inside a string it refuses itself. JSON has no NUL byte
  // outside a string, and what follows one must not vanish unseen.
  if (text.find('\0') != std::string_view::npos) throw ValueError("not valid JSON: a NUL byte outside a string");
  return builder.take();
}

Json big_integer(std::string_view text) {
  if (!is_integer_literal(text)) throw ValueError("not a JSON integer: " + std::string(text));
  return Json::binary(Json::binary_t::container_type(text.begin(), text.end()), kBigIntegerSubtype);
}

bool is_big_integer(const Json& value) {
  if (!value.is_binary()) return false;
  const Json::binary_t& bytes = value.get_binary();
  return bytes.has_subtype() && bytes.subtype() == kBigIntegerSubtype;
}

std::string_view big_integer_text(const Json& value) {
  if (!is_big_integer(value)) return {};
  const Json::binary_t& bytes = value.get_binary();
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

void big_integers_to_doubles(Json& value) {
  std::vector<Json*> todo{&value};
  while (!todo.empty()) {
    Json* v = todo.back();
    todo.pop_back();
    if (v->is_structured()) {
      for (auto& child : *v) todo.push_back(&child);
    } else if (is_big_integer(*v)) {
      *v = Json(to_double(big_integer_text(*v)));
    }
  }
}

std::string json_wire_text(const Json& value) {
  if (!contains_binary(value)) return value.dump(-1, ' ', false, Json::error_handler_t::replace);
  std::string out;
  append_wire(out, value);
  return out;
}

}  // namespace tyndle
