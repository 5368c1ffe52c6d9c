#pragma once
// Why a cross-screen session ended: the reasons RDP/PeerDisconnected reports to the interface, and
// what a Disconnect datagram tells the peer. An end this side makes sends its own reason as the
// Disconnect's text payload ("local_disconnect", "frontend_reload", "program_quit",
// "input_stalled"), and so does a withdrawn request that nobody chose to withdraw
// ("pairing_expired"); the receiving side reads it into one of a fixed set of its own reasons, so
// the peer's words never travel further. No coroutines here: the fuzz build takes the reader.
#include <cstddef>
#include <string_view>

#include "utils/sjson.h"

namespace service::remote_desk {

// The ends this side makes (also the texts its Disconnects carry).
inline constexpr const char* kReasonLocalDisconnect = "local_disconnect";
inline constexpr const char* kReasonFrontendReload = "frontend_reload";
// The controlling side's input could not leave in time (its queue filled up behind the crossing).
inline constexpr const char* kReasonInputStalled = "input_stalled";
// The program quits or restarts.
inline constexpr const char* kReasonProgramQuit = "program_quit";
// Not an end of a session here: the Disconnect that withdraws our request when nobody chose to (its
// countdown ran out, or no address of the computer answered), so a computer that accepted it in
// the last moment drops the session it made without reading it as its user's choice.
inline constexpr const char* kReasonPairingExpired = "pairing_expired";

// The ends the peer makes. Its user chose it (or a peer that says nothing about its end):
inline constexpr const char* kReasonPeerDisconnect = "peer_disconnect";
// The peer's program ended it, without its user choosing: it quit or restarted, its interface was
// loaded again, its input queue filled up.
inline constexpr const char* kReasonPeerProgramQuit = "peer_program_quit";
inline constexpr const char* kReasonPeerFrontendReload = "peer_frontend_reload";
inline constexpr const char* kReasonPeerInputStalled = "peer_input_stalled";
// The computer whose request this side accepted stopped waiting for it (kReasonPairingExpired): the
// session just made here ends, and nobody chose it.
inline constexpr const char* kReasonPeerPairingExpired = "peer_pairing_expired";
// Nothing heard from the peer for too long.
inline constexpr const char* kReasonNetworkTimeout = "network_timeout";

// The ends the peer makes.
enum class PeerEnd {
  Disconnect,      // its user chose it (its Disconnect says "local_disconnect", or nothing)
  ProgramQuit,     // its program quits or restarts
  FrontendReload,  // its interface was loaded again
  InputStalled,    // its input queue filled up
  PairingExpired,  // it stopped waiting for its request to be confirmed (its request here had run out)
  Silence,         // the watchdog: nothing heard from it for too long
};

// Longest Disconnect payload text compared; a longer one is read as saying nothing.
inline constexpr std::size_t kDisconnectPayloadLimit = 64;

// What a received Disconnect's payload says about the peer's end: one of the texts above, exactly;
// anything else (empty, longer than the limit, another text, not a text) keeps the old meaning,
// Disconnect. Never Silence.
PeerEnd read_disconnect_payload(const sjson::Json& payload);

// The reason reported here for an end the peer made.
const char* peer_end_reason(PeerEnd why);

// True for the reasons that say the peer is gone: its Disconnect, whatever made it, or its silence.
bool peer_gone_reason(std::string_view reason);

}  // namespace service::remote_desk
