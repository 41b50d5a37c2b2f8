// The callback relay's reading of one request, fed the bytes as they arrive,
// so that the relay can read many connections side by side on one thread and
// the fuzzer can drive the rules without a socket.
#include <openssl/crypto.h>

#include <optional>
#include <vector>

#include "signin/oauth_bridge.h"
#include "util/basics.h"

namespace tyndle {

namespace {

constexpr std::string_view kAnswer204 = "HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n";
constexpr std::string_view kAnswer403 = "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
constexpr std::string_view kAnswer501 =
    "HTTP/1.1 501 Not Implemented\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";

std::string_view trimmed(std::string_view s) {
  constexpr std::string_view kBlank = " \t\r\n\f\v";
  const auto first = s.find_first_not_of(kBlank);
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(kBlank) - first + 1);
}

// A plain decimal (leading zeros allowed) of at most 18 significant digits.
std::optional<std::size_t> decimal(std::string_view text) {
  if (text.empty()) return std::nullopt;
  const std::string_view digits = text.substr(std::min(text.find_first_not_of('0'), text.size()));
  if (digits.size() > 18) return std::nullopt;
  std::size_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::size_t>(c - '0');
  }
  return value;
}

// A forwarder's request id: 1 to 64 letters, digits and "-".
bool request_id_like(std::string_view id) {
  if (id.empty() || id.size() > 64) return false;
  for (char c : id)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-')) return false;
  return true;
}

struct Header {
  std::string name;  // lower case
  std::string_view value;
};

// The one value of a header; nullopt when it is absent, and `repeated` set
// when it occurs more than once.
std::optional<std::string_view> only_value(const std::vector<Header>& headers, std::string_view name, bool& repeated) {
  std::optional<std::string_view> found;
  repeated = false;
  for (const Header& h : headers) {
    if (h.name != name) continue;
    repeated = found.has_value();
    found = h.value;
  }
  return found;
}

}  // namespace

RelayRequestReader::RelayRequestReader(std::string token, const RelayLimits& limits)
    : token_(std::move(token)), limits_(limits) {}

RelayAction RelayRequestReader::feed(std::string_view bytes) {
  if (action_ != RelayAction::Read) return action_;
  if (in_body_) {
    data_.append(bytes.substr(0, body_length_ - data_.size()));
    return action_ = read_body();
  }
  data_.append(bytes);
  return action_ = read_head();
}

RelayAction RelayRequestReader::finish() {
  if (action_ == RelayAction::Read) action_ = RelayAction::Close;
  return action_;
}

// The head ends at the first empty line: a line feed followed by a line feed
// or by a carriage return and a line feed.
RelayAction RelayRequestReader::read_head() {
  for (; scanned_ < data_.size(); ++scanned_) {
    if (data_[scanned_] != '\n') continue;
    const std::size_t line_start = scanned_ + 1;
    std::size_t body_at = 0;
    if (line_start < data_.size() && data_[line_start] == '\n') {
      body_at = line_start + 1;
    } else if (line_start + 1 < data_.size() && data_[line_start] == '\r' && data_[line_start + 1] == '\n') {
      body_at = line_start + 2;
    } else if (line_start + 1 >= data_.size() && (line_start == data_.size() || data_[line_start] == '\r')) {
      break;  // the next bytes decide
    } else {
      continue;
    }
    if (line_start > limits_.max_header_bytes) return RelayAction::Close;
    const RelayAction action = judge_head(std::string_view(data_).substr(0, line_start));
    if (action != RelayAction::Read) return action;
    data_.erase(0, body_at);
    if (data_.size() > body_length_) data_.resize(body_length_);
    in_body_ = true;
    return read_body();
  }
  // A head within the limit has shown its empty line by now.
  return data_.size() > limits_.max_header_bytes + 2 ? RelayAction::Close : RelayAction::Read;
}

// The request line and the headers, each ending in a line feed. Answers Read
// when the body is to be read next, with body_length_ set.
RelayAction RelayRequestReader::judge_head(std::string_view head) {
  std::vector<std::string_view> lines;
  for (std::size_t start = 0; start < head.size();) {
    const std::size_t end = head.find('\n', start);
    std::string_view line = head.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    start = end + 1;
  }
  const std::string_view first = lines.front();
  const auto sp1 = first.find(' ');
  const auto sp2 = first.rfind(' ');
  if (sp1 == std::string_view::npos || sp2 == sp1 || first.substr(sp2 + 1, 5) != "HTTP/") return RelayAction::Close;
  std::vector<Header> headers;
  for (std::size_t i = 1; i < lines.size(); ++i) {
    const auto colon = lines[i].find(':');
    if (colon == std::string_view::npos || colon == 0) return RelayAction::Close;
    headers.push_back({ascii_lower(lines[i].substr(0, colon)), trimmed(lines[i].substr(colon + 1))});
  }
  if (first.substr(0, sp1) != "POST") return RelayAction::NotImplemented;
  bool repeated = false;
  const std::optional<std::string_view> token = only_value(headers, "x-relay-token", repeated);
  if (!token || repeated || token->size() != token_.size() ||
      CRYPTO_memcmp(token->data(), token_.data(), token_.size()) != 0)
    return RelayAction::Forbidden;
  const std::optional<std::string_view> length_text = only_value(headers, "content-length", repeated);
  if (repeated) return RelayAction::Close;
  const std::optional<std::size_t> length = length_text ? decimal(*length_text) : 0;
  if (!length || *length > limits_.max_body_bytes) return RelayAction::Close;
  const std::optional<std::string_view> id = only_value(headers, "x-relay-request-id", repeated);
  if (repeated || (id && !request_id_like(*id))) return RelayAction::Close;
  request_id_ = id ? std::string(*id) : std::string();
  body_length_ = *length;
  return RelayAction::Read;
}

RelayAction RelayRequestReader::read_body() {
  if (data_.size() < body_length_) return RelayAction::Read;
  url_ = decode_utf8_replacing(data_);
  data_.clear();
  return RelayAction::Dispatch;
}

std::string_view relay_answer(RelayAction action) {
  switch (action) {
    case RelayAction::Dispatch:
      return kAnswer204;
    case RelayAction::Forbidden:
      return kAnswer403;
    case RelayAction::NotImplemented:
      return kAnswer501;
    default:
      return {};
  }
}

}  // namespace tyndle
