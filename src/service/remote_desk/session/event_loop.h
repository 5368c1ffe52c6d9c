#pragma once
// The session event loop: takes the cross-screen datagrams off the UDP endpoint's channel one at a
// time and acts on them (pairing handshake, trust and edge updates, lock, disconnect, file-transfer
// switch), telling the interface through RDP "notify" events.
#include <boost/asio/awaitable.hpp>

#include <memory>
#include <string>
#include <string_view>

#include "lib/broadcast.h"
#include "lib/handoff.h"
#include "service/remote_desk/session/protocol.h"
#include "service/remote_desk/session/session.h"
#include "types/udp_event.h"

namespace service::remote_desk {

// The loop's pauses (SessionSeams::pauses); tests shorten them.
void set_event_loop_pauses(EventLoopPauses pauses);
EventLoopPauses event_loop_pauses();

// The kinds that belong to other services reach the handlers they added with
// add_session_message_handlers (session.h), only for messages from the current peer; without a
// handler those kinds are dropped.

// True for the kinds that count as contact from the peer (TrustUpdate through Heartbeat).
bool refreshes_contact(RdpNotifyType type);
// True when `source` is the current peer's address (a session exists and the texts are equal).
bool from_current_peer(const std::string& source);
// True when the loop may act on `event` from a sender that is not the current peer: the pairing
// handshake (a request, its acceptance, refusal or withdrawal, a requester's Disconnect). Read from
// its kind alone, without reading the message; everything else the loop drops unread from such a
// sender, so the endpoint need not hand it over (its stranger filter).
bool stranger_may_act(const types::GlobalUdpEvent& event);
// The endpoint's stranger text filter: stranger_text_may_act, with a line in the log (throttled)
// for a datagram that names a handshake kind and is heavier than any this program writes.
bool admit_stranger_text(std::string_view datagram);

// Handles one received envelope to the end (pauses and awaited sends included).
boost::asio::awaitable<void> handle_udp_event(const types::GlobalUdpEvent& event);

// The loop itself: reads the endpoint's peer channel (`peer`) and its strangers' intake, what the
// stranger filter let through (`strangers`, may be null), one envelope at a time in arrival order
// across both, until the peer's channel closes. The intake never skips (its reader waits for the
// loop); a peer's receiver that fell behind goes on with the oldest datagram still kept.
boost::asio::awaitable<void> watch_udp_evt(lib::BroadcastReceiver<types::SharedUdpEvent> peer,
                                           std::shared_ptr<lib::Handoff<types::SharedUdpEvent>> strangers = nullptr);

// The endpoint hook: notes contact from the current peer as each datagram arrives, before it
// waits in the channel, so a loop held up by a pause cannot make the watchdog drop a live peer.
// Numbers the envelope, and offers forwarded input from the current peer to the input_on_arrival
// handlers when the loop has caught up with every datagram before it (so the state the handler
// reads is the one the loop would read); a handler that acts marks the envelope taken.
void note_peer_datagram(types::GlobalUdpEvent& event);
// The loop has handled `event` (and so every envelope numbered before it). Tests drive it by hand.
void note_loop_handled(const types::GlobalUdpEvent& event);

}  // namespace service::remote_desk
