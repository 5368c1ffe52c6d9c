#include "platform/net_interfaces.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#if defined(__linux__)
#include <netpacket/packet.h>
#endif

#include <cstring>
#include <system_error>

namespace platform {

namespace {

std::uint32_t host_order(const sockaddr* sa) {
  return ntohl(reinterpret_cast<const sockaddr_in*>(sa)->sin_addr.s_addr);
}

struct IfAddrsGuard {
  ifaddrs* list = nullptr;
  ~IfAddrsGuard() {
    if (list) freeifaddrs(list);
  }
};

}  // namespace

std::optional<std::vector<InterfaceAddress>> read_interface_addresses() {
  IfAddrsGuard g;
  if (getifaddrs(&g.list) != 0) return std::nullopt;
  std::vector<InterfaceAddress> out;
  for (ifaddrs* it = g.list; it; it = it->ifa_next) {
    if (!it->ifa_addr || !it->ifa_name) continue;
    InterfaceAddress a;
    a.name = it->ifa_name;
    a.loopback = (it->ifa_flags & IFF_LOOPBACK) != 0;
    if (it->ifa_addr->sa_family == AF_INET) {
      a.family = InterfaceAddress::Family::IPv4;
      a.ipv4 = host_order(it->ifa_addr);
      if (it->ifa_netmask && it->ifa_netmask->sa_family == AF_INET) a.netmask = host_order(it->ifa_netmask);
      if ((it->ifa_flags & IFF_BROADCAST) && it->ifa_broadaddr && it->ifa_broadaddr->sa_family == AF_INET)
        a.broadcast = host_order(it->ifa_broadaddr);
    } else if (it->ifa_addr->sa_family == AF_INET6) {
      a.family = InterfaceAddress::Family::IPv6;
      const auto* s6 = reinterpret_cast<const sockaddr_in6*>(it->ifa_addr);
      std::memcpy(a.ipv6.data(), &s6->sin6_addr, 16);
    } else {
      continue;
    }
    out.push_back(std::move(a));
  }
  return out;
}

std::map<std::string, std::array<std::uint8_t, 6>> read_mac_table() {
  std::map<std::string, std::array<std::uint8_t, 6>> out;
#if defined(__linux__)
  IfAddrsGuard g;
  if (getifaddrs(&g.list) != 0) return out;
  for (ifaddrs* it = g.list; it; it = it->ifa_next) {
    if (!it->ifa_addr || !it->ifa_name || it->ifa_addr->sa_family != AF_PACKET) continue;
    const auto* ll = reinterpret_cast<const sockaddr_ll*>(it->ifa_addr);
    if (ll->sll_halen != 6) continue;
    std::array<std::uint8_t, 6> mac{};
    std::memcpy(mac.data(), ll->sll_addr, 6);
    out.emplace(it->ifa_name, mac);
  }
#endif
  return out;
}

std::set<std::string> read_wireless_interfaces(const std::filesystem::path& sys_class_net) {
  std::set<std::string> out;
  std::error_code ec;
  std::filesystem::directory_iterator dir(sys_class_net, ec);
  if (ec) return out;
  // Advanced with an error code: an entry vanishing mid-walk (an interface going away) ends the
  // walk instead of throwing.
  for (std::filesystem::directory_iterator end; dir != end; dir.increment(ec)) {
    std::error_code e1, e2;
    const auto p = dir->path();
    if (std::filesystem::exists(p / "wireless", e1) || std::filesystem::exists(p / "phy80211", e2))
      out.insert(p.filename().string());
  }
  return out;
}

}  // namespace platform
