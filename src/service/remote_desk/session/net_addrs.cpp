/*
 * Parses and formats IPv4 and MAC text, and turns the platform's interface list into LAN
 * addresses, broadcast targets and a sorted network fingerprint. Each view has a pure `_from` form
 * over a given list and a live form that reads platform::read_interface_addresses, answering empty
 * when that read fails. The wireless interface set is read once per process and cached.
 */
#include "service/remote_desk/session/net_addrs.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <cstring>

namespace service::remote_desk {

std::optional<std::uint32_t> parse_ipv4(std::string_view text) {
  std::uint32_t out = 0;
  std::size_t pos = 0;
  for (int part = 0; part < 4; ++part) {
    if (part > 0) {
      if (pos >= text.size() || text[pos] != '.') return std::nullopt;
      ++pos;
    }
    std::size_t start = pos;
    unsigned value = 0;
    // Stopping at 3 digits keeps value at most 999, so it cannot overflow. A fourth digit is left
    // unread and then fails the dot check or the final length check.
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9' && pos - start < 3) {
      value = value * 10 + static_cast<unsigned>(text[pos] - '0');
      ++pos;
    }
    std::size_t len = pos - start;
    // A lone "0" passes, but "08" or "00" is rejected.
    if (len == 0 || value > 255 || (len > 1 && text[start] == '0')) return std::nullopt;
    out = (out << 8) | value;
  }
  if (pos != text.size()) return std::nullopt;
  return out;
}

std::string ipv4_text(std::uint32_t a) {
  // The inverse of parse_ipv4: the high byte is written first.
  return std::to_string(a >> 24) + "." + std::to_string((a >> 16) & 0xFF) + "." + std::to_string((a >> 8) & 0xFF) +
         "." + std::to_string(a & 0xFF);
}

std::optional<std::string> mac_text(const std::array<std::uint8_t, 6>& mac) {
  // An all-zero MAC counts as none. Otherwise each byte becomes two lowercase hex digits joined by
  // colons, so bytes 0x0A and 0xFF give "0a:ff".
  if (std::all_of(mac.begin(), mac.end(), [](std::uint8_t b) { return b == 0; })) return std::nullopt;
  static const char* hex = "0123456789abcdef";
  std::string s;
  for (std::size_t i = 0; i < mac.size(); ++i) {
    if (i) s += ':';
    s += hex[mac[i] >> 4];
    s += hex[mac[i] & 0xF];
  }
  return s;
}

bool is_usable_ipv4(std::uint32_t a) {
  if ((a >> 24) == 127) return false;
  // (169 << 8) | 254 is the top 16 bits of any 169.254.x.x address.
  if ((a >> 16) == ((169u << 8) | 254u)) return false;
  return a != 0;
}

// Checks run in a fixed order. A name in the wireless set wins; next, a "wl" prefix or a wifi word
// gives wifi; next, a bridge, virtual, VPN, loopback or bluetooth word gives other; anything else
// is ethernet. So "wlan-vpn" counts as wifi. Lowercasing covers ASCII letters only.
NetworkType classify_interface(std::string_view name, const std::set<std::string>& wifi_interfaces) {
  if (wifi_interfaces.count(std::string(name))) return NetworkType::wifi;
  std::string lower(name);
  for (auto& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  auto has = [&](const char* s) { return lower.find(s) != std::string::npos; };
  if (lower.size() >= 2 && lower.compare(0, 2, "wl") == 0) return NetworkType::wifi;
  if (has("wi-fi") || has("wifi") || has("wireless") || has("wlan")) return NetworkType::wifi;
  for (const char* s : {"bridge", "virtual", "vmware", "vethernet", "docker", "utun", "vpn", "tailscale", "zerotier",
                        "loopback", "bluetooth"})
    if (has(s)) return NetworkType::other;
  return NetworkType::ethernet;
}

// Keeps every IPv4 address, loopback and link-local included, unlike the broadcast and fingerprint
// views.
std::vector<IpInfo> lan_addrs_from(const std::vector<platform::InterfaceAddress>& list) {
  std::vector<IpInfo> out;
  for (const auto& a : list)
    if (a.family == platform::InterfaceAddress::Family::IPv4) out.push_back({ipv4_text(a.ipv4), a.name});
  return out;
}

std::vector<BroadcastTarget> broadcast_targets_from(const std::vector<platform::InterfaceAddress>& list,
                                                    const std::map<std::string, std::array<std::uint8_t, 6>>& macs,
                                                    const std::set<std::string>& wifi_interfaces) {
  std::vector<BroadcastTarget> out;
  for (const auto& a : list) {
    if (a.family != platform::InterfaceAddress::Family::IPv4 || !is_usable_ipv4(a.ipv4)) continue;
    BroadcastTarget t;
    t.interface_name = a.name;
    t.ip = a.ipv4;
    t.broadcast = a.broadcast ? *a.broadcast : (a.ipv4 | ~a.netmask.value_or(0xFFFFFFFFu));
    // The MAC stays absent when the interface is not in the table or its MAC is all zero.
    if (auto it = macs.find(a.name); it != macs.end()) t.mac_address = mac_text(it->second);
    t.network_type = classify_interface(a.name, wifi_interfaces);
    out.push_back(std::move(t));
  }
  return out;
}

std::vector<std::string> network_fingerprint_from(const std::vector<platform::InterfaceAddress>& list) {
  std::vector<std::string> out;
  for (const auto& a : list) {
    if (a.family != platform::InterfaceAddress::Family::IPv4 || !is_usable_ipv4(a.ipv4)) continue;
    // A missing netmask is written as 0.0.0.0.
    out.push_back(ipv4_text(a.ipv4) + "/" + ipv4_text(a.netmask.value_or(0)));
  }
  // Sorting makes the same addresses in a different interface order compare equal.
  std::sort(out.begin(), out.end());
  return out;
}

// A source is local when it is loopback or equals an interface address of the same family.
// Unparsable text is never local; an absent list checks loopback only.
bool is_local_discovery_source_in(std::string_view ip,
                                  const std::optional<std::vector<platform::InterfaceAddress>>& list) {
  std::string text(ip);
  in_addr v4{};
  in6_addr v6{};
  bool is4 = inet_pton(AF_INET, text.c_str(), &v4) == 1;
  bool is6 = !is4 && inet_pton(AF_INET6, text.c_str(), &v6) == 1;
  if (!is4 && !is6) return false;
  // s_addr is in network order, while interface addresses are held in host order, so it goes
  // through ntohl.
  if (is4 && (ntohl(v4.s_addr) >> 24) == 127) return true;
  if (is6 && IN6_IS_ADDR_LOOPBACK(&v6)) return true;
  if (!list) return false;
  for (const auto& a : *list) {
    if (is4 && a.family == platform::InterfaceAddress::Family::IPv4 && a.ipv4 == ntohl(v4.s_addr)) return true;
    // IPv6 addresses are compared as raw 16 bytes.
    if (is6 && a.family == platform::InterfaceAddress::Family::IPv6 && std::memcmp(a.ipv6.data(), &v6, 16) == 0)
      return true;
  }
  return false;
}

// Walks arrays and objects at any depth and inserts every string value found under a "_name" key.
// Duplicates collapse in the set, and scalars add nothing.
void collect_json_strings(const sjson::Json& value, std::set<std::string>& out) {
  if (value.is_array()) {
    for (const auto& e : value) collect_json_strings(e, out);
  } else if (value.is_object()) {
    if (auto it = value.find("_name"); it != value.end() && it->is_string()) out.insert(it->get<std::string>());
    for (const auto& [k, v] : value.items()) collect_json_strings(v, out);
  }
}

std::vector<IpInfo> get_lan_addrs() {
  auto list = platform::read_interface_addresses();
  if (!list) return {};
  return lan_addrs_from(*list);
}

std::set<std::string> detect_wifi_interfaces() { return platform::read_wireless_interfaces(); }

// Wireless interfaces that appear after the first use are not seen.
const std::set<std::string>& WIFI_INTERFACES() {
  static const std::set<std::string> set = detect_wifi_interfaces();
  return set;
}

std::vector<BroadcastTarget> broadcast_targets() {
  auto macs = platform::read_mac_table();
  auto list = platform::read_interface_addresses();
  if (!list) return {};
  return broadcast_targets_from(*list, macs, WIFI_INTERFACES());
}

std::vector<std::string> network_fingerprint() {
  auto list = platform::read_interface_addresses();
  if (!list) return {};
  return network_fingerprint_from(*list);
}

// Passing nullopt settles loopback without a system read; only other addresses cost one.
bool is_local_discovery_source(std::string_view ip) {
  // Loopback is answered before the system is asked.
  if (is_local_discovery_source_in(ip, std::nullopt)) return true;
  return is_local_discovery_source_in(ip, platform::read_interface_addresses());
}

}  // namespace service::remote_desk
