#pragma once
// Ending a cross-screen session, in two ways: the ends this side makes (the user's disconnect, the
// chords, the interface's reload, the program's end, a full input queue) tell the peer, through
// end_session_here; the ends the peer makes (its Disconnect, its silence) reset this side only,
// through end_session_by_peer. The bare reset behind both is internal to reset.cpp, so no end can
// skip the peer by accident. Each session that ends writes one log line, category Common, as its
// reset begins: "[跨屏] 会话结束: by=<local|peer|watchdog> reason=<the reason sent or received>
// peer=<address>" (the reason as PeerDisconnected reports it; the peer's own words never).
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "service/remote_desk/session/end_reasons.h"

namespace service::remote_desk {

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
  // Before an end this side makes tells the peer: control has already left here (the state says
  // so); the service lets whatever held it see that (the capture thread ends its control period,
  // releasing on the peer what it forwarded). Must not wait.
  std::function<void()> control_left;
  // True while what the control period forwarded may not yet have been released towards the peer
  // (the period still open). The end waits, a bounded time, until every service says false.
  std::function<bool()> control_period_open;
};

// Adds one service's hooks. Several services may add hooks for the same step: each runs, in the
// order they were added; none replaces another's. A copy is taken under a lock at each reset.
void add_reset_hooks(ResetHooks hooks);
std::vector<ResetHooks> reset_hooks();
// Tests only: forget every hook.
void clear_reset_hooks_for_tests();

// True while a reset runs, from its first step to its last: what would start something new for
// the session being ended (a file receive state) refuses then.
bool session_reset_running();

// The ends this side makes, each with its reason.
enum class LocalEnd {
  UserDisconnect,  // the disconnect command, the disconnect chord, Shift+Escape three times
  FrontendReload,  // the interface was loaded again
  ProgramQuit,     // the program quits or restarts
  InputStalled,    // the input queue filled up behind the crossing
};

// Ends the session from this side. Called, it takes control back here at once (this side no longer
// drives the peer: the capture thread ends its control period, which releases on the peer what it
// forwarded while the session is still there); for InputStalled it also resets at once, as nothing
// more of this side's input may follow. The awaitable it answers does the rest: waits (at most
// kControlEndWait) until the period's releases went out, withdraws a pending request of ours
// (PairCancel), tells the peer, the computer of our pending request and the computer that accepted
// our request before the interface completed the connection (each it finds) with three Disconnect
// datagrams carrying the end's reason, then resets with that reason (the steps of the reset below).
// It answers false only when there was someone to tell and none of the Disconnect datagrams left.
// Run it (await or spawn it): the reset is in it. The reset ends only what the end was called for:
// when another reset, or a new attempt (our request made again to the same computer too), came
// while it was telling, it leaves them be and reports nothing more; once our request to a computer
// was made again, it sends that computer nothing more (it would withdraw the new request there).
//
// The reset: in its first step, clears the peer contact, the session record (dir kept) and
// INITIATOR and ends the pairing attempt; then hides the confirmation window, ends the file
// transfers, releases what the peer's input left pressed, reports RDP/PeerDisconnected with the
// reason and switches discovery on (off once the program's end has begun; left off when a session
// formed while it ran). Every step runs whatever the state; it never fails and never waits on the network. One
// reset at a time: one that comes while another is under way does nothing, unless it ends what
// formed after the running one's first step (a session the interface made meanwhile): then it runs
// once the running one is over, on that thread, so every session that forms ends.
[[nodiscard]] boost::asio::awaitable<bool> end_session_here(LocalEnd why);
inline constexpr std::chrono::milliseconds kControlEndWait{250};
// end_session_here(why), its telling part run as a runtime task named `name` (not awaited).
void start_end_session_here(LocalEnd why, const char* name);

// What a series of Disconnects is told for.
enum class DisconnectsFor {
  End,              // an end this side makes: what it held with that computer goes
  WithdrawnRequest  // our request withdrawn (rdp_cancel_pairing): a session that computer made by
                    // accepting it, which this side does not hold
};
// Tells `addr` that what it had with this side ended, and why: three Disconnect datagrams carrying
// `payload` (one may be lost), fewer once a request of ours to `addr` newer than `generation`
// (pairing_generation() read when the end began) stands, as what follows would withdraw it there;
// for a withdrawn request, fewer too once this side holds a session with `addr` (its own request,
// accepted here meanwhile), which what follows would end. True when at least one left. Every end
// this side makes tells with it, the cancel command too.
[[nodiscard]] boost::asio::awaitable<bool> send_disconnects(std::string addr, std::string payload,
                                                            std::uint64_t generation,
                                                            DisconnectsFor what = DisconnectsFor::End);

// The peer ended the session (or went silent): the reset above at once, on the calling thread, with
// the reason peer_end_reason gives ("peer_disconnect", "peer_program_quit", "peer_frontend_reload",
// "peer_input_stalled", "peer_pairing_expired" or "network_timeout"); nothing is sent. `generation`
// is pairing_generation() read before the caller saw the peer: when another reset began since, that
// one ended the session and this does nothing; while one is under way, see "One reset at a time"
// above. True when it reset, or resets once the running one is over.
bool end_session_by_peer(PeerEnd why, std::uint64_t generation);

// The program's end (the installer's shutdown step, after it ended the file transfers with the
// quit's own record, which this reset leaves as they are): when a session, a request of ours or a
// computer that accepted it stands, end_session_here(ProgramQuit) on the runtime, waited for at
// most `limit` so a dead network never holds the program up. Past it (every runtime worker busy, a
// send waiting), this thread takes the end over unless the task is already resetting: it sends the
// PairCancel and the Disconnects itself, each without waiting, and resets here; the late task does
// nothing more. The reset runs once either way. From its start no reset switches discovery on, one
// already under way included (it may have cleared the session this end then does not find). True
// when it finished in time (or there was nothing to end).
bool end_session_for_quit(std::chrono::milliseconds limit = std::chrono::milliseconds(600));

// Tests only: runs as an end task finishes, after its reset (or after leaving the reset to the
// quitting thread that took the end over); null removes it.
void set_local_end_finished_hook_for_tests(std::function<void()> hook);

// Tests only: runs as end_session_by_peer begins, before its reset (what may happen between the
// caller's look at the session and the reset); null removes it.
void set_peer_end_hook_for_tests(std::function<void()> hook);

// Tests only: the bare reset with any reason, for setting up and tearing down.
void reset_session_for_tests(const std::string& reason);

}  // namespace service::remote_desk
