// parse_json_limited against nlohmann's parser on arbitrary text. The first
// byte picks the depth limit (small, so that it is often reached, or the
// bridge's own); the rest is the text.
//
// The parser's own view comes from a probe that only counts: how deep the
// parser got before it finished or stopped at an error, and that error.
//  - The pre-check's count is exactly the parser's depth for text the parser
//    accepts, and never less than the depth it reached for text it refuses.
//  - parse_json_limited refuses with JsonTooDeep when the parser's depth
//    exceeds the limit, and never refuses as too deep a text that the parser
//    accepts within the limit.
//  - Otherwise it agrees with the parser: it fails with the parser's own
//    message where the parser fails, and where the parser succeeds its value
//    (written by either writer, read back by nlohmann's ordered_json) is the
//    value that ordered_json parses from the text: same members in the same
//    order, a repeated key in its first place with its last value. The one
//    difference: the parser ends a text at a NUL byte outside a string and
//    accepts what came before; parse_json_limited refuses such a text.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "util/errors.h"
#include "util/json.h"
#include "util/json_text.h"

using namespace tyndle;
using Reference = nlohmann::ordered_json;

namespace {

// nlohmann's parser with a handler that builds nothing.
struct Probe {
  int depth = 0;
  int reached = 0;
  bool failed = false;
  std::string error;

  bool null() { return true; }
  bool boolean(bool) { return true; }
  bool number_integer(Reference::number_integer_t) { return true; }
  bool number_unsigned(Reference::number_unsigned_t) { return true; }
  bool number_float(Reference::number_float_t, const Reference::string_t&) { return true; }
  bool string(Reference::string_t&) { return true; }
  bool binary(Reference::binary_t&) { return true; }
  bool start_object(std::size_t) { return open(); }
  bool key(Reference::string_t&) { return true; }
  bool end_object() { return close(); }
  bool start_array(std::size_t) { return open(); }
  bool end_array() { return close(); }
  bool parse_error(std::size_t, const std::string&, const Reference::exception& e) {
    failed = true;
    error = e.what();
    return false;
  }

  bool open() {
    if (++depth > reached) reached = depth;
    return true;
  }
  bool close() {
    --depth;
    return true;
  }
};

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const int limit = (data[0] & 0x80) != 0 ? kJsonDepthLimit : 1 + data[0] % 8;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);

  Probe probe;
  Reference::sax_parse(text.begin(), text.end(), &probe);
  const int counted = json_nesting_depth(text, limit);
  const int capped = probe.reached > limit ? limit + 1 : probe.reached;
  check(probe.failed ? counted >= capped : counted == capped);

  const bool has_nul = text.find('\0') != std::string_view::npos;
  try {
    const Json value = parse_json_limited(text, limit);
    check(!probe.failed && probe.reached <= limit && !has_nul);
    const Reference expected = Reference::parse(text.begin(), text.end());
    check(Reference::parse(json_wire_text(value)) == expected);
    check(Reference::parse(json_text(value)) == expected);
  } catch (const JsonTooDeep&) {
    check(probe.reached > limit || probe.failed);
  } catch (const tyndle::ValueError& e) {
    check(probe.reached <= limit);
    if (probe.failed) {
      check(std::string(e.what()) == "not valid JSON: " + probe.error);
    } else {
      check(has_nul && std::string(e.what()) == "not valid JSON: a NUL byte outside a string");
    }
  }
  return 0;
}
