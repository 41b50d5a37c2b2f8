// The bridge's machine facts: the computer's hardware address in the form the
// page sends with its uploads, and the network throughput over half a second.
//
// Both take their platform query as a parameter, with the live machine as the
// default. Thread-safety: no state; any thread may call these at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "platform/system_facts_linux.h"

namespace tyndle {

// The hardware address as "aa:bb:cc:dd:ee:ff" (lower-case, two digits per
// octet, most significant octet first). "" when the query throws, and when bit
// 40 of its answer (the multicast bit, which a made-up address carries) is set.
// Never throws.
std::string device_mac(const std::function<std::uint64_t()>& query = [] { return hardware_address(); });

// Bytes per second over a half-second sample, in this order.
struct NetworkSpeed {
  std::uint64_t upload = 0;
  std::uint64_t download = 0;
  bool operator==(const NetworkSpeed&) const = default;
};

// The rate between two readings, taken half a second apart: each interface's
// growth times 2. An interface missing from either reading, or whose counter
// went down (it was reset), adds nothing, so the rate is never negative.
NetworkSpeed speed_between(const NetCounters& before, const NetCounters& after);

struct SpeedSampler {
  std::function<NetCounters()> read = [] { return read_net_counters(); };
  std::function<void(std::chrono::milliseconds)> sleep;  // empty: the calling thread sleeps
};

// Reads the counters, sleeps 0.5 s, reads them again and answers the rate.
// Any error of reading answers zeros. Never throws.
NetworkSpeed network_speed(const SpeedSampler& sampler = {});

}  // namespace tyndle
