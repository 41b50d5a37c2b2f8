/*
 * Turns a hardware-address query into colon-separated hex text, and two readings of per-interface
 * byte counters into a per-second rate. network_speed reads the counters, sleeps the sample
 * interval (through the sampler's sleep when one is given), reads again and passes both readings
 * to speed_between, which sums each interface's growth and doubles it. A throwing query becomes an
 * empty address or zero speeds.
 */
#include "bridge/device.h"

#include <exception>
#include <limits>
#include <thread>

namespace tyndle {

namespace {

constexpr std::uint64_t kMulticastBit = std::uint64_t{1} << 40;
constexpr std::chrono::milliseconds kSampleInterval{500};
// The sample is half a second long; the rate is per second.
constexpr std::uint64_t kPerSecond = 2;

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  // Clamps instead of wrapping: with a = max - 1 and b = 5, b exceeds the headroom of 1, so the
  // sum is max.
  return b > std::numeric_limits<std::uint64_t>::max() - a ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// A counter that went down answers 0 rather than wrapping to a huge unsigned value.
std::uint64_t growth(std::uint64_t before, std::uint64_t after) { return after >= before ? after - before : 0; }

}  // namespace

std::string device_mac(const std::function<std::uint64_t()>& query) {
  std::uint64_t node = 0;
  try {
    node = query();
  } catch (const std::exception&) {
    return "";
  }
  if (node & kMulticastBit) return "";
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  // Shifts 40, 32, …, 0 take six octets, highest first: 0x0123456789ab gives "01:23:45:67:89:ab".
  for (int shift = 40; shift >= 0; shift -= 8) {
    const unsigned octet = static_cast<unsigned>((node >> shift) & 0xFF);
    if (!out.empty()) out += ':';
    out += kHex[octet >> 4];
    out += kHex[octet & 0xF];
  }
  return out;
}

NetworkSpeed speed_between(const NetCounters& before, const NetCounters& after) {
  std::uint64_t sent = 0;
  std::uint64_t received = 0;
  for (const auto& [name, now] : after) {
    const auto then = before.find(name);
    // An interface that appeared between the readings has no starting count, so it adds nothing.
    if (then == before.end()) continue;
    sent = saturating_add(sent, growth(then->second.sent, now.sent));
    received = saturating_add(received, growth(then->second.received, now.received));
  }
  const auto per_second = [](std::uint64_t n) {
    // Checks before doubling so that the product never overflows; it clamps to max instead.
    return n > std::numeric_limits<std::uint64_t>::max() / kPerSecond ? std::numeric_limits<std::uint64_t>::max()
                                                                      : n * kPerSecond;
  };
  return NetworkSpeed{per_second(sent), per_second(received)};
}

NetworkSpeed network_speed(const SpeedSampler& sampler) {
  try {
    const auto before = sampler.read();
    if (sampler.sleep) {
      sampler.sleep(kSampleInterval);
    } else {
      std::this_thread::sleep_for(kSampleInterval);
    }
    const auto after = sampler.read();
    return speed_between(before, after);
  } catch (const std::exception&) {
    return NetworkSpeed{};
  }
}

}  // namespace tyndle
