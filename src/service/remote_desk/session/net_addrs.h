#pragma once
// LAN addresses, broadcast targets, interface kinds and the discovery helpers. Each operation has a
// pure form over a plain interface list (tested with tables) and a form that reads the system.
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/net_interfaces.h"
#include "service/remote_desk/session/protocol.h"
#include "utils/sjson.h"

namespace service::remote_desk {

struct IpInfo {
  std::string ip;         // dotted decimal
  std::string interface;  // e.g. "eth0"
  bool operator==(const IpInfo&) const = default;
};

struct BroadcastTarget {
  std::string interface_name;
  std::optional<std::string> mac_address;
  std::uint32_t ip = 0;         // host order
  std::uint32_t broadcast = 0;  // host order
  NetworkType network_type = NetworkType::ethernet;
  bool operator==(const BroadcastTarget&) const = default;
};

// Strict dotted decimal: four parts of 1 to 3 digits, each at most 255, no leading zeros.
std::optional<std::uint32_t> parse_ipv4(std::string_view text);
std::string ipv4_text(std::uint32_t addr);
// "a4:83:e7:01:02:0f"; nullopt for the all-zero address.
std::optional<std::string> mac_text(const std::array<std::uint8_t, 6>& mac);

// Not 127.x.x.x, not 169.254.x.x, not 0.0.0.0.
bool is_usable_ipv4(std::uint32_t addr);

// Kind of an interface by its name and the set of known Wi-Fi interface names.
NetworkType classify_interface(std::string_view name, const std::set<std::string>& wifi_interfaces);

// Every IPv4 address (loopback and link-local included), in list order.
std::vector<IpInfo> lan_addrs_from(const std::vector<platform::InterfaceAddress>& list);
// One target per usable IPv4 address, in list order.
std::vector<BroadcastTarget> broadcast_targets_from(const std::vector<platform::InterfaceAddress>& list,
                                                    const std::map<std::string, std::array<std::uint8_t, 6>>& macs,
                                                    const std::set<std::string>& wifi_interfaces);
// "address/netmask" of every usable IPv4 address, sorted.
std::vector<std::string> network_fingerprint_from(const std::vector<platform::InterfaceAddress>& list);
// Loopback (127.x, ::1) without looking; else whether some address of the same family matches.
bool is_local_discovery_source_in(std::string_view ip,
                                  const std::optional<std::vector<platform::InterfaceAddress>>& list);

// Adds every string found under the key "_name" at any depth.
void collect_json_strings(const sjson::Json& value, std::set<std::string>& out);

// --- against the system --------------------------------------------------------------------------

// Empty when the interface list cannot be read.
std::vector<IpInfo> get_lan_addrs();
std::vector<BroadcastTarget> broadcast_targets();
std::vector<std::string> network_fingerprint();
bool is_local_discovery_source(std::string_view ip);
// Wireless interface names of this computer (from /sys/class/net).
std::set<std::string> detect_wifi_interfaces();
// Made on first use by broadcast_targets, fixed for the run.
const std::set<std::string>& WIFI_INTERFACES();

}  // namespace service::remote_desk
