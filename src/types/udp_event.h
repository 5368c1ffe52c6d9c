#pragma once
// The envelope of every cross-screen datagram: {"evt_type": "RemoteDesk", "evt_data": message,
// "source_addr": sender}. The sender writes `source_addr` empty; the receiving endpoint replaces it
// with the datagram's real source IP before anyone reads it.
#include <memory>
#include <string>
#include <string_view>

#include "utils/sjson.h"

namespace types {

enum class GlobalUdpEvtType { RemoteDesk };

// A received datagram: the message is held untyped until the session code reads it.
struct GlobalUdpEvent {
  GlobalUdpEvtType evt_type = GlobalUdpEvtType::RemoteDesk;
  sjson::Json evt_data;
  std::string source_addr;
};

// How the endpoint hands envelopes to its subscribers: shared and immutable, never copied.
using SharedUdpEvent = std::shared_ptr<const GlobalUdpEvent>;

// Reads one datagram's text (already UTF-8). Throws sjson::Error when it is not a valid envelope:
// not one JSON object (or the three-value array form), `evt_type` missing or not "RemoteDesk",
// `evt_data` missing, `source_addr` present but not a text (null included), a repeated key.
GlobalUdpEvent parse_udp_event(std::string_view text);

// The compact text of an outgoing envelope around `payload`, with an empty `source_addr`.
std::string udp_event_text(const sjson::OJson& payload);
template <class P>
std::string udp_event_text_of(const P& payload) {
  return udp_event_text(sjson::encode(payload));
}

}  // namespace types

SJSON_ENUM(types::GlobalUdpEvtType, RemoteDesk)
SJSON_RECORD_FIELDS(types::GlobalUdpEvent, ::sjson::field("evt_type", &types::GlobalUdpEvent::evt_type),
                    ::sjson::field("evt_data", &types::GlobalUdpEvent::evt_data),
                    ::sjson::field_default("source_addr", &types::GlobalUdpEvent::source_addr))
