// Interface filtering, broadcast targets, interface kinds and the fingerprint, on plain lists.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <unistd.h>

#include "service/remote_desk/session/net_addrs.h"

namespace rd = service::remote_desk;
using platform::InterfaceAddress;

namespace {

// Builds one IPv4 entry. Each address string is dereferenced straight out of `parse_ipv4`, so only
// valid dotted quads may be passed. The broadcast field is set only when a value is given. `tun0`
// in `sample` relies on this to model an interface without a broadcast address.
InterfaceAddress v4(const char* name, const char* ip, const char* mask, std::optional<const char*> bcast = std::nullopt,
                    bool loopback = false) {
  InterfaceAddress a;
  a.name = name;
  a.family = InterfaceAddress::Family::IPv4;
  a.ipv4 = *rd::parse_ipv4(ip);
  a.netmask = *rd::parse_ipv4(mask);
  if (bcast) a.broadcast = *rd::parse_ipv4(*bcast);
  a.loopback = loopback;
  return a;
}

// Builds an IPv6 entry that carries only a name, the family and the 16 raw bytes. The netmask,
// broadcast and loopback fields keep their defaults.
InterfaceAddress v6(const char* name, std::array<std::uint8_t, 16> bytes) {
  InterfaceAddress a;
  a.name = name;
  a.family = InterfaceAddress::Family::IPv6;
  a.ipv6 = bytes;
  return a;
}

std::vector<InterfaceAddress> sample() {
  // The bytes fe 80, then zeros, then 7 in the last byte spell `fe80::7`. `LocalDiscoverySource`
  // looks for exactly this address in the list.
  std::array<std::uint8_t, 16> ll{0xfe, 0x80};
  ll[15] = 7;
  // The order is significant: later tests compare results by position. It also mixes loopback,
  // link-local, all-zero, broadcast-less and IPv6 entries, so that every filter has something to
  // drop.
  return {
      v4("lo", "127.0.0.1", "255.0.0.0", std::nullopt, true),
      v4("eth0", "192.168.1.20", "255.255.255.0", "192.168.1.255"),
      v6("eth0", ll),
      v4("eth0", "192.168.7.3", "255.255.255.0", "192.168.7.255"),  // second address, same interface
      v4("tun0", "10.1.2.3", "255.0.0.0"),                          // no broadcast flag
      v4("eth1", "169.254.10.5", "255.255.0.0", "169.254.255.255"),
      v4("eth2", "0.0.0.0", "0.0.0.0"),
      v4("wlan0", "172.16.0.4", "255.255.0.0", "172.16.255.255"),
  };
}

TEST(NetAddrs, LanAddressesListEveryIpv4InOrder) {
  auto got = rd::lan_addrs_from(sample());
  std::vector<rd::IpInfo> expected{{"127.0.0.1", "lo"},    {"192.168.1.20", "eth0"}, {"192.168.7.3", "eth0"},
                                   {"10.1.2.3", "tun0"},   {"169.254.10.5", "eth1"}, {"0.0.0.0", "eth2"},
                                   {"172.16.0.4", "wlan0"}};
  EXPECT_EQ(got, expected);
}

TEST(NetAddrs, BroadcastTargetsSkipUnusableAndComputeMissingBroadcast) {
  // `eth0` has a real hardware address and `tun0` an all-zero one. `wlan0` is absent from the map,
  // so its target should carry no MAC either.
  std::map<std::string, std::array<std::uint8_t, 6>> macs{
      {"eth0", {0xa4, 0x83, 0xe7, 0x01, 0x02, 0x0f}},
      {"tun0", {0, 0, 0, 0, 0, 0}},
  };
  auto got = rd::broadcast_targets_from(sample(), macs, {});
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0], (rd::BroadcastTarget{"eth0", "a4:83:e7:01:02:0f", *rd::parse_ipv4("192.168.1.20"),
                                         *rd::parse_ipv4("192.168.1.255"), rd::NetworkType::ethernet}));
  EXPECT_EQ(got[1].interface_name, "eth0");
  EXPECT_EQ(rd::ipv4_text(got[1].ip), "192.168.7.3");
  EXPECT_EQ(rd::ipv4_text(got[2].broadcast), "10.255.255.255");  // address OR NOT netmask
  EXPECT_FALSE(got[2].mac_address);                              // all-zero hardware address
  // `wlan0` is classified as wifi from its name alone, since the third argument is empty.
  EXPECT_EQ(got[3].network_type, rd::NetworkType::wifi);
  EXPECT_FALSE(got[3].mac_address);
}

TEST(NetAddrs, FingerprintIsSortedAndUsableOnly) {
  // The entries are `ip/mask` strings sorted as text, so "10." comes before "172." and "192.".
  // They cover the same four addresses that survive as broadcast targets.
  EXPECT_EQ(rd::network_fingerprint_from(sample()),
            (std::vector<std::string>{"10.1.2.3/255.0.0.0", "172.16.0.4/255.255.0.0", "192.168.1.20/255.255.255.0",
                                      "192.168.7.3/255.255.255.0"}));
  std::vector<InterfaceAddress> two{v4("a", "192.168.1.20", "255.255.255.0"), v4("b", "10.0.0.2", "255.0.0.0")};
  EXPECT_EQ(rd::network_fingerprint_from(two),
            (std::vector<std::string>{"10.0.0.2/255.0.0.0", "192.168.1.20/255.255.255.0"}));
}

TEST(NetAddrs, InterfaceKinds) {
  struct Case {
    const char* name;
    rd::NetworkType kind;
  };
  // "WLP2S0" being wifi shows the name test ignores case. The single letter "w" still counts as
  // ethernet, and tunnel, bridge, container and virtual names fall to other.
  const Case cases[] = {
      {"wlan0", rd::NetworkType::wifi},       {"WLP2S0", rd::NetworkType::wifi},
      {"en0", rd::NetworkType::ethernet},     {"bridge100", rd::NetworkType::other},
      {"utun3", rd::NetworkType::other},      {"vEthernet (WSL)", rd::NetworkType::other},
      {"docker0", rd::NetworkType::other},    {"Bluetooth-PAN", rd::NetworkType::other},
      {"w", rd::NetworkType::ethernet},       {"My Wi-Fi", rd::NetworkType::wifi},
      {"tailscale0", rd::NetworkType::other}, {"eth0", rd::NetworkType::ethernet},
  };
  for (const auto& c : cases) EXPECT_EQ(rd::classify_interface(c.name, {}), c.kind) << c.name;
  // A name in the second argument is reported as wifi even when its name alone would give ethernet
  // (`en0`) or other (`docker0`).
  EXPECT_EQ(rd::classify_interface("en0", {"en0"}), rd::NetworkType::wifi);
  EXPECT_EQ(rd::classify_interface("docker0", {"docker0"}), rd::NetworkType::wifi);
}

TEST(NetAddrs, LocalDiscoverySource) {
  auto list = std::optional(sample());
  EXPECT_TRUE(rd::is_local_discovery_source_in("127.5.5.5", std::nullopt));
  EXPECT_TRUE(rd::is_local_discovery_source_in("::1", std::nullopt));
  EXPECT_TRUE(rd::is_local_discovery_source_in("192.168.7.3", list));
  EXPECT_TRUE(rd::is_local_discovery_source_in("fe80::7", list));
  EXPECT_FALSE(rd::is_local_discovery_source_in("192.168.1.21", list));
  EXPECT_FALSE(rd::is_local_discovery_source_in("192.168.1.20", std::nullopt));
  EXPECT_FALSE(rd::is_local_discovery_source_in("not an address", list));
  EXPECT_TRUE(rd::is_local_discovery_source("127.0.0.1"));
}

TEST(NetAddrs, Ipv4TextRules) {
  // Each accepted address must also print back exactly as written. A failed parse yields "", which
  // cannot equal the input, so the check fails.
  for (const char* ok : {"0.0.0.0", "255.255.255.255", "10.0.0.1", "192.168.100.9"})
    EXPECT_EQ(rd::parse_ipv4(ok).has_value() ? rd::ipv4_text(*rd::parse_ipv4(ok)) : "", ok);
  // Rejections cover: wrong part counts, leading zeros, octets above 255, surrounding spaces,
  // empty parts, signs, ports, IPv6 and four-digit parts.
  for (const char* bad : {"", "1.2.3", "1.2.3.4.5", "01.2.3.4", "256.0.0.1", "1.2.3.4 ", " 1.2.3.4", "1..3.4",
                          "1.2.3.-4", "1.2.3.4:80", "::1", "1234.1.1.1"})
    EXPECT_FALSE(rd::parse_ipv4(bad)) << bad;
}

TEST(NetAddrs, WirelessNamesAndJsonNameCollection) {
  // The directory name includes the process id, so parallel runs do not share a tree.
  auto root = std::filesystem::temp_directory_path() / ("sysnet-" + std::to_string(::getpid()));
  std::filesystem::create_directories(root / "wlan0" / "wireless");
  std::filesystem::create_directories(root / "wlx1" / "phy80211");
  std::filesystem::create_directories(root / "eth0");
  // A directory counts as wireless when it holds a `wireless` or `phy80211` subdirectory; `eth0`
  // has neither. Once the root is removed, a missing tree yields an empty set rather than an
  // error.
  EXPECT_EQ(platform::read_wireless_interfaces(root), (std::set<std::string>{"wlan0", "wlx1"}));
  std::filesystem::remove_all(root);
  EXPECT_TRUE(platform::read_wireless_interfaces(root).empty());

  std::set<std::string> names;
  // String values are gathered at any depth, through arrays and nested objects. The numeric
  // `_name` is skipped, while the object under `_name` is still walked, which is how "deep" is
  // found.
  rd::collect_json_strings(
      sjson::parse_untyped(R"({"a":[{"_name":"en0","x":{"_name":"en1"}}],"_name":5,"b":{"_name":{"_name":"deep"}}})"),
      names);
  EXPECT_EQ(names, (std::set<std::string>{"en0", "en1", "deep"}));
}

TEST(NetAddrs, SystemEnumerationRuns) {
  // This machine always has loopback; the pure rules are covered above.
  auto list = platform::read_interface_addresses();
  // This runs against the real machine, so it only checks that enumeration succeeds, that loopback
  // appears and that every broadcast target passes `is_usable_ipv4`.
  ASSERT_TRUE(list);
  auto lan = rd::get_lan_addrs();
  EXPECT_TRUE(std::any_of(lan.begin(), lan.end(), [](const rd::IpInfo& i) { return i.ip == "127.0.0.1"; }));
  for (const auto& t : rd::broadcast_targets()) EXPECT_TRUE(rd::is_usable_ipv4(t.ip));
}

}  // namespace
