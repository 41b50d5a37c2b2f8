#include "bridge/network_log.h"

#include <chrono>
#include <cstdint>
#include <iterator>
#include <optional>
#include <string>

#include "util/errors.h"
#include "util/utf8.h"

namespace tyndle {

namespace {

// What a value takes in memory, roughly, as measured: a value in its parent;
// the text, list or member table it points to, with its allocation; and a
// member's key with its place in the member table and its index.
constexpr std::size_t kNode = 16, kHeap = 48, kKey = 80;
const std::string kEllipsis = "\xE2\x80\xA6";

// `text` whole when it is at most kMaxText bytes long, else its first
// kMaxText bytes, never ending inside a UTF-8 sequence, and the mark.
std::string cut_text(const std::string& text) {
  if (text.size() <= NetworkLog::kMaxText) return text;
  return text.substr(0, utf8_cut(text, NetworkLog::kMaxText)) + kEllipsis + "[cut from " + std::to_string(text.size()) +
         " bytes]";
}

// A copy of `value` with every text cut, its size taken from `room`; none,
// with nothing built past that point, once the copy would need more room.
std::optional<Json> bounded_copy(const Json& value, std::size_t& room) {
  const auto take = [&room](std::size_t n) {
    if (n > room) return false;
    room -= n;
    return true;
  };
  if (value.is_string()) {
    std::string text = cut_text(value.get_ref<const std::string&>());
    if (!take(kNode + kHeap + text.size())) return std::nullopt;
    return Json(std::move(text));
  }
  if (value.is_binary()) {
    if (!take(kNode + kHeap + value.get_binary().size())) return std::nullopt;
    return value;
  }
  if (!value.is_structured()) {
    if (!take(kNode)) return std::nullopt;
    return value;
  }
  if (!take(kNode + kHeap)) return std::nullopt;
  Json out = value.is_array() ? Json::array() : Json::object();
  for (auto it = value.begin(); it != value.end(); ++it) {
    std::optional<std::string> key;
    if (value.is_object()) {
      key = cut_text(it.key());
      if (!take(kKey + key->size())) return std::nullopt;
    }
    std::optional<Json> item = bounded_copy(it.value(), room);
    if (!item) return std::nullopt;
    if (key)
      out[*key] = std::move(*item);
    else
      out.push_back(std::move(*item));
  }
  return out;
}

// The short note that stands for a value too large to keep.
std::string not_kept(const Json& value) {
  const auto count = [](std::size_t n, const char* one, const char* many) {
    return std::to_string(n) + " " + (n == 1 ? one : many);
  };
  if (value.is_array()) return "[not kept: array of " + count(value.size(), "item", "items") + "]";
  if (value.is_object()) return "[not kept: object of " + count(value.size(), "member", "members") + "]";
  return "[not kept: " + std::string(value.type_name()) + " of " + count(value.get_binary().size(), "byte", "bytes") +
         "]";
}

// The members of `entry` in order, each value as bounded_copy keeps it
// within kMaxNested or else its note, while the whole stays within kMaxEntry;
// the members after the first that does not fit are counted in a last one.
Json bounded_entry(const Json& entry) {
  Json out = Json::object();
  std::size_t room = NetworkLog::kMaxEntry;
  std::size_t left_out = 0;
  for (auto it = entry.begin(); it != entry.end(); ++it) {
    std::string key = cut_text(it.key());
    std::size_t nested_room = NetworkLog::kMaxNested;
    std::optional<Json> value = bounded_copy(it.value(), nested_room);
    std::size_t size = NetworkLog::kMaxNested - nested_room;
    if (!value) {
      value = Json(not_kept(it.value()));
      size = kNode + kHeap + value->get_ref<const std::string&>().size();
    }
    size += kKey + key.size();
    if (size > room) {
      left_out = static_cast<std::size_t>(std::distance(it, entry.end()));
      break;
    }
    room -= size;
    out[key] = std::move(*value);
  }
  if (left_out > 0) out[kEllipsis] = "[not kept: " + std::to_string(left_out) + " more members]";
  return out;
}

}  // namespace

NetworkLog::NetworkLog(std::function<double()> now) : now_(std::move(now)) {}

double NetworkLog::now_default() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

void NetworkLog::record(const Json& entry) {
  if (!entry.is_object()) throw TypeError(std::string("entry must be an object, not ") + entry.type_name());
  Json stored = bounded_entry(entry);
  std::lock_guard<std::mutex> lock(lock_);
  // Stamped under the lock, so that the times rise in the list's order.
  stored["loggedAt"] = now_();
  entries_.push_back(std::move(stored));
  ++next_;
  while (entries_.size() > MAX_ENTRIES) entries_.pop_front();
}

Json NetworkLog::get_log() const {
  Json out = Json::array();
  std::lock_guard<std::mutex> lock(lock_);
  for (const Json& e : entries_) out.push_back(e);
  return out;
}

Json NetworkLog::changes_since(const Json& since) const {
  if (!since.is_number_integer() || (!since.is_number_unsigned() && since.get<std::int64_t>() < 0))
    throw TypeError("since must be a whole number of 0 or more");
  const auto from = since.get<std::uint64_t>();
  Json entries = Json::array();
  std::lock_guard<std::mutex> lock(lock_);
  const std::uint64_t first = next_ - entries_.size();
  for (std::uint64_t n = from < first || from > next_ ? first : from; n < next_; ++n)
    entries.push_back(entries_[n - first]);
  Json out = Json::object();
  out["first"] = first;
  out["next"] = next_;
  out["entries"] = std::move(entries);
  return out;
}

void NetworkLog::clear() {
  std::lock_guard<std::mutex> lock(lock_);
  entries_.clear();
}

}  // namespace tyndle
