#pragma once
// Input injection on the computer that the peer controls: one thread ("rdp-input") owns the
// input-synthesis facility and is fed through a bounded queue. Bursts of relative motion are
// merged, motion and presses queued before a hand-over (an older MOVE_EPOCH) are dropped, and the
// thread keeps its own record of the buttons and keys it pressed and has not released, so that the
// end of control releases exactly those. Producers never touch the facility.
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <thread>
#include <variant>
#include <vector>

#include "lib/bounded_queue.h"
#include "platform/input_injector.h"
#include "service/remote_desk/input/input_msg.h"
#include "service/remote_desk/session/clock.h"
#include "service/remote_desk/session/protocol.h"
#include "types/ws_event.h"

namespace service::remote_desk {

namespace inject {
struct Move {
  std::int32_t dx = 0, dy = 0;
  std::uint64_t epoch = 0;
  bool operator==(const Move&) const = default;
};
struct MoveTo {
  std::int32_t x = 0, y = 0;
  bool operator==(const MoveTo&) const = default;
};
struct Warp {
  std::int32_t x = 0, y = 0;
  bool operator==(const Warp&) const = default;
};
struct Scroll {
  std::int32_t h = 0, v = 0;
  bool operator==(const Scroll&) const = default;
};
// A press carries the epoch it was read under, as a move does. A release is executed only for a
// button or key the injection thread pressed and still holds.
struct Click {
  MouseAction button = MouseAction::Left;
  InputState state = InputState::Press;
  std::uint64_t epoch = 0;
  bool operator==(const Click&) const = default;
};
struct KeyDown {
  std::uint16_t code = 0;  // macOS virtual key code
  std::uint64_t epoch = 0;
  bool operator==(const KeyDown&) const = default;
};
struct KeyUp {
  std::uint16_t code = 0;
  bool operator==(const KeyUp&) const = default;
};
// Releases every key, then every button, that the injection thread pressed and has not released.
struct ReleaseHeld {
  bool operator==(const ReleaseHeld&) const = default;
};
}  // namespace inject

using InjectCommand = std::variant<inject::Move, inject::MoveTo, inject::Warp, inject::Scroll, inject::Click,
                                   inject::KeyDown, inject::KeyUp, inject::ReleaseHeld>;

inline constexpr std::size_t kInjectQueueCapacity = 512;

// MOVE_EPOCH: generation of pointer motion; advanced at each give-back and reset.
std::atomic<std::uint64_t>& MOVE_EPOCH();
void advance_move_epoch();

// --- the pure parts ------------------------------------------------------------------------------

// Merging on the injection thread. take() is given each command as it is taken and answers what
// to execute now (a flushed motion first, then the command itself); flush() is called when the
// queue runs dry. A Move of another epoch than the current one is dropped, at take and at flush; so
// is a button press or key down of another epoch (its release then finds nothing held).
class InjectionPlanner {
 public:
  std::vector<InjectCommand> take(const InjectCommand& c, std::uint64_t epoch_now);
  std::optional<inject::Move> flush(std::uint64_t epoch_now);

 private:
  std::optional<inject::Move> pending_;
};

// MODIFIER_FLAGS after a key event: the family bit is set on down and cleared on up.
std::uint64_t apply_modifier_flags(std::uint64_t flags, std::uint16_t code, bool down);

// --- the engine ----------------------------------------------------------------------------------

// The queue and its thread. The process has one (INPUT_TX); tests build their own.
class InjectionEngine {
 public:
  InjectionEngine();
  ~InjectionEngine();
  // Starts the thread with the facility; the facility is opened on that thread.
  void start(std::shared_ptr<platform::InputInjector> injector);
  // Closes the queue and joins the thread (tests).
  void stop();

  bool try_push(InjectCommand c) { return queue_.try_push(std::move(c)); }
  bool push(InjectCommand c) { return queue_.push(std::move(c)); }
  std::uint64_t modifier_flags() const { return modifier_flags_.load(); }

 private:
  void run(std::shared_ptr<platform::InputInjector> injector);
  void execute(platform::InputInjector& inj, const InjectCommand& c);
  void key_up(platform::InputInjector& inj, std::uint16_t code, MonoInstant now);
  lib::BoundedQueue<InjectCommand> queue_{kInjectQueueCapacity};
  std::atomic<std::uint64_t> modifier_flags_{0};
  // What this thread pressed and has not released; touched by the injection thread only.
  std::set<std::uint16_t> held_keys_;
  bool held_left_ = false, held_right_ = false;
  std::thread thread_;
};

// INPUT_TX: the process's engine, null until init_input_thread.
InjectionEngine* input_engine();
// Creates INPUT_TX and starts "rdp-input" with the installed injector. A second call is fatal.
void init_input_thread();
// Tests: use this engine as INPUT_TX (null: none).
void set_input_engine_for_tests(InjectionEngine* engine);

// --- the operations of the session loop, the hand-over and the reset ------------------------------
// `epoch` is the MOVE_EPOCH read before the caller checked that this computer is controlled: a
// give-back or reset between that check and the queueing makes the move or press stale.

void handle_mouse_init(RdpDir dir, float rx, float ry);
void handle_mouse_move(std::int32_t dx, std::int32_t dy, std::uint64_t epoch);
void handle_mouse_click(MouseAction button, InputState state, std::uint64_t epoch);
// handle_mouse_click without waiting for room: false when the queue is full (then the waiting form
// is called instead).
bool try_handle_mouse_click(MouseAction button, InputState state, std::uint64_t epoch);
void handle_mouse_scroll(std::int32_t h, std::int32_t v);
void handle_key_inject(std::uint16_t code, InputState state, std::uint64_t epoch);
// Only Windows-tagged keys with an entry in the Windows table are replayed.
void handle_keyboard_action(InputState state, std::int64_t key, types::GlobalPlat platform, std::uint64_t epoch);
// handle_keyboard_action without waiting for room: false when the queue is full (then the waiting
// form is called instead).
bool try_handle_keyboard_action(InputState state, std::int64_t key, types::GlobalPlat platform, std::uint64_t epoch);
// Queues ReleaseHeld, waiting for room: behind everything already queued, so a press queued before
// it is released too. Called whenever this computer stops being controlled (give-back, the peer's
// Release, every reset). Nothing without INPUT_TX (then nothing was pressed either).
void release_held_input();
// Queues a MoveTo / Warp, waiting for room; nothing without INPUT_TX.
void queue_move_to(std::int32_t x, std::int32_t y);
bool queue_warp(std::int32_t x, std::int32_t y);

}  // namespace service::remote_desk
