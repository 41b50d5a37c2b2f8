/*
 * Tests device_mac, which formats a 48-bit node as text, and hardware_address, which picks a node
 * from a fixture copy of a sys/class/net tree. It also tests parsing of net/dev counter text,
 * speed_between, which turns two counter readings into a speed, and network_speed, which takes two
 * readings through a SpeedSampler whose read and sleep the tests replace. Fixture tests use files
 * under kNet; the Live tests use the running machine.
 */
#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <cstdint>
#include <stdexcept>
#include <vector>

#include "bridge/device.h"
#include "platform/system_facts_linux.h"
#include "support/test_util.h"
#include "util/errors.h"

using namespace tyndle;
using namespace tyndle;

namespace {

const std::string kNet = std::string(TYNDLE_FIXTURES) + "/net";

TEST(DeviceMac, FormatsOctetsAndRefusesMulticastOrFailedQueries) {
  struct Case {
    std::uint64_t node;
    const char* text;
  };
  // Bit 40 is the low bit of the first octet, the multicast bit: 0x01, 0xff and 0x3b all have it
  // set, so each gives empty text. 0x02 has it clear, so that node is formatted.
  const Case cases[] = {
      {0x001122334455, "00:11:22:33:44:55"},  // leading zeros kept
      {0xa4b3c2d1e0ff, "a4:b3:c2:d1:e0:ff"},  // lower case
      {0x020000000001, "02:00:00:00:00:01"},  // locally administered: reported like any other
      {0x000000000000, "00:00:00:00:00:00"},
      {0x010000000000, ""},  // the multicast bit alone
      {0x0100005e00fb, ""},
      {0xffffffffffff, ""},
      {0x3b1234567890, ""},  // a made-up node: bit 40 set among random bits
  };
  // device_mac takes a callable that answers the node, so each case feeds its own value without
  // touching the machine.
  for (const auto& c : cases) EXPECT_EQ(device_mac([&] { return c.node; }), c.text) << std::hex << c.node;
  // Both an OsError and any other std::exception from the query give empty text, not a throw.
  EXPECT_EQ(device_mac([]() -> std::uint64_t { throw tyndle::OsError(ENOENT, "", "/sys/class/net"); }), "");
  EXPECT_EQ(device_mac([]() -> std::uint64_t { throw std::runtime_error("no query"); }), "");
}

TEST(HardwareAddress, PicksAPermanentBusAddressAndSkipsVirtualMulticastAndZero) {
  // eno1 sorts first but carries a random address; docker0 has no device;
  // enx0a is multicast, eth9 all zero, ib0 not Ethernet; enp3s0 sorts before
  // wlp2s0.
  EXPECT_EQ(hardware_address(kNet + "/sys_class_net"), 0x001b213a4f0cu);
  EXPECT_EQ(device_mac([] { return hardware_address(kNet + "/sys_class_net"); }), "00:1b:21:3a:4f:0c");
}

TEST(HardwareAddress, WithoutHardwareInterfacesAnswersAMulticastNodeAndTheMacIsEmpty) {
  // The test fixes no value here, only that bit 40 is set and the node stays below 2^48, checked
  // over eight calls.
  for (int i = 0; i < 8; ++i) {
    const std::uint64_t node = hardware_address(kNet + "/sys_class_net_virtual");
    EXPECT_NE(node & (std::uint64_t{1} << 40), 0u);
    EXPECT_LT(node, std::uint64_t{1} << 48);
  }
  EXPECT_EQ(device_mac([] { return hardware_address(kNet + "/sys_class_net_virtual"); }), "");
  // hardware_address itself throws on a missing folder; device_mac turns that into empty text.
  EXPECT_THROW(hardware_address(kNet + "/no_such_folder"), tyndle::OsError);
  EXPECT_EQ(device_mac([] { return hardware_address(kNet + "/no_such_folder"); }), "");
}

TEST(HardwareAddress, LiveMachineGivesTheSameWellFormedTextEachTime) {
  const std::string first = device_mac();
  // Empty text is allowed, since a machine may have no hardware interface. Otherwise there are six
  // lowercase hex pairs joined by colons at indexes 2, 5, 8, 11 and 14, so i % 3 == 2 marks each
  // colon.
  if (!first.empty()) {
    ASSERT_EQ(first.size(), 17u) << first;
    for (size_t i = 0; i < first.size(); ++i) {
      if (i % 3 == 2) {
        EXPECT_EQ(first[i], ':') << first;
      } else {
        EXPECT_TRUE(std::isdigit(static_cast<unsigned char>(first[i])) || (first[i] >= 'a' && first[i] <= 'f'))
            << first;
      }
    }
  }
  // A second call must give the same text, empty included.
  EXPECT_EQ(device_mac(), first);
}

TEST(NetDev, ParsesSixtyFourBitCountersWithoutLoopback) {
  const auto counters = read_net_counters(kNet + "/proc_net_dev_before");
  // Each value is {received, sent}. eth0's 4294967000 and wlan0's 5000000000 show that the
  // counters are kept as 64-bit numbers.
  const NetCounters expected{
      {"eth0", {4294967000u, 500u}},
      {"wlan0", {5000000000u, 10u}},
      {"usb0", {777777u, 888888u}},
      {"enx001122334455", {123456789012u, 222222222222u}},  // a long name runs into the colon
  };
  EXPECT_EQ(counters, expected);
}

TEST(NetDev, SkipsMalformedLinesAndRefusesATextWithoutCounters) {
  const std::string header =
      "Inter-|   Receive                                                |  Transmit\n"
      " face |bytes    packets errs drop fifo frame compressed multicast|bytes    packets errs drop fifo colls "
      "carrier compressed\n";
  const std::string lo = "    lo: 1 1 0 0 0 0 0 0 1 1 0 0 0 0 0 0\n";
  // A header plus only the loopback line gives an empty map without throwing, unlike a header
  // alone below.
  EXPECT_TRUE(parse_net_dev(header + lo).empty());
  const auto kept = parse_net_dev(header +
                                  "  eth0: 10 1 0 0 0 0 0 0 20 1 0 0 0 0 0 0\n"
                                  "  bad1: 10 1 0 0 0 0 0 0 20 1 0 0 0 0 0\n"                      // 15 fields
                                  "  bad2: -10 1 0 0 0 0 0 0 20 1 0 0 0 0 0 0\n"                   // negative
                                  "  bad3: 18446744073709551616 1 0 0 0 0 0 0 20 1 0 0 0 0 0 0\n"  // 2^64
                                  "  bad4: 0x10 1 0 0 0 0 0 0 20 1 0 0 0 0 0 0\n"
                                  "      : 10 1 0 0 0 0 0 0 20 1 0 0 0 0 0 0\n");
  EXPECT_EQ(kept, (NetCounters{{"eth0", {10u, 20u}}}));
  // Empty text, a header alone, a three-field line and NUL bytes all throw ValueError, because no
  // valid counter line is found.
  for (const std::string& text : {std::string(), header, header + "  eth0: 1 2 3\n", std::string("\0\0\0", 3)})
    EXPECT_THROW(parse_net_dev(text), tyndle::ValueError);
  EXPECT_THROW(read_net_counters(kNet + "/missing"), tyndle::OsError);
}

TEST(NetworkSpeed, ResetCountersVanishedAndNewInterfacesAddNothing) {
  const auto before = read_net_counters(kNet + "/proc_net_dev_before");
  const auto after = read_net_counters(kNet + "/proc_net_dev_after");
  // eth0 +2000/+200 across 2^32, wlan0 received reset/+10 sent, usb0 gone,
  // veth9 new, the long-named one +100/+200; loopback never counts.
  EXPECT_EQ(speed_between(before, after), (NetworkSpeed{(200 + 10 + 200) * 2, (2000 + 100) * 2}));
  // Read backwards, every counter but wlan0's received bytes went down and adds
  // nothing; that one grows by 4999999900, past 32 bits.
  EXPECT_EQ(speed_between(after, before), (NetworkSpeed{0, 9999999800u}));
  // With an empty earlier reading every interface is new, so nothing counts.
  EXPECT_EQ(speed_between({}, after), (NetworkSpeed{0, 0}));
  const NetCounters huge{{"a", {UINT64_MAX, UINT64_MAX}}}, zero{{"a", {0, 0}}};
  // Doubling a difference of UINT64_MAX would wrap, so the expected value shows the result
  // saturates.
  EXPECT_EQ(speed_between(zero, huge), (NetworkSpeed{UINT64_MAX, UINT64_MAX}));
}

TEST(NetworkSpeed, SamplesHalfASecondApartAndAnswersZerosWhenAReadFails) {
  std::vector<NetCounters> readings{read_net_counters(kNet + "/proc_net_dev_before"),
                                    read_net_counters(kNet + "/proc_net_dev_after")};
  size_t next = 0;
  std::vector<std::chrono::milliseconds> sleeps;
  SpeedSampler sampler;
  // at() throws once next runs past the two readings, which the zero-speed case below relies on.
  sampler.read = [&] { return readings.at(next++); };
  // The sleep is recorded, not taken, so the test runs at once and still sees the 500 ms asked
  // for.
  sampler.sleep = [&](std::chrono::milliseconds d) { sleeps.push_back(d); };
  EXPECT_EQ(network_speed(sampler), (NetworkSpeed{820, 4200}));
  EXPECT_EQ(sleeps, std::vector<std::chrono::milliseconds>{std::chrono::milliseconds(500)});

  // The first read gets the later reading and the second throws, so network_speed answers zeros.
  next = 1;  // the second read runs past the readings and throws
  EXPECT_EQ(network_speed(sampler), (NetworkSpeed{0, 0}));
  sampler.read = [] { return read_net_counters("/nonexistent/net/dev"); };
  EXPECT_EQ(network_speed(sampler), (NetworkSpeed{0, 0}));
}

TEST(NetworkSpeed, LiveCountersReadWithoutLoopbackAndTheSampleTakesHalfASecond) {
  const auto counters = read_net_counters();
  EXPECT_EQ(counters.count("lo"), 0u);
  const auto start = std::chrono::steady_clock::now();
  network_speed();
  // The default sampler really sleeps, so at least 500 ms pass.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(500));
}

}  // namespace
