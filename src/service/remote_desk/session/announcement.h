#pragma once
// The two forms of a discovery announcement, written and read. Pure functions over bytes, kept
// apart from the announcer and listener so the reader can be fuzzed without the network code.
#include <optional>
#include <string>
#include <string_view>

#include "service/remote_desk/session/protocol.h"

namespace service::remote_desk {

inline constexpr const char* kDiscoverJsonPrefix = "DISCOVER_JSON:";
inline constexpr const char* kDiscoverTextPrefix = "DISCOVER:";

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
