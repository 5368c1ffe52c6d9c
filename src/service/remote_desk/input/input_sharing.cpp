/*
 * Routes decoded RequestToC payloads into the pointer hand-over and the injection queue, and
 * registers the service's start-up steps, reset hooks and session-message handlers. The session
 * loop's path is handle_input_message, then handle_toc. The receive thread's path is
 * take_input_on_arrival, then handle_toc_on_arrival, which handles only pointer, button, wheel and
 * key messages and hands the rest back by returning false. Both paths read MOVE_EPOCH before
 * checking that this computer is controlled and pass that value with each move, click and key, so
 * a give-back or reset landing after the check makes the queued input stale at the injector.
 */
#include "service/remote_desk/input/input_sharing.h"

#include <algorithm>
#include <atomic>
#include <utility>

#include "lib/runtime.h"
#include "platform/cursor.h"
#include "platform/input_access.h"
#include "service/init/startup.h"
#include "service/key_hook/key_hook.h"
#include "service/remote_desk/input/capture.h"
#include "service/remote_desk/input/chords.h"
#include "service/remote_desk/input/control_period.h"
#include "service/remote_desk/input/handover.h"
#include "service/remote_desk/input/injection.h"
#include "service/remote_desk/session/event_loop.h"
#include "service/remote_desk/session/geometry.h"
#include "service/remote_desk/session/reset.h"
#include "service/remote_desk/session/state.h"
#include "types/inside_event.h"
#include "utils/log.h"

namespace service::remote_desk {

namespace asio = boost::asio;
using utils::LogCategory;
using utils::LogLevel;

namespace {

// A plain function pointer, null when unset, read with relaxed order.
std::atomic<void (*)()> g_after_state_check_hook{nullptr};

// The low 32 bits of a MouseMove value, read as signed.
std::int32_t low32(std::int64_t v) {
  // Keeps the low 32 bits through unsigned steps, each of which wraps: 0x100000005 gives 5, -1
  // gives -1, 2^31 gives -2^31.
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(static_cast<std::uint64_t>(v)));
}

// MOVE_EPOCH, read before the state is checked: a give-back or reset that lands after the check
// advanced it, so what is queued under it is stale at the injector.
std::uint64_t epoch_before_state_check() { return MOVE_EPOCH().load(); }

void after_state_check() {
  if (auto hook = g_after_state_check_hook.load(std::memory_order_relaxed)) hook();
}

}  // namespace

void set_after_state_check_hook_for_tests(void (*hook)()) { g_after_state_check_hook.store(hook); }

void handle_toc(const RdpTocType& toc, std::optional<std::uint64_t> release) {
  // Read before get_current_state. Reversing the two would let a give-back between them go
  // unnoticed, and input queued after it would carry the new epoch.
  const std::uint64_t epoch = epoch_before_state_check();
  const RemoteState state = get_current_state();
  std::visit(
      [&](const auto& m) {
        using T = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<T, toc::Init>) {
          const bool initiator = INITIATOR().load();
          utils::print_log_throttled(LogLevel::INFO, LogCategory::Common, "peer-init",
                                     std::string("[跨屏] 收到对端 Init，本机当前状态=") + remote_state_name(state) +
                                         " initiator=" + (initiator ? "true" : "false"));
          // The crossing time and the count of sent Releases are taken in one read, so both come
          // from the same configuration.
          const auto [crossed_at, released] = RDP_CONF().read([](const RdpConf& c) {
            return std::pair{c.crossing.at, c.releases.sent};
          });
          // An Init sent before its sender heard this side's latest Release is refused before
          // answer_peer_init weighs the states.
          if (init_overtook_release(release, released)) {
            utils::print_log_throttled(LogLevel::INFO, LogCategory::Common, "peer-init-overtook",
                                       "[跨屏] 对端 Init 发出时尚未收到本机的 Release（第 " + std::to_string(released) +
                                           " 次），该 Release 结束对端的控制，本机不接受此 Init");
            return;
          }
          // Yield makes this computer controlled at the peer's ratios, KeepControl answers with
          // another Init, and Ignore does nothing.
          switch (answer_peer_init(state, initiator, crossed_at, mono_now())) {
            case PeerInitAnswer::Yield:
              become_controlled(m.x, m.y);
              break;
            case PeerInitAnswer::KeepControl:
              send_init_again();
              break;
            case PeerInitAnswer::Ignore:
              break;
          }
        } else if constexpr (std::is_same_v<T, toc::Release>) {
          utils::print_log_throttled(
              LogLevel::INFO, LogCategory::Common, "peer-release",
              std::string("[跨屏] 收到对端 Release（光标交还本机），本机当前状态=") + remote_state_name(state));
          // Heard in any state: this side's next Init says so.
          if (release) RDP_CONF().write([&](RdpConf& c) { c.releases.heard = std::max(c.releases.heard, *release); });
          // Only a controlling side has control to give back; in any other state the Release is
          // only noted.
          if (state != RemoteState::MasterControl) return;
          RdpDir dir;
          {
            // A pin checks the state under this lock: none decided before this lands after it.
            std::lock_guard pin(cursor_pin_mutex());
            // Clearing active and reading dir happen in one write under the pin lock, so dir
            // matches the moment control ended.
            dir = RDP_CONF().write([](RdpConf& c) {
              c.active = false;
              return c.dir;
            });
          }
          // In order: the strict lock is lifted, capture is woken to drop its grab, held input is
          // released, and then the pointer is placed on this side at the peer's ratios.
          disable_strict_mouse_lock();
          wake_capture();        // the grab goes with the control
          release_held_input();  // nothing the peer pressed here earlier stays down
          handle_mouse_init(dir, m.x, m.y);
        } else {
          // Pointer, button, wheel and key input is acted on only while controlled; otherwise the
          // peer is told it was dropped.
          if (state != RemoteState::SlaveControlled) {
            answer_dropped_input();
            return;
          }
          after_state_check();
          if constexpr (std::is_same_v<T, toc::MouseMove>) {
            // Scroll carries no epoch. Moves, clicks and keys carry the one read before the state
            // check.
            handle_mouse_move(low32(m.dx), low32(m.dy), epoch);
          } else if constexpr (std::is_same_v<T, toc::MouseClick>) {
            handle_mouse_click(m.button, m.state, epoch);
          } else if constexpr (std::is_same_v<T, toc::MouseScroll>) {
            handle_mouse_scroll(m.h, m.v);
          } else if constexpr (std::is_same_v<T, toc::Keyboard>) {
            handle_keyboard_action(m.state, m.key, m.platform, epoch);
          }
        }
      },
      toc);
}

bool handle_toc_on_arrival(const RdpTocType& toc) {
  // Init and Release change the session's state and are logged: they stay with the loop.
  if (std::holds_alternative<toc::Init>(toc) || std::holds_alternative<toc::Release>(toc)) return false;
  const std::uint64_t epoch = epoch_before_state_check();
  if (get_current_state() != RemoteState::SlaveControlled) {
    answer_dropped_input();  // dropped, as the loop drops it, and answered as it answers
    return true;
  }
  after_state_check();
  return std::visit(
      [epoch](const auto& m) -> bool {
        using T = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<T, toc::MouseMove>) {
          handle_mouse_move(low32(m.dx), low32(m.dy), epoch);
          return true;
        } else if constexpr (std::is_same_v<T, toc::MouseClick>) {
          // Clicks and keys use the non-waiting forms so this thread never blocks; on false the
          // loop queues the same message with the waiting form.
          return try_handle_mouse_click(m.button, m.state, epoch);
        } else if constexpr (std::is_same_v<T, toc::MouseScroll>) {
          handle_mouse_scroll(m.h, m.v);
          return true;
        } else if constexpr (std::is_same_v<T, toc::Keyboard>) {
          return try_handle_keyboard_action(m.state, m.key, m.platform, epoch);
        } else {
          // Not reached, as Init and Release returned above; it gives the lambda a bool result for
          // every alternative.
          return false;
        }
      },
      toc);
}

ResetHooks input_reset_hooks() {
  ResetHooks hooks;
  hooks.advance_move_epoch = [] { advance_move_epoch(); };
  hooks.release_held_input = [] { release_held_input(); };
  hooks.disable_strict_mouse_lock = [] {
    disable_strict_mouse_lock();
    wake_capture();  // the capture thread drops its grab
  };
  hooks.control_left = [] { wake_capture(); };  // the capture thread ends its control period
  // Tells the reset code whether this side is controlling the peer with the capture grab held.
  hooks.control_period_open = [] { return controls_peer_with_grab(); };
  return hooks;
}

bool take_input_on_arrival(const RdpNotify& msg, const std::string& source) {
  // Only RequestToC is taken here; false leaves every other message to the loop.
  if (msg.evt_type != RdpNotifyType::RequestToC) return false;
  RdpTocType toc;
  try {
    toc = from_untyped<RdpTocType>(msg.evt_data);
  } catch (const std::exception&) {
    return false;  // unreadable: the loop ignores it
  }
  return handle_toc_on_arrival(toc);
}

asio::awaitable<void> handle_input_message(const RdpNotify& msg, const std::string& source) {
  // Messages from anyone but the current peer are dropped before decoding.
  if (msg.evt_type != RdpNotifyType::RequestToC || !from_current_peer(source)) co_return;
  RdpTocType toc;
  try {
    toc = from_untyped<RdpTocType>(msg.evt_data);
  } catch (const std::exception&) {
    co_return;  // unreadable: ignored
  }
  // msg.release is passed along so an Init can be checked against this side's Releases and a
  // Release's number noted as heard.
  handle_toc(toc, msg.release);
  co_return;
}

void install_input_sharing() {
  init::StartupSteps steps;
  steps.keyboard_tap_probe = [] { return platform::input_access_available(); };
  steps.input_hooks = []() -> asio::awaitable<void> {
    (void)key_hook::start_global_key_hook();
    co_return;
  };
  steps.input_injection_thread = [] { init_input_thread(); };
  steps.event_tap_thread = [] { watch_km_evt(); };
  steps.input_sender = [] { spawn_input_sender(); };
  steps.chord_listener = [] {
    // The listener is given a fresh subscription to the global event channel, taken when this step
    // runs.
    lib::Runtime::global().spawn(spawn_disconnect_shortcut_listener(types::GLOBAL_EVT_CHANNEL().subscribe()),
                                 "chord listener");
  };
  init::add_startup_steps(std::move(steps));

  add_reset_hooks(input_reset_hooks());

  SessionMessageHandlers handlers;
  handlers.input = handle_input_message;
  handlers.input_on_arrival = take_input_on_arrival;
  add_session_message_handlers(std::move(handlers));
}

}  // namespace service::remote_desk
