/*
 * Builds and parses the two discovery announcement forms: a JSON record after "DISCOVER_JSON:" and
 * a host:system pair after "DISCOVER:". Reading tries the JSON prefix, then the text prefix, and
 * drops anything else, JSON the reader refuses, this run's own session id and datagrams from this
 * computer.
 */
#include "service/remote_desk/session/announcement.h"

namespace service::remote_desk {

std::string text_announcement(std::string_view host_name, std::string_view os_info) {
  std::string s = kDiscoverTextPrefix;
  s.append(host_name);
  s.push_back(':');
  s.append(os_info);
  return s;
}

std::string json_announcement(const PeerClient& self) {
  std::string body;
  try {
    body = sjson::to_string(self);
  } catch (const std::exception&) {
    body.clear();  // the bare prefix still announces us; peers drop what they cannot read
  }
  return std::string(kDiscoverJsonPrefix) + body;
}

std::optional<PeerClient> read_announcement(std::string_view bytes, const std::string& source_ip,
                                            std::string_view own_session_id, bool source_is_local) {
  const std::string text = sjson::lossy_utf8(bytes);
  const std::string_view json_prefix = kDiscoverJsonPrefix;
  const std::string_view text_prefix = kDiscoverTextPrefix;
  if (text.size() >= json_prefix.size() && text.compare(0, json_prefix.size(), json_prefix) == 0) {
    PeerClient peer;
    try {
      peer = read_peer_client_text(std::string_view(text).substr(json_prefix.size()));
    } catch (const std::exception&) {
      return std::nullopt;  // not an announcement: the reader's refusal
    }
    // A record without a session id skips this test.
    if (peer.session_id && *peer.session_id == own_session_id) return std::nullopt;
    if (source_is_local) return std::nullopt;
    // Whatever address the record carried is replaced by the sender's.
    peer.addr = source_ip;
    return peer;
  }
  if (text.size() >= text_prefix.size() && text.compare(0, text_prefix.size(), text_prefix) == 0) {
    std::string_view rest = std::string_view(text).substr(text_prefix.size());
    auto colon = rest.find(':');
    // The host name ends at the first colon: "DISCOVER:pc:Linux 6" gives name "pc" and os_info
    // "Linux 6"; "DISCOVER:pc" is dropped.
    if (colon == std::string_view::npos) return std::nullopt;
    if (source_is_local) return std::nullopt;
    // Fields the text form lacks keep their defaults.
    PeerClient peer = PeerClient::default_();
    peer.addr = source_ip;
    peer.name = std::string(rest.substr(0, colon));
    peer.os_info = std::string(rest.substr(colon + 1));
    return peer;
  }
  return std::nullopt;
}

}  // namespace service::remote_desk
