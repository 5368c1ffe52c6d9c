#include "service/remote_desk/session/reset.h"

#include <atomic>
#include <mutex>

#include "lib/runtime.h"
#include "platform/app_windows.h"
#include "platform/notify.h"
#include "service/remote_desk/session/discovery.h"
#include "service/remote_desk/session/geometry.h"
#include "service/remote_desk/session/pairing.h"
#include "service/remote_desk/session/protocol.h"
#include "service/remote_desk/session/state.h"

namespace service::remote_desk {

namespace {
std::mutex g_hooks_mutex;
std::vector<ResetHooks> g_hooks;
std::atomic<int> g_resets_running{0};

struct ResetRunning {
  ResetRunning() { g_resets_running.fetch_add(1); }
  ~ResetRunning() { g_resets_running.fetch_sub(1); }
  ResetRunning(const ResetRunning&) = delete;
  ResetRunning& operator=(const ResetRunning&) = delete;
};

// Runs one step of every service's hooks, in the order they were added.
template <class Member, class... A>
void call_hook(const std::vector<ResetHooks>& all, Member member, const A&... a) {
  for (const auto& h : all) {
    const auto& f = h.*member;
    if (!f) continue;
    try {
      f(a...);
    } catch (const std::exception&) {
      // a clean-up step that fails leaves the others to run
    }
  }
}
}  // namespace

void add_reset_hooks(ResetHooks hooks) {
  std::lock_guard lk(g_hooks_mutex);
  g_hooks.push_back(std::move(hooks));
}

std::vector<ResetHooks> reset_hooks() {
  std::lock_guard lk(g_hooks_mutex);
  return g_hooks;
}

void clear_reset_hooks_for_tests() {
  std::lock_guard lk(g_hooks_mutex);
  g_hooks.clear();
}

bool session_reset_running() { return g_resets_running.load() > 0; }

void reset_rdp_state(const std::string& reason) {
  const ResetRunning running;
  const std::vector<ResetHooks> hooks = reset_hooks();

  clear_pairing();
  platform::hide_pair_confirm_window();
  call_hook(hooks, &ResetHooks::terminate_file_transfers, reason);

  {
    // A pin checks the state under this lock: one already decided lands before control ends.
    std::lock_guard pin(cursor_pin_mutex());
    RDP_CONF().write([](RdpConf& c) {
      c.active = false;
      c.peer = PeerClient::default_();
      c.role = RemoteRole::Master;
    });
  }
  INITIATOR().store(false);

  call_hook(hooks, &ResetHooks::advance_move_epoch);
  call_hook(hooks, &ResetHooks::release_held_input);
  clear_peer_contact();
  call_hook(hooks, &ResetHooks::disable_strict_mouse_lock);

  try {
    platform::notify_of(types::NotifyEventType::RDP, RdpNotifyOf<std::string>{RdpNotifyType::PeerDisconnected, reason});
  } catch (const std::exception&) {
    // the reset completes (discovery back on) even when its notice cannot be sent
  }
  broadcast(true);
}

namespace {

// The peer at `addr` is told the session ended: three Disconnect datagrams, as one may be lost.
// True when at least one left.
boost::asio::awaitable<bool> send_disconnects(std::string addr) {
  const std::string empty;  // named: no temporaries inside a co_await expression
  bool any = false;
  for (int i = 0; i < 3; ++i) {
    auto sent = co_await send_rdp_notify(addr, RdpNotifyType::Disconnect, empty);
    if (sent.ok()) any = true;
  }
  co_return any;
}

}  // namespace

boost::asio::awaitable<bool> rdp_disconnect() {
  const std::string addr = RDP_CONF().read([](const RdpConf& c) { return c.peer.addr; });
  bool result = addr.empty();
  if (!addr.empty()) result = co_await send_disconnects(addr);
  reset_rdp_state(kReasonLocalDisconnect);
  co_return result;
}

void end_session_now(const std::string& reason) {
  const std::string addr = RDP_CONF().read([](const RdpConf& c) { return c.peer.addr; });
  reset_rdp_state(reason);
  if (addr.empty()) return;
  lib::Runtime::global().spawn(
      [](std::string addr) -> boost::asio::awaitable<void> { (void)co_await send_disconnects(std::move(addr)); }(addr),
      "Disconnect");
}

}  // namespace service::remote_desk
