#include "service/key_hook/key_hook.h"

#include <cmath>
#include <mutex>
#include <thread>

#include "service/remote_desk/input/keycodes.h"
#include "service/remote_desk/input/self_injection.h"
#include "service/remote_desk/session/clock.h"
#include "service/remote_desk/session/state.h"

namespace service::key_hook {

namespace rd = service::remote_desk;

std::optional<types::GlobalInsideEvent> hook_event_to_publish(const platform::HookEvent& ev, bool own_injection,
                                                              bool controlling) {
  if (ev.kind == platform::HookEvent::Kind::PointerMove) {
    return types::GlobalInsideEvent::hook_pointer_move(ev.x, ev.y);
  }
  if (own_injection || controlling) return std::nullopt;
  const auto mac = rd::mac_from_x11_keycode(ev.keycode);
  // Keys without a macOS code carry the system's own code as Unknown.
  const std::uint32_t raw = mac ? *mac : ev.keycode;
  return types::GlobalInsideEvent::hook_key(mac ? rd::hook_key_name(*mac) : rd::kHookUnknown, raw, !ev.press);
}

void run_key_hook_loop(platform::KeyHookSource& src, const std::atomic<bool>& stop) {
  while (!stop.load()) {
    auto ev = src.next(std::chrono::milliseconds(500));
    if (!ev) continue;
    bool own = false;
    bool controlling = false;
    if (ev->kind == platform::HookEvent::Kind::Key) {
      if (ev->synthetic) {
        own = rd::key_ledger().consume(rd::kLedgerKey, ev->keycode, ev->press ? 1 : 0, rd::mono_now());
      }
      controlling = rd::RDP_CONF().read(
          [](const rd::RdpConf& c) { return c.active && c.role == rd::RemoteRole::Master && !c.peer.addr.empty(); });
    }
    if (auto out = hook_event_to_publish(*ev, own, controlling)) types::GLOBAL_EVT_CHANNEL().send(std::move(*out));
  }
}

bool start_global_key_hook() {
  static std::once_flag once;
  static bool started = false;
  std::call_once(once, [] {
    auto src = platform::key_hook_source();
    if (!src) return;
    started = true;
    std::thread([src] {
      pthread_setname_np(pthread_self(), "key-hook");
      // A hook that cannot be installed ends quietly; the device readers work without it.
      if (!src->start()) return;
      static const std::atomic<bool> never{false};
      run_key_hook_loop(*src, never);
    }).detach();
  });
  return started;
}

}  // namespace service::key_hook
