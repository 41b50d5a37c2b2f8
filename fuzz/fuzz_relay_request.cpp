// The callback relay's reading of a request, on arbitrary bytes from any
// local client. The reader never answers anything but 204, 403, 501 or a
// close; the answer and the dispatched text are the same however the bytes
// are split; only a POST with the token dispatches, and what it dispatches
// is valid UTF-8 of a body within the limit.
#include <glib.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "signin/oauth_bridge.h"

using namespace tyndle;

namespace {

// Short, so that the fuzzer finds it; the rules do not depend on its length.
const std::string kToken = "t0k";
const RelayLimits kLimits{.max_header_bytes = 512, .max_body_bytes = 256};

void check(bool ok) {
  if (!ok) std::abort();
}

bool valid_utf8(std::string s) {
  for (char& c : s)
    if (c == '\0') c = ' ';  // GLib counts NUL as invalid
  return g_utf8_validate_len(s.data(), s.size(), nullptr);
}

struct Outcome {
  RelayAction action;
  std::string url;
};

// Feeds `bytes` in pieces of `step` bytes (0: all at once), then the end.
Outcome read_all(std::string_view bytes, size_t step) {
  RelayRequestReader reader(kToken, kLimits);
  RelayAction action = RelayAction::Read;
  if (step == 0) {
    action = reader.feed(bytes);
  } else {
    for (size_t at = 0; at < bytes.size(); at += step) {
      const RelayAction now = reader.feed(bytes.substr(at, step));
      // Once decided, the answer stays.
      check(action == RelayAction::Read || now == action);
      action = now;
    }
  }
  const RelayAction last = reader.finish();
  check(last != RelayAction::Read);
  check(action == RelayAction::Read || last == action);
  return {last, reader.url()};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t step = 1 + data[0] % 17;
  const std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);

  const Outcome whole = read_all(bytes, 0);
  for (const size_t s : {size_t{1}, step}) {
    const Outcome split = read_all(bytes, s);
    check(split.action == whole.action && split.url == whole.url);
  }

  const std::string_view answer = relay_answer(whole.action);
  switch (whole.action) {
    case RelayAction::Close:
      check(answer.empty() && whole.url.empty());
      break;
    case RelayAction::Dispatch:
      check(answer.substr(0, 13) == "HTTP/1.1 204 ");
      check(bytes.substr(0, 5) == "POST " && bytes.find(kToken) != std::string_view::npos);
      check(valid_utf8(whole.url) && whole.url.size() <= 3 * kLimits.max_body_bytes);
      break;
    case RelayAction::Forbidden:
      check(answer.substr(0, 13) == "HTTP/1.1 403 " && bytes.substr(0, 5) == "POST " && whole.url.empty());
      break;
    case RelayAction::NotImplemented:
      check(answer.substr(0, 13) == "HTTP/1.1 501 " && bytes.substr(0, 5) != "POST " && whole.url.empty());
      break;
    default:
      std::abort();
  }
  return 0;
}
