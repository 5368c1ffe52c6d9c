/*
 * Carries the peer's forwarded input into this computer's input injector on one dedicated thread.
 * The handle_* and queue_* functions turn decoded messages into commands and push them to the
 * process-wide engine. The engine's thread drains everything waiting as one batch and passes it
 * through an InjectionPlanner, which merges consecutive relative moves and drops moves and presses
 * tagged with an epoch older than MOVE_EPOCH. It then executes the result and flushes the injector
 * once per batch. The engine records the buttons and keys it pressed, so a release without its
 * press is skipped and ReleaseHeld lets go of exactly what it holds. Until init_input_thread has
 * run, these functions reach no engine and do nothing.
 */
#include "service/remote_desk/input/injection.h"

#include <pthread.h>
#include <algorithm>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "lib/stage_trace.h"
#include "service/remote_desk/input/keycodes.h"
#include "service/remote_desk/input/self_injection.h"
#include "service/remote_desk/session/clock.h"
#include "service/remote_desk/session/geometry.h"
#include "service/remote_desk/session/state.h"
#include "utils/log.h"

namespace service::remote_desk {

using utils::LogCategory;
using utils::LogLevel;

namespace {

// Adds through unsigned arithmetic so that overflow wraps instead of being undefined: INT32_MAX +
// 1 gives INT32_MIN.
std::int32_t wrapping_add(std::int32_t a, std::int32_t b) {
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(a) + static_cast<std::uint32_t>(b));
}

std::mutex g_engine_mutex;
InjectionEngine* g_engine = nullptr;  // INPUT_TX; lives for the process once set

// A press (button or key) read under an older epoch than the current one: from before a give-back
// or reset.
bool stale_press(const InjectCommand& c, std::uint64_t epoch_now) {
  // Only presses can be stale. A release always passes, so it can still undo a press made under an
  // earlier epoch.
  if (const auto* k = std::get_if<inject::Click>(&c)) return k->state == InputState::Press && k->epoch != epoch_now;
  if (const auto* k = std::get_if<inject::KeyDown>(&c)) return k->epoch != epoch_now;
  return false;
}

}  // namespace

std::atomic<std::uint64_t>& MOVE_EPOCH() {
  // A function-local static, so the counter exists before any caller uses it. Each
  // advance_move_epoch makes every Move, Click press and KeyDown tagged earlier stale.
  static std::atomic<std::uint64_t> e{0};
  return e;
}
void advance_move_epoch() { MOVE_EPOCH().fetch_add(1); }

// --- pure parts ----------------------------------------------------------------------------------

std::vector<InjectCommand> InjectionPlanner::take(const InjectCommand& c, std::uint64_t epoch_now) {
  std::vector<InjectCommand> out;
  if (const auto* m = std::get_if<inject::Move>(&c)) {
    // A move from before the latest epoch is dropped outright and is not merged into the pending
    // one.
    if (m->epoch != epoch_now) return out;
    if (pending_) {
      pending_->dx = wrapping_add(pending_->dx, m->dx);
      pending_->dy = wrapping_add(pending_->dy, m->dy);
      pending_->epoch = m->epoch;
    } else {
      pending_ = *m;
    }
    return out;
  }
  // The pending move is flushed ahead of any other command, so motion and clicks or keys keep
  // their arrival order.
  if (auto f = flush(epoch_now)) out.emplace_back(*f);
  if (!stale_press(c, epoch_now)) out.push_back(c);
  return out;
}

std::optional<inject::Move> InjectionPlanner::flush(std::uint64_t epoch_now) {
  std::optional<inject::Move> p;
  p.swap(pending_);
  // The epoch may have advanced while the merged move waited, and then the whole sum is discarded.
  // For example, a move is pended under epoch 3, the epoch becomes 4, and the flush yields
  // nothing.
  if (p && p->epoch != epoch_now) return std::nullopt;
  return p;
}

std::uint64_t apply_modifier_flags(std::uint64_t flags, std::uint16_t code, bool down) {
  const std::uint64_t bit = modifier_bit(code);
  // Codes that are not modifiers have bit 0 and leave the flags unchanged.
  if (!bit) return flags;
  return down ? (flags | bit) : (flags & ~bit);
}

// --- engine --------------------------------------------------------------------------------------

InjectionEngine::InjectionEngine() = default;
InjectionEngine::~InjectionEngine() { stop(); }

void InjectionEngine::start(std::shared_ptr<platform::InputInjector> injector) {
  thread_ = std::thread([this, injector = std::move(injector)] {
    // Sets the name on the new thread itself, since pthread_self is evaluated there.
    pthread_setname_np(pthread_self(), "rdp-input");
    run(injector);
  });
}

void InjectionEngine::stop() {
  // The queue is closed before the join, so that a pop blocked in run returns empty and the thread
  // can exit.
  queue_.close();
  if (thread_.joinable()) thread_.join();
}

void InjectionEngine::run(std::shared_ptr<platform::InputInjector> injector) {
  if (!injector || !injector->open()) {
    utils::print_log(LogLevel::ERROR, LogCategory::Common,
                     "[跨屏] 输入注入初始化失败，请确认本机允许合成键盘鼠标输入（X11 XTest 扩展）");
    // Closing the queue ends the engine's intake when the injector cannot be opened; the thread
    // then exits.
    queue_.close();
    return;
  }
  InjectionPlanner planner;
  for (;;) {
    // Blocks for the first command of a batch, then try_pop drains whatever else is already
    // waiting without blocking.
    auto first = queue_.pop();
    if (!first) return;
    std::optional<InjectCommand> next = std::move(first);
    while (next) {
      // The epoch is read again for every command, so an advance in the middle of a batch takes
      // effect at once.
      for (const auto& c : planner.take(*next, MOVE_EPOCH().load())) execute(*injector, c);
      next = queue_.try_pop();
    }
    // Whatever move is still pending at the end of the batch goes out before the single injector
    // flush.
    if (auto m = planner.flush(MOVE_EPOCH().load())) execute(*injector, *m);
    lib::trace::stamp(lib::trace::Stage::Injected);
    injector->flush();
  }
}

void InjectionEngine::execute(platform::InputInjector& inj, const InjectCommand& c) {
  const MonoInstant now = mono_now();
  std::visit(
      [&](const auto& cmd) {
        using T = std::decay_t<decltype(cmd)>;
        if constexpr (std::is_same_v<T, inject::Move>) {
          // Only logs, throttled under its own key. The move is still performed.
          if (get_current_state() != RemoteState::SlaveControlled) {
            utils::print_log_throttled(LogLevel::WARNING, LogCategory::Common, "peer-move-uncontrolled",
                                       "[跨屏] 非被控状态下仍执行了注入位移 (" + std::to_string(cmd.dx) + ", " +
                                           std::to_string(cmd.dy) + ")，光标会被推走");
          }
          motion_ledger().note(kLedgerRelativeMotion, cmd.dx, cmd.dy, now);
          inj.move_relative(cmd.dx, cmd.dy);
        } else if constexpr (std::is_same_v<T, inject::MoveTo>) {
          motion_ledger().note(kLedgerAbsoluteMotion, cmd.x, cmd.y, now);
          inj.move_to(cmd.x, cmd.y);
        } else if constexpr (std::is_same_v<T, inject::Warp>) {
          inj.warp(cmd.x, cmd.y);
        } else if constexpr (std::is_same_v<T, inject::Scroll>) {
          // The wire carries negated wheel deltas: posting the negation restores the wheel's sign.
          const std::int64_t v = -static_cast<std::int64_t>(cmd.v);
          const std::int64_t h = -static_cast<std::int64_t>(cmd.h);
          // Each axis is limited to ±1000 steps. A wire value of -5000 becomes 5000 after negation
          // and is posted as 1000.
          auto clamp = [](std::int64_t x) { return static_cast<int>(std::clamp<std::int64_t>(x, -1000, 1000)); };
          if (v != 0) inj.wheel(clamp(v), 0);
          if (h != 0) inj.wheel(0, clamp(h));
        } else if constexpr (std::is_same_v<T, inject::Click>) {
          const bool down = cmd.state == InputState::Press;
          const bool left = cmd.button == MouseAction::Left;
          // Only a button this thread pressed is released (its press may have been stale).
          if (std::exchange(left ? held_left_ : held_right_, down) == down && !down) return;
          inj.button(left ? platform::PointerButton::Left : platform::PointerButton::Right, down);
        } else if constexpr (std::is_same_v<T, inject::KeyDown>) {
          // The modifier flags follow the press even when the code has no X11 mapping; only mapped
          // keys are recorded as held and injected.
          modifier_flags_.store(apply_modifier_flags(modifier_flags_.load(), cmd.code, true));
          auto xk = x11_from_mac_keycode(cmd.code);
          if (!xk) return;
          held_keys_.insert(cmd.code);
          key_ledger().note(kLedgerKey, *xk, 1, now);
          inj.key(*xk, true);
        } else if constexpr (std::is_same_v<T, inject::KeyUp>) {
          key_up(inj, cmd.code, now);
        } else {
          static_assert(std::is_same_v<T, inject::ReleaseHeld>);
          // The set is copied because key_up erases from held_keys_ during the loop.
          const std::set<std::uint16_t> keys = held_keys_;
          for (std::uint16_t code : keys) key_up(inj, code, now);
          if (std::exchange(held_left_, false)) inj.button(platform::PointerButton::Left, false);
          if (std::exchange(held_right_, false)) inj.button(platform::PointerButton::Right, false);
        }
      },
      c);
}

void InjectionEngine::key_up(platform::InputInjector& inj, std::uint16_t code, MonoInstant now) {
  // The modifier bit is cleared before the held check, so flags also clear for keys this engine
  // never injected.
  modifier_flags_.store(apply_modifier_flags(modifier_flags_.load(), code, false));
  // Only a key this thread pressed is released (its press may have been stale).
  if (held_keys_.erase(code) == 0) return;
  auto xk = x11_from_mac_keycode(code);
  if (!xk) return;
  key_ledger().note(kLedgerKey, *xk, 0, now);
  inj.key(*xk, false);
}

InjectionEngine* input_engine() {
  std::lock_guard lk(g_engine_mutex);
  return g_engine;
}

void set_input_engine_for_tests(InjectionEngine* engine) {
  std::lock_guard lk(g_engine_mutex);
  g_engine = engine;
}

void init_input_thread() {
  std::lock_guard lk(g_engine_mutex);
  // A second initialization throws instead of replacing the engine that other threads may already
  // be using.
  if (g_engine) {
    utils::print_log(LogLevel::ERROR, LogCategory::Common, "init_input_thread 不能重复调用");
    throw std::logic_error("init_input_thread 不能重复调用");
  }
  auto* engine = new InjectionEngine();
  try {
    engine->start(platform::input_injector());
  } catch (const std::system_error&) {
    utils::print_log(LogLevel::ERROR, LogCategory::Common, "rdp-input 线程启动失败");
    throw;
  }
  // Published only after start succeeds, so input_engine never returns an engine without a running
  // thread.
  g_engine = engine;
}

// --- operations ----------------------------------------------------------------------------------

void handle_mouse_init(RdpDir dir, float rx, float ry) {
  // Converts the entry ratios on the crossed edge into a pixel position, then moves there
  // absolutely.
  const PointI p = get_current_mouse_position(dir, rx, ry);
  queue_move_to(p.x, p.y);
}

void queue_move_to(std::int32_t x, std::int32_t y) {
  if (auto* e = input_engine()) e->push(inject::MoveTo{x, y});
}

bool queue_warp(std::int32_t x, std::int32_t y) {
  auto* e = input_engine();
  // False tells the caller that no engine exists and nothing was queued.
  if (!e) return false;
  e->push(inject::Warp{x, y});
  return true;
}

void handle_mouse_move(std::int32_t dx, std::int32_t dy, std::uint64_t epoch) {
  if (auto* e = input_engine()) {
    lib::trace::stamp(lib::trace::Stage::ToInjection);
    // Moves and scroll steps use try_push and ignore the result, while clicks and key presses or
    // releases go through push.
    e->try_push(inject::Move{dx, dy, epoch});
  }
}

void handle_mouse_click(MouseAction button, InputState state, std::uint64_t epoch) {
  if (auto* e = input_engine()) {
    lib::trace::stamp(lib::trace::Stage::ToInjection);
    e->push(inject::Click{button, state, epoch});
  }
}

bool try_handle_mouse_click(MouseAction button, InputState state, std::uint64_t epoch) {
  auto* e = input_engine();
  // True here means the caller has nothing to retry; false comes only from a failed try_push.
  if (!e) return true;  // nothing to queue to: as handle_mouse_click
  lib::trace::stamp(lib::trace::Stage::ToInjection);
  return e->try_push(inject::Click{button, state, epoch});
}

void handle_mouse_scroll(std::int32_t h, std::int32_t v) {
  if (auto* e = input_engine()) e->try_push(inject::Scroll{h, v});
}

void handle_key_inject(std::uint16_t code, InputState state, std::uint64_t epoch) {
  if (auto* e = input_engine()) {
    lib::trace::stamp(lib::trace::Stage::ToInjection);
    if (state == InputState::Press) {
      e->push(inject::KeyDown{code, epoch});
    } else {
      // KeyUp carries no epoch, so the planner never drops a release as stale.
      e->push(inject::KeyUp{code});
    }
  }
}

void handle_keyboard_action(InputState state, std::int64_t key, types::GlobalPlat platform, std::uint64_t epoch) {
  // Only key codes from Windows peers are translated; input from any other platform is ignored,
  // and so are unmapped keys.
  if (platform != types::GlobalPlat::Windows) return;
  if (auto code = win_vk_to_cg_keycode(key)) handle_key_inject(*code, state, epoch);
}

bool try_handle_keyboard_action(InputState state, std::int64_t key, types::GlobalPlat platform, std::uint64_t epoch) {
  // Returns true whenever nothing was attempted (another platform, an unmapped key or no engine),
  // and false only when the engine refused the command.
  if (platform != types::GlobalPlat::Windows) return true;
  const auto code = win_vk_to_cg_keycode(key);
  if (!code) return true;
  auto* e = input_engine();
  if (!e) return true;
  lib::trace::stamp(lib::trace::Stage::ToInjection);
  return state == InputState::Press ? e->try_push(inject::KeyDown{*code, epoch}) : e->try_push(inject::KeyUp{*code});
}

void release_held_input() {
  // Queued behind everything already waiting, so presses ahead of it are executed and then
  // released.
  if (auto* e = input_engine()) e->push(inject::ReleaseHeld{});
}

}  // namespace service::remote_desk
