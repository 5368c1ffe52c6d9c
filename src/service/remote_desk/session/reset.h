#pragma once
// Ending a cross-screen session: every way out (the disconnect command and chord, the peer's
// Disconnect, the watchdog, the interface's reload, a full input queue) goes through
// reset_rdp_state.
#include <boost/asio/awaitable.hpp>

#include <functional>
#include <string>
#include <vector>

namespace service::remote_desk {

inline constexpr const char* kReasonLocalDisconnect = "local_disconnect";
inline constexpr const char* kReasonPeerDisconnect = "peer_disconnect";
inline constexpr const char* kReasonNetworkTimeout = "network_timeout";
inline constexpr const char* kReasonFrontendReload = "frontend_reload";
// The controlling side's input could not leave in time (its queue filled up behind the crossing).
inline constexpr const char* kReasonInputStalled = "input_stalled";

// What the reset asks of input injection, cursor pinning and file transfer. Each is optional: a
// service that is not running has nothing to clean up. The services install them at start-up.
struct ResetHooks {
  // Ends every file transfer in both directions and reports each (gets the reason).
  std::function<void(const std::string&)> terminate_file_transfers;
  // Makes pointer moves already queued for injection stale.
  std::function<void()> advance_move_epoch;
  // Releases every key and button that input injection pressed for the peer and still holds down.
  std::function<void()> release_held_input;
  // Associates mouse and cursor again and clears the strict lock.
  std::function<void()> disable_strict_mouse_lock;
};

// Adds one service's hooks. Several services may add hooks for the same step: each runs, in the
// order they were added; none replaces another's. A copy is taken under a lock at each reset.
void add_reset_hooks(ResetHooks hooks);
std::vector<ResetHooks> reset_hooks();
// Tests only: forget every hook.
void clear_reset_hooks_for_tests();

// Puts the session back to "no peer": ends the pairing attempt, hides the confirmation window, ends
// the file transfers, clears the session record (dir kept), INITIATOR and the peer contact, releases
// what the peer's input left pressed, reports RDP/PeerDisconnected with `reason` and switches
// discovery on. Every step runs whatever the state; it never fails and never waits on the network.
void reset_rdp_state(const std::string& reason);
// True while a reset runs, from its first step to its last: what would start something new for
// the session being ended (a file receive state) refuses then.
bool session_reset_running();

// Tells the peer (three Disconnect datagrams, when there is one) and resets with
// "local_disconnect". False only when a peer existed and none of the three datagrams left.
boost::asio::awaitable<bool> rdp_disconnect();

// Ends the session here at once, on the calling thread (reset_rdp_state with `reason`), then tells
// the peer it had (three Disconnect datagrams from a runtime task, not awaited). Never waits on the
// network: for an end that must not let this side go on driving the peer while the sends wait.
void end_session_now(const std::string& reason);

}  // namespace service::remote_desk
