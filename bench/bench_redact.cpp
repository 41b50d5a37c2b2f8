// redact() on 1 MiB messages shaped to make a redactor slow: names repeated
// without values, nesting that never closes, long chains of %25 and of
// backslashes, many quotes that never close. Each is timed (median of the
// runs) and printed as a ratio to a plain 1 MiB text of words and blanks,
// and as a ratio to the same shape at 256 KiB times 4 (1.00 is linear).
// The plain text's own speed is printed in MiB/s last: text without a
// secret name is what the start-up scrub reads most.
//
//   build/release/bench/bench_redact [runs=5]
#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "shell/logsafe.h"

namespace {

using Clock = std::chrono::steady_clock;

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

double time_ms(const std::string& text, int runs) {
  std::vector<double> times;
  size_t sink = 0;
  for (int r = 0; r < runs; ++r) {
    const auto t0 = Clock::now();
    sink += tyndle::redact(text).size();
    times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }
  if (sink == 0) std::printf("(empty)\n");
  return median(times);
}

// `unit` repeated up to `size` bytes, then `tail`.
std::string repeated(const std::string& unit, size_t size, const std::string& tail = "") {
  std::string out;
  out.reserve(size + tail.size());
  while (out.size() + unit.size() <= size) out += unit;
  return out + tail;
}

std::string percent_chain(size_t size) {
  // %25 repeated then 41: decodes one level per %25, down to "A".
  std::string out = "code=";
  out.reserve(size);
  while (out.size() + 3 <= size - 2) out += "%25";
  return out + "41";
}

std::string percent_encoded(const std::string& text) {
  static const char* const kHex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c)) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// Keys at every pairing of percent depth (0-5), \u00XX depth (0-2) and
// escape depth (0-3), each with a quote that never closes on the line.
std::string many_kinds(size_t size) {
  std::vector<std::string> keys;
  for (int percent = 0; percent < 6; ++percent) {
    for (int unicode = 0; unicode < 3; ++unicode) {
      std::string quote = unicode == 0 ? "\"" : "\\u0022";
      for (int u = 1; u < unicode; ++u) quote = "\\u005C" + quote.substr(1);
      for (int slashes = 0; slashes < 4; ++slashes) {
        std::string key = quote + "code" + quote + ": " + std::string(slashes, '\\') + quote + "x ";
        for (int p = 0; p < percent; ++p) key = percent_encoded(key);
        keys.push_back(key);
      }
    }
  }
  std::string out;
  while (out.size() < size)
    for (const auto& k : keys) out += k;
  return out;
}

std::string encoded_key_chain(size_t size) {
  // Keys at ever deeper encodings, each with a quote that never closes.
  std::string out;
  std::string quote = "%22";
  while (out.size() < size) {
    out += quote + "password" + quote + ":" + quote + "x ";
    quote = "%25" + quote.substr(1);
  }
  return out;
}

struct Shape {
  const char* name;
  std::function<std::string(size_t)> make;
};

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  constexpr size_t kMiB = size_t{1} << 20;
  const Shape shapes[] = {
      {"plain text (reference)", [](size_t n) { return repeated("lorem ipsum dolor sit amet ", n); }},
      {"password= repeated", [](size_t n) { return repeated("password=", n); }},
      {"password: repeated", [](size_t n) { return repeated("password: ", n); }},
      {"{\"password\": repeated", [](size_t n) { return repeated("{\"password\":", n); }},
      {"\"password\": \" never closed, lines", [](size_t n) { return repeated("\"password\": \"x\\\"\n", n); }},
      {"'otp': ' quotes that never close", [](size_t n) { return repeated("'otp': '\\'", n); }},
      {"%25 chain after code=", percent_chain},
      {"%25%25... (no digits)", [](size_t n) { return repeated("%25", n); }},
      {"encoded keys, each deeper", encoded_key_chain},
      {"keys of many encodings and escapes", many_kinds},
      {"\\u0022 keys and values", [](size_t n) { return repeated("\\u0022code\\u0022: \\u0022", n); }},
      {"backslashes then a quote", [](size_t n) { return "{\"password\": \"" + repeated("\\", n) + "\""; }},
      {"backslash-quote pairs", [](size_t n) { return "{\"password\": \"" + repeated("\\\"", n); }},
      {"nesting [ never closed", [](size_t n) { return "{\"code\": " + repeated("[{\"a\": \"}\\\"", n); }},
      {"exit code: 3 repeated", [](size_t n) { return repeated("exit code: 3 ", n); }},
      {"name letters only", [](size_t n) { return repeated("passwordcodeotp", n); }},
      {"camel-case keys repeated", [](size_t n) { return repeated("myAccessToken=", n); }},
      {"names after another script's letters", [](size_t n) { return repeated("\xC3\xA9-code=1%20", n); }},
      {"Authorization: Bearer repeated", [](size_t n) { return repeated("Authorization: Bearer ", n); }},
  };
  std::printf("redact() on 1 MiB messages, median of %d runs\n", runs);
  time_ms("warm-up: the patterns are compiled, code=x", 1);
  std::printf("%-38s %10s %16s %18s\n", "shape", "1 MiB ms", "x plain 1 MiB", "1 MiB / 4x256 KiB");
  double reference = 0;
  for (const Shape& shape : shapes) {
    const double big = time_ms(shape.make(kMiB), runs);
    const double quarter = time_ms(shape.make(kMiB / 4), runs);
    if (reference == 0) reference = big;
    std::printf("%-38s %10.2f %16.2f %18.2f\n", shape.name, big, big / reference, big / (4 * quarter));
  }
  std::printf("plain text: %.0f MiB/s\n", 1000.0 / reference);
  return 0;
}
