#pragma once
// Control hand-over between the two computers of a session and the input sender that carries the
// controlling side's input to the peer on a UDP socket of its own, merging consecutive motions.
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "service/remote_desk/input/input_msg.h"
#include "service/remote_desk/session/geometry.h"
#include "service/remote_desk/session/protocol.h"
#include "service/remote_desk/session/state.h"

namespace service::remote_desk {

inline constexpr std::size_t kInputQueueCapacity = 1024;

// Where the pointer left this screen, as ratios of the desktop's extent (desktop_extent: for
// displays side by side from x = 0, the summed widths by the greatest height); only the coordinate
// along the crossed edge is kept (the other is 0).
std::pair<float, float> edge_ratios_for(RdpDir dir, std::int32_t x, std::int32_t y,
                                        std::span<const DisplayRect> layout);
std::pair<float, float> edge_ratios(RdpDir dir);

// This computer's pointer crossed its edge: MasterControl, Init sent to the peer (not awaited).
// Init travels through the session endpoint in a runtime task, the input after it through the
// input sender: the sender holds everything submitted from here on until the Init has left, so
// nothing captured after the crossing reaches the peer before it. When control has ended here
// before the task gets to send it (the peer's Release, the session's end, another crossing), the
// Init is not sent and what was held behind it is dropped: the peer never takes control of a
// computer that no longer drives it. Answers the input sender's mark for what is held behind this
// Init (0 without a sender), for send_input_behind.
std::uint64_t master_init_slave();
// The peer's pointer crossed into this computer: SlaveControlled, cursor to the entry point. The
// state changes under cursor_pin_mutex, so a pin decided earlier lands before it.
void become_controlled(float rx, float ry);

// Two crossings this close may have met on the way: each side crossed before the other's Init
// arrived.
inline constexpr std::chrono::milliseconds kCrossingRaceWindow{500};

enum class PeerInitAnswer {
  Yield,        // become_controlled
  KeepControl,  // send_init_again
  Ignore,       // already driven by the peer
};
// What this side does with the peer's Init in `state`, having crossed itself at `crossed_at` (its
// latest crossing) with `now` on the session clock. Idle, it yields. Driving the peer, it yields
// too: the peer's user crossed, which the peer does only while this side does not drive it (our
// Init or its Release was lost), so one lost datagram never leaves both computers in control;
// unless both crossed within kCrossingRaceWindow of each other, where the computer that sent the
// pairing request keeps control and the other yields.
PeerInitAnswer answer_peer_init(RemoteState state, bool initiator, MonoInstant crossed_at, MonoInstant now);
// This side keeps control against the peer's crossing: the Init of its crossing goes again (while
// that crossing's control stands), so a peer that never had it yields.
void send_init_again();
// The pointer the peer drives left this computer: SlaveIdle, every button and key the peer still
// holds here released, cursor parked, Release sent.
void slave_give_control_back();

// Forwarded input reaches this computer only while the peer drives it. When it arrives while this
// side is not controlled, the peer missed a hand-over (its Init or our Release was lost, or both
// sides crossed and one Init was lost) and still sends the user's input here, where it is dropped;
// the user's pointer is then nowhere. This side answers with a Release (an ordinary one: the ratios
// of its own cursor), at once and again at most once per kDroppedInputAnswerGap while the drops go
// on, so the peer takes its control back within a second of the first input dropped here, even
// when an answer or two is lost too. A peer that no longer drives this one ignores a Release, so
// the input still on its way after a hand-over costs nothing.
inline constexpr std::chrono::milliseconds kDroppedInputAnswerGap{250};
// Whether input dropped at `now` is answered, this side having last answered at `last` (none: never).
bool dropped_input_answer_due(std::optional<MonoInstant> last, MonoInstant now);
// The peer's forwarded input was dropped here as not controlled: sends the Release when one is due
// (and this side is still not controlled, in a session). Never waits.
void answer_dropped_input();

// Releases are numbered in a session, and an Init says the newest number of this side's Releases
// its sender had heard (RdpNotifyOf::release). Init and forwarded input leave the peer by two
// sockets, so its first input may arrive first: this side, not controlled, answers it with a
// Release, and the Init arrives after that answer left. That Release ends the control the Init
// began (on arrival, or a later answer's when it is lost), so this side does not take such an
// Init: both stay idle, whatever the order of arrival, and the user crosses again. True for an
// Init that says it left before its sender heard this side's latest Release (`sent_here`); an
// Init without the number (a peer that does not number them) is taken as before.
bool init_overtook_release(std::optional<std::uint64_t> heard_by_sender, std::uint64_t sent_here);

// How many Init and Release messages are spawned and not yet handed to the session sender (tests
// wait for none before the next test installs its session).
std::size_t handover_messages_in_flight();

// Hands one message to the peer without waiting: sent at once when nothing is queued or being
// sent ahead of it, else queued for the sender thread; dropped before the sender runs. A full
// queue ends the session rather than lose a button, key or wheel step (see InputSender).
void send_input(RdpTocType msg);
// send_input for what belongs to the crossing whose Init holds the sender under `mark` (0: none):
// nothing once that Init was dropped, as the peer saw nothing of that crossing.
void send_input_behind(std::uint64_t mark, RdpTocType msg);

// One drained batch as it goes out: runs of MouseMove merged (64-bit wrapping sums), order kept.
std::vector<RdpTocType> merge_input_batch(const std::vector<RdpTocType>& batch);

// INPUT_SENDER: a bounded queue with one consumer, the sender thread (run()), which takes
// everything waiting as one batch and sends it merged. A producer whose message has nothing ahead
// of it (the queue empty, no batch being sent) sends it itself, as a batch of one, on its own
// thread: one thread hand-off less for the usual single event. Order is kept either way: while a
// batch is out (the producer's or the thread's), later messages queue and leave after it.
//
// A move queued right behind another move is added to it as it arrives (as the batch would merge
// them), so however long the queue is held, motion takes one place per run between two other
// messages and the queue grows only with buttons, keys and wheel steps. Those are never dropped
// one by one: a peer that got a press and missed its release would keep the button down. When one
// finds the queue full, everything queued is discarded and `overflow` is called, which ends
// control (the end of control releases everything on both sides).
//
// Each hold starts a mark: what is submitted from then until the next hold carries it, so what
// was captured for one crossing can be dropped without touching what a later one queued.
class InputSender {
 public:
  // Sends one batch, already merged, in order; must not wait on the network.
  using SendBatch = std::function<void(const std::vector<RdpTocType>&)>;
  // Called on the submitting thread, outside the sender's lock; must not wait.
  using Overflow = std::function<void()>;
  InputSender(std::size_t capacity, SendBatch send, Overflow overflow = {});
  // Never waits for room or for the sender thread. False when the message was not queued: closed,
  // a move finding the queue full of other messages, or a full queue (then discarded, overflow called).
  bool submit(RdpTocType msg);
  // While held (one hold or more), submitted messages queue and nothing is sent; the last
  // release_hold lets the sender thread send what queued, in order. hold answers its mark.
  std::uint64_t hold();
  void release_hold();
  // Discards what is queued under `mark` (submitted after that hold and before the next one), and
  // what submit_behind offers under it from then on.
  void drop_held(std::uint64_t mark);
  // submit, unless what was held under `mark` has been dropped (then false, nothing queued). Only
  // for the latest mark: an older one is taken as dropped when any later one was.
  bool submit_behind(std::uint64_t mark, RdpTocType msg);
  // The sender thread's loop; returns once closed and drained.
  void run();
  void close();

 private:
  struct Queued {
    std::uint64_t mark;
    RdpTocType msg;
  };
  bool submit_locked(std::unique_lock<std::mutex>& lk, RdpTocType msg);
  void send_merged(std::vector<RdpTocType>& batch);
  const std::size_t capacity_;
  const SendBatch send_;
  const Overflow overflow_;
  std::mutex m_;
  std::condition_variable cv_;
  std::deque<Queued> items_;
  bool busy_ = false;  // a batch is being sent (by a producer or the thread)
  bool closed_ = false;
  std::size_t holds_ = 0;
  std::uint64_t mark_ = 0;     // the latest hold's
  std::uint64_t dropped_ = 0;  // the latest mark dropped
};

// The program's input sender: kInputQueueCapacity places, `send` its way out, and a full queue
// ending the session at once (end_session_here with InputStalled, "input_stalled": control and the
// grab end before anything else is sent; the peer is told afterwards). spawn_input_sender builds it over
// the sender's socket; tests build it over a recorder.
std::unique_ptr<InputSender> make_input_sender(InputSender::SendBatch send);

// INPUT_SENDER: creates the queue (make_input_sender) and starts the sender task. A second call
// throws "INPUT_SENDER already initialized".
void spawn_input_sender();
// Tests: use this sender as INPUT_SENDER (null: none). The caller runs its thread.
void set_input_sender_for_tests(InputSender* sender);

// The datagram text of one forwarded message.
std::string toc_datagram_text(const RdpTocType& msg);

// Hook for the capture thread: asked to look at the grab again (release it when this side no
// longer controls the peer). Installed by the capture service.
void set_capture_wake(std::function<void()> wake);
void wake_capture();

}  // namespace service::remote_desk
