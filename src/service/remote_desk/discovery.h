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

#include "service/remote_desk/net_addrs.h"
#include "service/remote_desk/protocol.h"

namespace service::remote_desk {

inline constexpr unsigned short kDiscoveryPort = 7654;
inline constexpr std::size_t kDiscoveryBufferSize = 1024;
inline constexpr const char* kDiscoverJsonPrefix = "DISCOVER_JSON:";
inline constexpr const char* kDiscoverTextPrefix = "DISCOVER:";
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

// The text announcement: "DISCOVER:" host ":" system.
std::string text_announcement(std::string_view host_name, std::string_view os_info);
// The JSON announcement: "DISCOVER_JSON:" followed by the compact record.
std::string json_announcement(const PeerClient& self);

// What the listener does with one received datagram (already cut to the buffer size). Returns
// the record to report, or nothing when the datagram is dropped: not an announcement, not
// readable, carrying this run's session id, or sent from this computer (`source_is_local`).
// The reported `addr` is always the datagram's source address.
std::optional<PeerClient> read_announcement(std::string_view bytes, const std::string& source_ip,
                                            std::string_view own_session_id, bool source_is_local);

}  // namespace service::remote_desk
