#pragma once
// This computer's network interfaces as plain values: the address list (getifaddrs), the hardware
// addresses by interface name, and the names of wireless interfaces. The decisions made on them
// (which addresses are usable, broadcast targets, interface kinds) are pure functions elsewhere.
#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace platform {

struct InterfaceAddress {
  enum class Family { IPv4, IPv6 };

  std::string name;
  Family family = Family::IPv4;
  bool loopback = false;  // IFF_LOOPBACK
  // IPv4 values in host order (first byte most significant).
  std::uint32_t ipv4 = 0;
  std::optional<std::uint32_t> netmask;
  // Only when the interface has the broadcast flag; otherwise the system's field is something else
  // (the peer of a point-to-point link) and is not a broadcast address.
  std::optional<std::uint32_t> broadcast;
  std::array<std::uint8_t, 16> ipv6{};
};

// Every IPv4 and IPv6 address of every interface, in the system's order; nullopt when the list
// cannot be read.
std::optional<std::vector<InterfaceAddress>> read_interface_addresses();

// Hardware addresses by interface name (interfaces without one are missing).
std::map<std::string, std::array<std::uint8_t, 6>> read_mac_table();

// Names of the interfaces that are wireless: those whose folder under `sys_class_net` holds a
// "wireless" or "phy80211" entry.
std::set<std::string> read_wireless_interfaces(const std::filesystem::path& sys_class_net = "/sys/class/net");

}  // namespace platform
