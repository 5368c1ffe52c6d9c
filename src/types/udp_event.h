#pragma once
// The envelope of every cross-screen datagram: {"evt_type": "RemoteDesk", "evt_data": message,
// "source_addr": sender}. The sender writes `source_addr` empty; the receiving endpoint replaces it
// with the datagram's real source IP before anyone reads it.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "utils/sjson.h"

namespace types {

enum class GlobalUdpEvtType { RemoteDesk };

// A FileData message as the endpoint's fast reader took it, so the session code reads fields
// instead of walking (and copying) a tree for the one message that comes in bulk.
struct FileDataFields {
  std::string id;
  std::uint64_t index = 0;
  std::string data;  // the chunk in Base64, not decoded yet
};

// A received datagram: the message is held untyped until the session code reads it. When the fast
// reader took a FileData message, `file_data` holds it and `evt_data` only its kind
// ({"evt_type":"FileData"}); message_of gives the whole message either way.
struct GlobalUdpEvent {
  GlobalUdpEvtType evt_type = GlobalUdpEvtType::RemoteDesk;
  sjson::Json evt_data;
  std::string source_addr;
  std::optional<FileDataFields> file_data;
  // Set by the session's receive hook before publication: the datagram's arrival number, and
  // whether it was acted on where it was read (forwarded input that the session loop would only
  // have queued for injection). The loop still receives it, in order.
  std::uint64_t arrival_seq = 0;
  bool taken_on_arrival = false;
};

// The whole message of an envelope as the strict module reads it.
sjson::Json message_of(const GlobalUdpEvent& event);

// How the endpoint hands envelopes to its subscribers: shared and immutable, never copied.
using SharedUdpEvent = std::shared_ptr<const GlobalUdpEvent>;

// Reads one datagram's text (already UTF-8). Throws sjson::Error when it is not a valid envelope:
// not one JSON object (or the three-value array form), `evt_type` missing or not "RemoteDesk",
// `evt_data` missing, `source_addr` present but not a text (null included), a repeated key.
// The object form is read in one pass straight from the text (utils/sjson_direct.h), with exactly
// the result of the record codec; the array form goes through the codec.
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
