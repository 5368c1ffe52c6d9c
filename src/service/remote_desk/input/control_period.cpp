/*
 * Implements the period's record and lifecycle. ForwardedInput tracks the two buttons and the key
 * record and turns them into releases. ControlPeriod::begin takes the source's grab over a fresh
 * state, and end lets the grab go, then queues the releases behind the period's Init mark while a
 * peer address is set. A process-wide flag mirrors whether the grab is held, for readers outside
 * the capture thread.
 */
#include "service/remote_desk/input/control_period.h"

#include <atomic>
#include <utility>

#include "lib/test_hook.h"

#include "service/remote_desk/input/handover.h"
#include "service/remote_desk/input/keycodes.h"
#include "service/remote_desk/session/state.h"

namespace service::remote_desk {

namespace {
// Set once the grab is taken and cleared only after the releases are queued.
std::atomic<bool> g_grab_held{false};
lib::TestHook<> g_releasing_hook;
}  // namespace

void ForwardedInput::record_button(MouseAction b) { (b == MouseAction::Left ? left_ : right_) = true; }

bool ForwardedInput::remove_button(MouseAction b) {
  bool& held = b == MouseAction::Left ? left_ : right_;
  return std::exchange(held, false);
}

bool ForwardedInput::empty() const { return !left_ && !right_ && keys_.empty(); }

std::vector<RdpTocType> ForwardedInput::release_all() {
  std::vector<RdpTocType> out;
  for (const auto b : {MouseAction::Left, MouseAction::Right}) {
    if (remove_button(b)) out.emplace_back(toc::MouseClick{b, InputState::Release});
  }
  std::vector<std::int64_t> modifiers;
  for (const auto code : keys_.take_all()) {
    // Codes outside 0..0xFFFF count as plain keys. Modifiers are collected and released last, so
    // plain keys go up on the peer while its modifiers are still down.
    const bool modifier = code >= 0 && code <= 0xFFFF && modifier_bit(static_cast<std::uint16_t>(code)) != 0;
    if (modifier) {
      modifiers.push_back(code);
    } else {
      out.emplace_back(toc::Keyboard{InputState::Release, code, types::GlobalPlat::MacOS});
    }
  }
  for (const auto code : modifiers)
    out.emplace_back(toc::Keyboard{InputState::Release, code, types::GlobalPlat::MacOS});
  return out;
}

// When the grab fails, the old period has already ended and the fresh state stays with active_
// false.
bool ControlPeriod::begin() {
  end();  // never over a live period: what it forwarded goes up first
  state_ = PeriodState{};
  if (!src_.grab()) return false;
  active_ = true;
  g_grab_held.store(true);
  return true;
}

void ControlPeriod::end() {
  if (!active_ && state_.forwarded.empty()) return;
  const bool was_active = std::exchange(active_, false);
  if (was_active) src_.ungrab();
  auto releases = state_.forwarded.release_all();
  state_ = PeriodState{};
  // The mark is zeroed so a later end cannot queue behind a stale Init; a zero mark skips the
  // dropped-Init check in submit_behind.
  const std::uint64_t mark = std::exchange(init_mark_, 0);
  // The releases are built and the state emptied even with no session; they are only left unsent.
  const bool session = RDP_CONF().read([](const RdpConf& c) { return !c.peer.addr.empty(); });
  g_releasing_hook();
  if (session) {
    for (auto& m : releases) send_input_behind(mark, std::move(m));
  }
  // Said last: an end this side makes waits for this before it tells the peer.
  if (was_active) g_grab_held.store(false);
}

bool controls_peer_with_grab() { return g_grab_held.load(); }

void set_control_period_releasing_hook_for_tests(std::function<void()> hook) { g_releasing_hook.set(std::move(hook)); }

}  // namespace service::remote_desk
