#pragma once
// Input injection on the computer that the peer controls: one thread ("rdp-input") owns the
// input-synthesis facility and is fed through a bounded queue. Bursts of relative motion are
// merged, motion queued before a hand-over (an older MOVE_EPOCH) is dropped, and the keys it holds
// down are remembered so that a reset can release them. Producers never touch the facility.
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
struct Click {
  MouseAction button = MouseAction::Left;
  InputState state = InputState::Press;
  bool operator==(const Click&) const = default;
};
struct KeyDown {
  std::uint16_t code = 0;  // macOS virtual key code
  bool operator==(const KeyDown&) const = default;
};
struct KeyUp {
  std::uint16_t code = 0;
  bool operator==(const KeyUp&) const = default;
};
}  // namespace inject

using InjectCommand = std::variant<inject::Move, inject::MoveTo, inject::Warp, inject::Scroll, inject::Click,
                                   inject::KeyDown, inject::KeyUp>;

inline constexpr std::size_t kInjectQueueCapacity = 512;

// MOVE_EPOCH: generation of pointer motion; advanced at each give-back and reset.
std::atomic<std::uint64_t>& MOVE_EPOCH();
void advance_move_epoch();

// Whether the peer holds a button down here (set by the session loop on MouseClick).
std::atomic<bool>& REMOTE_LEFT_BUTTON_DOWN();
std::atomic<bool>& REMOTE_RIGHT_BUTTON_DOWN();

// --- the pure parts ------------------------------------------------------------------------------

// Merging on the injection thread. take() is given each command as it is taken and answers what
// to execute now (a flushed motion first, then the command itself); flush() is called when the
// queue runs dry. A Move of another epoch than the current one is dropped, at take and at flush.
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
  lib::BoundedQueue<InjectCommand> queue_{kInjectQueueCapacity};
  std::atomic<std::uint64_t> modifier_flags_{0};
  std::thread thread_;
};

// INPUT_TX: the process's engine, null until init_input_thread.
InjectionEngine* input_engine();
// Creates INPUT_TX and starts "rdp-input" with the installed injector. A second call is fatal.
void init_input_thread();
// Tests: use this engine as INPUT_TX (null: none).
void set_input_engine_for_tests(InjectionEngine* engine);

// --- the operations of the session loop, the hand-over and the reset ------------------------------

void handle_mouse_init(RdpDir dir, float rx, float ry);
void handle_mouse_move(std::int32_t dx, std::int32_t dy);
void handle_mouse_click(MouseAction button, InputState state);
// handle_mouse_click without waiting for room: false when the queue is full (then the waiting form
// is called instead).
bool try_handle_mouse_click(MouseAction button, InputState state);
void handle_mouse_scroll(std::int32_t h, std::int32_t v);
void handle_key_inject(std::uint16_t code, InputState state);
// Only Windows-tagged keys with an entry in the Windows table are replayed.
void handle_keyboard_action(InputState state, std::int64_t key, types::GlobalPlat platform);
// handle_keyboard_action without waiting for room: false when the queue is full (then the waiting
// form is called instead; the held-key record it already changed is changed again the same way).
bool try_handle_keyboard_action(InputState state, std::int64_t key, types::GlobalPlat platform);
void release_all_injected_keys();
// Releases each button the peer still holds here, once.
void release_remote_buttons();
// Queues a MoveTo / Warp, waiting for room; nothing without INPUT_TX.
void queue_move_to(std::int32_t x, std::int32_t y);
bool queue_warp(std::int32_t x, std::int32_t y);

// PRESSED_RAW_KEYS (a copy), for tests.
std::optional<std::set<std::uint16_t>> pressed_raw_keys();

}  // namespace service::remote_desk
