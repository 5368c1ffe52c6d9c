#pragma once
// The one owner of a cross-screen session's values and of the session's seams to the rest of the
// process. It holds the session record (RDP_CONF), the initiator flag, the pending pairing attempt,
// the last peer contact, the watchdog's record of its looks, the give-back gate, the strict cursor
// lock with its anchor, and the seams: the datagram sender, the discovery stop, the endpoint's read
// of what waits, the message handlers of other services, the clock and the session loop's pauses.
//
// The process has one instance, session(). The accessors the rest of the code uses (RDP_CONF(),
// INITIATOR(), begin_pairing(), last_peer_contact(), STRICT_LOCK_ENGAGED(), mono_now() ...) are thin
// functions over it. A test installs a fresh instance with its fakes (install_session) instead of
// resetting values one by one.
//
// Locks: each value keeps its own lock, held only to copy values in or out, and none is held across
// an await. One step holds two: the reset's claim (claim_reset) clears the peer contact and the
// session record while it holds the pairing lock, so whoever reads the generation afterwards never
// finds the session that reset ends. Nothing takes the pairing lock while it holds another.
#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/result.h"
#include "service/remote_desk/session/clock.h"
#include "service/remote_desk/session/liveness.h"
#include "service/remote_desk/session/protocol.h"
#include "service/remote_desk/session/state.h"
#include "types/udp_event.h"

namespace service::remote_desk {

// Sends one ready datagram text to a destination "a.b.c.d:port".
using SessionSender = std::function<boost::asio::awaitable<lib::Status>(std::string dest, std::string datagram)>;
// Sends several ready datagrams to one destination, in order (the endpoint's sendmmsg). The texts
// belong to the caller, who keeps them until the send is done.
using SessionBatchSender =
    std::function<boost::asio::awaitable<lib::Status>(std::string dest, std::vector<std::string_view> datagrams)>;
// Sends one ready datagram at once, without waiting (a full socket buffer is a failure).
using SessionSendNow = std::function<lib::Status(std::string_view dest, std::string_view datagram)>;
// Sends an answer to a computer that is not the session peer (a pairing refusal) by the endpoint's
// way for those, never waiting and never by the peer's socket: ok when it left or waits to leave.
using StrangerAnswerSender = std::function<lib::Status(std::string_view dest, std::string_view datagram)>;
// Stops LAN discovery (the discovery switch with false).
using StopDiscoveryHook = std::function<boost::asio::awaitable<void>()>;

// A handler of message kinds that belong to another service (forwarded input, file transfer). It
// gets the message with its payload untyped and the sender's address, and is called only for
// messages from the current peer.
using SessionMessageHandler = std::function<boost::asio::awaitable<void>(const RdpNotify&, const std::string&)>;

// One service's handlers. Each field is optional. Several services may add handlers for the same
// kinds: each runs, in the order they were added, and none replaces another's.
// The bulk message read by the endpoint's fast reader (a FileData chunk), handled at once without a
// tree and without waiting: what it must send it starts on the runtime.
using FileDataHandler = std::function<void(const types::FileDataFields&, const std::string&)>;
// A datagram read on the endpoint's receive thread (inline_reader.h), with the sender's address:
// true when the handler took it (it is then done with, answers included); false leaves it to the
// session loop. Must not block.
using InlineDatagramHandler =
    std::function<bool(std::string_view datagram, const std::string& source, const SessionSendNow& send_now)>;

// Input at arrival (SessionMessageHandlers::input_on_arrival).
using InputArrivalHandler = std::function<bool(const RdpNotify&, const std::string&)>;

struct SessionMessageHandlers {
  SessionMessageHandler input;  // RequestToC
  SessionMessageHandler file;   // FileName .. FileResult
  // FileData taken by the fast reader. Without one, such a message goes to `file` as a tree.
  FileDataHandler file_data;
  // RequestToC from the current peer, on the endpoint's receive thread as it arrives, offered only
  // when the loop has handled every datagram before it: answers true when it acted on the message
  // (the loop then leaves `input` out for it). Must not wait.
  InputArrivalHandler input_on_arrival;
  // File datagrams taken where they arrive (a chunk, a batch's end, its acknowledgement).
  InlineDatagramHandler file_inline;
};

// Pauses the session loop takes while it holds up later datagrams.
struct EventLoopPauses {
  std::chrono::milliseconds after_confirm_window{300};
  std::chrono::milliseconds after_raise_main{1000};
};

// The seams a session is built with (`send_now`: one datagram without waiting, for an end that
// cannot wait; `answer`: answers to computers that are not the peer). Empty ones: every send
// fails ("session sender is not ready"),
// stopping discovery does nothing, the clock is the monotonic system clock.
struct SessionSeams {
  SessionSender sender;
  SessionBatchSender batch_sender;
  SessionSendNow send_now;
  StrangerAnswerSender answer;
  StopDiscoveryHook stop_discovery;
  EventLoopPauses pauses;
};

class SessionState {
 public:
  SessionState() = default;
  explicit SessionState(SessionSeams seams);
  SessionState(const SessionState&) = delete;
  SessionState& operator=(const SessionState&) = delete;

  // --- the session record and the initiator flag ---
  SharedRdpConf& rdp_conf() { return rdp_conf_; }
  std::atomic<bool>& initiator() { return initiator_; }

  // --- the pairing attempt (see state.h for the rules) ---
  BeginPairing begin_pairing(std::string_view addr, bool outgoing);
  bool is_pairing(std::string_view addr, bool outgoing);
  bool finish_pairing(std::string_view addr, bool outgoing);
  void clear_pairing();
  std::optional<PairingAttempt> pending_pairing();
  bool accept_pairing(std::string_view addr);
  std::optional<std::string> accepted_by();
  void forget_acceptance(std::string_view addr);
  std::uint64_t pairing_generation();
  // How the reset's first step answers an end.
  enum class ResetClaim : int {
    Run = 0,    // this end resets now
    Later = 1,  // another reset is under way; this end's runs after it (`later`)
    None = 2,   // nothing to do: what this end was called for is gone, or the running reset ends it
  };
  // The reset's first step. When the generation is still `expected` (any, without one) and no other
  // reset is under way: clears the peer contact, runs `clear_record` (the session record), ends the
  // attempt, forgets the accepting computer, takes the next generation and marks a reset under way
  // until reset_done (Run). While one is under way, an end read at the current generation met
  // something that formed after that reset's first step (an attempt begun, or a session recorded,
  // since): `later` is kept to run after it (Later; the newest end kept replaces an older one).
  // Otherwise nothing changes (None): another attempt or reset came in between, or the running reset
  // ends the same session.
  ResetClaim claim_reset(std::optional<std::uint64_t> expected, const std::function<void()>& clear_record,
                         std::function<void()> later);
  // The reset's last step: no reset is under way any more. Answers the end kept meanwhile (empty:
  // none), for the caller to run.
  std::function<void()> reset_done();

  // --- the program's end ---
  // From the program's end on, no reset switches discovery on. A reset switches it through
  // switch_discovery, which runs `sw` with whether the end has begun under the lock that
  // mark_program_ending takes, so no reset that began before the end switches it on after.
  void mark_program_ending();
  void switch_discovery(const std::function<void(bool program_ending)>& sw);

  // --- peer contact and the give-back gate ---
  void update_peer_contact();
  void clear_peer_contact();
  std::optional<MonoInstant> last_peer_contact();
  void disarm_give_back();
  bool should_give_back_control(bool at_edge);

  // --- the watchdog's record of its own looks (WatchdogRecord, liveness.h) ---
  // Notes a look at `at`; answers the instant the peer's silence counts from (none: its last contact).
  std::optional<MonoInstant> note_watchdog_look(MonoInstant at);

  // --- the strict cursor lock ---
  std::atomic<bool>& strict_lock_engaged() { return strict_lock_engaged_; }
  void set_lock_anchor(double x, double y);
  std::pair<double, double> lock_anchor();

  // --- seams ---
  void set_sender(SessionSender sender);
  SessionSender sender();
  void set_batch_sender(SessionBatchSender sender);
  SessionBatchSender batch_sender();
  void set_send_now(SessionSendNow send_now);
  SessionSendNow send_now();
  void set_answer(StrangerAnswerSender answer);
  StrangerAnswerSender answer();
  void set_stop_discovery(StopDiscoveryHook hook);
  StopDiscoveryHook stop_discovery();
  // The endpoint's read of what arrived, before the watchdog's verdict (liveness.h); none: nothing
  // waits unread.
  void set_read_waiting(ReadWaiting read);
  ReadWaiting read_waiting();
  void add_message_handlers(SessionMessageHandlers handlers);
  std::vector<SessionMessageHandlers> message_handlers();
  void set_pauses(EventLoopPauses pauses);
  EventLoopPauses pauses();

  // --- the clock: the monotonic system clock until a test sets a fake instant ---
  MonoInstant now() const;
  void set_fake_clock(MonoInstant at);
  void advance_fake_clock(std::chrono::nanoseconds by);
  void use_real_clock();

 private:
  SharedRdpConf rdp_conf_;
  std::atomic<bool> initiator_{false};

  std::mutex pairing_m_;
  std::optional<PairingAttempt> pairing_;
  std::optional<std::string> accepted_;  // the computer that accepted our request, not yet connected
  std::uint64_t generation_ = 0;         // bumped by every new attempt and every reset
  bool reset_open_ = false;              // a reset is between its first step and its last
  std::uint64_t reset_generation_ = 0;   // the generation the running reset took
  std::function<void()> after_reset_;    // the end of what formed while it runs

  std::mutex ending_m_;
  bool program_ending_ = false;

  std::mutex contact_m_;
  std::optional<MonoInstant> last_contact_;

  std::mutex give_back_m_;
  std::optional<MonoInstant> give_back_disarmed_at_;

  std::mutex watchdog_m_;
  WatchdogRecord watchdog_;

  std::atomic<bool> strict_lock_engaged_{false};
  std::mutex anchor_m_;
  std::pair<double, double> anchor_{0, 0};

  std::mutex seams_m_;
  SessionSender sender_;
  SessionBatchSender batch_sender_;
  SessionSendNow send_now_;
  StrangerAnswerSender answer_;
  StopDiscoveryHook stop_discovery_;
  ReadWaiting read_waiting_;
  std::vector<SessionMessageHandlers> handlers_;
  EventLoopPauses pauses_;

  std::atomic<bool> fake_clock_{false};
  std::atomic<std::int64_t> fake_ns_{0};
};

// The process's session.
SessionState& session();

// Tests: makes `fresh` the process's session. Nothing may be running against the session (no loop,
// no watchdog); an instance that was replaced is kept alive until the process ends, so a reference
// somebody still holds never dangles.
void install_session(std::shared_ptr<SessionState> fresh);

// Adds one service's session message handlers to the process's session (see SessionMessageHandlers).
void add_session_message_handlers(SessionMessageHandlers handlers);

}  // namespace service::remote_desk
