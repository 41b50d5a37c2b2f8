#include "bridge/network_log.h"

#include <chrono>

#include "util/errors.h"

namespace tyndle {

NetworkLog::NetworkLog(std::function<double()> now) : now_(std::move(now)) {}

double NetworkLog::now_default() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

void NetworkLog::record(const Json& entry) {
  if (!entry.is_object()) throw TypeError(std::string("entry must be an object, not ") + entry.type_name());
  Json stored = entry;
  std::lock_guard<std::mutex> lock(lock_);
  // Stamped under the lock, so that the times rise in the list's order.
  stored["loggedAt"] = now_();
  entries_.push_back(std::move(stored));
  while (entries_.size() > MAX_ENTRIES) entries_.pop_front();
}

Json NetworkLog::get_log() const {
  Json out = Json::array();
  std::lock_guard<std::mutex> lock(lock_);
  for (const Json& e : entries_) out.push_back(e);
  return out;
}

void NetworkLog::clear() {
  std::lock_guard<std::mutex> lock(lock_);
  entries_.clear();
}

}  // namespace tyndle
