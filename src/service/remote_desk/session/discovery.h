#pragma once
// LAN discovery on UDP port 7654: while switched on, this computer announces itself every second
// on each usable IPv4 address (JSON form and the older text form, to the subnet broadcast and to
// 255.255.255.255) and reports every other computer it hears as an RDP "Discover" notify.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <vector>

#include "service/remote_desk/session/announcement.h"
#include "service/remote_desk/session/net_addrs.h"
#include "service/remote_desk/session/protocol.h"

namespace service::remote_desk {

inline constexpr unsigned short kDiscoveryPort = 7654;
inline constexpr std::size_t kDiscoveryBufferSize = 1024;
inline constexpr const char* kDiscoveryMulticastGroup = "239.255.255.250";

// This computer's IPv4 addresses as read once at first use (never refreshed); the listener joins
// the multicast group on them. Empty when the interface list could not be read.
const std::vector<IpInfo>& GLOBAL_SELF_IP();

// Switches discovery. Any running announcer and listener are stopped first; `on` starts a new
// pair. Returns at once and never waits on the network. Safe from any thread.
void broadcast(bool on);

// Replaces what the switch does (tests record the calls instead of touching the network); an empty
// function restores the real announcer and listener.
void set_discovery_override(std::function<void(bool)> sw);

// True while an announcer/listener pair is switched on.
bool discovery_running();
// Number of listeners that currently hold port 7654 (tests: a restart must leave exactly one).
int discovery_listeners_bound();

}  // namespace service::remote_desk
