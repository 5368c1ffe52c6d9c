#include "service/remote_desk/input/control_period.h"

#include <atomic>
#include <utility>

#include "service/remote_desk/input/handover.h"
#include "service/remote_desk/input/keycodes.h"
#include "service/remote_desk/session/state.h"

namespace service::remote_desk {

namespace {
std::atomic<bool> g_grab_held{false};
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

bool ControlPeriod::begin() {
  if (!src_.grab()) return false;
  active_ = true;
  g_grab_held.store(true);
  (void)forwarded_.release_all();  // left empty by the last end; a period starts with nothing held
  return true;
}

void ControlPeriod::end() {
  if (!active_ && forwarded_.empty()) return;
  if (std::exchange(active_, false)) {
    src_.ungrab();
    g_grab_held.store(false);
  }
  auto releases = forwarded_.release_all();
  const bool session = RDP_CONF().read([](const RdpConf& c) { return !c.peer.addr.empty(); });
  if (!session) return;
  for (auto& m : releases) send_input(std::move(m));
}

bool controls_peer_with_grab() { return g_grab_held.load(); }

}  // namespace service::remote_desk
