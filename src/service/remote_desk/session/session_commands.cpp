#include "service/remote_desk/session/session_commands.h"

#include "commands/dispatcher.h"
#include "commands/rdp_history_store.h"
#include "lib/runtime.h"
#include "platform/app_windows.h"
#include "platform/notify.h"
#include "service/remote_desk/session/discovery.h"
#include "service/remote_desk/session/end_reasons.h"
#include "service/remote_desk/session/identity.h"
#include "service/remote_desk/session/pairing.h"
#include "service/remote_desk/session/reset.h"
#include "service/remote_desk/session/state.h"
#include "service/tcp/ws_server.h"
#include "types/ws_event.h"
#include "utils/log.h"

namespace service::remote_desk {

namespace asio = boost::asio;
using commands::Args;
using commands::CommandResult;

namespace {

template <class P>
void report(RdpNotifyType type, const P& payload) {
  try {
    platform::notify_of(types::NotifyEventType::RDP, RdpNotifyOf<P>{type, payload});
  } catch (const std::exception&) {
    // an event the interface cannot be sent is dropped: the command's answer still goes back
  }
}

// --- pairing ---------------------------------------------------------------------------------------

asio::awaitable<CommandResult> cmd_rdp_connect(Args args) {
  const auto addr = args.required<std::string>("addr");
  const auto trust_uuid = args.optional<std::string>("trustUuid");
  const bool automatic = args.optional<bool>("automatic").value_or(false);
  const auto dir = args.optional<RdpDir>("dir");

  // The attempt begins before anything is awaited, so a cancel (the user's, or the countdown's end)
  // that comes while the history is read below finds it and ends it; the request then never leaves.
  if (begin_pairing(addr, true) == BeginPairing::Busy) co_return CommandResult::of(false);
  const std::uint64_t attempt = pairing_generation();
  const auto still_standing = [&] { return is_pairing(addr, true) && pairing_generation() == attempt; };

  // The credential proves this computer to the one that issued it, so it goes only where that trust
  // was made or last confirmed (the address stored with it): never where an announcement that
  // anyone can send points. The history is a file: it is read on the blocking pool, and may wait
  // there for its lock behind a write.
  if (trust_uuid) {
    std::optional<lib::Result<bool>> stored;
    co_await lib::Runtime::global().run_blocking(
        [&] { stored.emplace(commands::rdp_history::credential_stored_for(*trust_uuid, addr)); });
    // A history that cannot be read just now is said so: nothing is known of the credential, and
    // the attempt begun above ends with the answer.
    if (!stored->ok()) {
      if (still_standing()) finish_pairing(addr, true);
      co_return CommandResult::error(stored->error());
    }
    if (!**stored) {
      utils::print_log(utils::LogLevel::WARNING, utils::LogCategory::Common,
                       "[跨屏] 信任凭据只发往其记录的地址，拒绝向 " + addr + " 发送");
      if (still_standing()) finish_pairing(addr, true);
      co_return CommandResult::error(kCredentialElsewhereText);
    }
    if (!still_standing()) co_return CommandResult::of(false);
  }
  const RdpDir effective = RDP_CONF().write([&](RdpConf& c) {
    if (dir) c.dir = *dir;
    return c.dir;
  });
  const RdpRequestPairInfo request =
      RdpRequestPairInfo::local("", PROCESS_SESSION_ID(), opposite(effective), trust_uuid, automatic);
  auto sent = co_await send_rdp_notify(addr, RdpNotifyType::RequestPair, request);
  if (!sent.ok()) {
    finish_pairing(addr, true);
    co_return CommandResult::of(false);
  }
  RDP_CONF().write([](RdpConf& c) { c.role = RemoteRole::Master; });
  INITIATOR().exchange(true);
  co_return CommandResult::of(true);
}

asio::awaitable<CommandResult> cmd_rdp_confirm(Args args) {
  const auto addr = args.required<std::string>("addr");
  const auto dir = args.required<RdpDir>("dir");
  const auto trust_uuid = args.optional<std::string>("trustUuid");
  const auto device_id = args.optional<std::string>("deviceId");
  const auto device_name = args.optional<std::string>("deviceName");
  const bool recorded = co_await rdp_confirm(addr, trust_uuid, device_id, device_name, dir);
  platform::hide_pair_confirm_window();
  // Answers whether the session was recorded, so the interface never treats a failed accept as
  // connected.
  co_return CommandResult::of(recorded);
}

asio::awaitable<CommandResult> cmd_rdp_reject(Args args) {
  const auto addr = args.required<std::string>("addr");
  const auto trust_uuid = args.optional<std::string>("trustUuid");
  const bool sent = co_await rdp_reject(addr, trust_uuid);
  platform::hide_pair_confirm_window();
  co_return CommandResult::of(sent);
}

asio::awaitable<CommandResult> cmd_rdp_confirm_dialog(Args args) {
  const auto pair = args.required<RdpRequestPairInfo>("pair");
  const bool trusted = args.required<bool>("trusted");
  const auto trust_uuid = args.optional<std::string>("trustUuid");
  // The session's peer is the device the request names only when it proved it (the token of this
  // computer's trust, or an address the device's trust is stored with): a computer that proved
  // nothing gets no id, so none of its transfers is written to that device's file history.
  std::optional<std::string> device_id = pair.device_id;
  if (device_id) {
    bool proved = false;
    co_await lib::Runtime::global().run_blocking(
        [&] { proved = commands::rdp_history::device_proved_at(*device_id, pair.addr, pair.trust_uuid); });
    if (!proved) device_id.reset();
  }
  const bool ok = co_await rdp_confirm(pair.addr, trust_uuid, device_id, pair.name, pair.dir);
  if (ok) {
    try {
      platform::notify(
          types::NotifyEvent{types::NotifyEventType::RDP,
                             sjson::encode(RdpNotify{RdpNotifyType::LocalPairAccepted,
                                                     local_pair_accepted_payload(pair, trust_uuid, trusted)})});
    } catch (const std::exception&) {
      // the session is recorded either way; only the interface's notice is lost
    }
    platform::hide_pair_confirm_window();
  }
  co_return CommandResult::of(ok);
}

asio::awaitable<CommandResult> cmd_rdp_reject_dialog(Args args) {
  const auto pair = args.required<RdpRequestPairInfo>("pair");
  const bool sent = co_await rdp_reject(pair.addr, pair.trust_uuid);
  report(RdpNotifyType::LocalPairRejected, pair.addr);
  platform::hide_pair_confirm_window();
  co_return CommandResult::of(sent);
}

// What the Disconnect of a cancel says: nothing for the user's own Cancel (the peer reads its user's
// choice, as every peer always has); "pairing_expired" for a cancel nobody chose (our request's
// countdown ended, or no address of the computer answered). None for a reason it does not know.
std::optional<std::string> cancel_payload(const std::optional<std::string>& reason) {
  if (!reason || *reason == "user") return std::string();
  if (*reason == "expired" || *reason == "unreachable") return std::string(kReasonPairingExpired);
  return std::nullopt;
}

asio::awaitable<CommandResult> cmd_rdp_cancel_pairing(Args args) {
  const auto addr = args.required<std::string>("addr");
  const std::optional<std::string> said = cancel_payload(args.optional<std::string>("reason"));
  if (!said) throw commands::ArgError{"reason", R"(reason must be "user", "expired" or "unreachable")"};
  const std::uint64_t generation = pairing_generation();
  const bool matched = finish_pairing(addr, true);
  // An acceptance from that computer that the interface has not completed yet goes with the request:
  // the Disconnects below end the session it made, and later ends have nothing more to tell it.
  forget_acceptance(addr);
  bool any_sent = false;
  // Payloads are named: a temporary inside a co_await expression is not safe with this compiler.
  const std::string empty;
  if (matched) {
    auto sent = co_await send_rdp_notify(addr, RdpNotifyType::PairCancel, empty);
    any_sent = any_sent || sent.ok();
  }
  // As many as every end sends: that computer may hold a session with us already.
  const bool told = co_await send_disconnects(addr, *said, generation, DisconnectsFor::WithdrawnRequest);
  any_sent = any_sent || told;
  co_return CommandResult::of(matched && any_sent);
}

// --- session control -------------------------------------------------------------------------------

std::string current_peer_addr() {
  return RDP_CONF().read([](const RdpConf& c) { return c.peer.addr; });
}

asio::awaitable<CommandResult> cmd_rdp_trust_current_peer(Args args) {
  const auto trust_uuid = args.required<std::string>("trustUuid");
  const std::string addr = current_peer_addr();
  if (addr.empty()) co_return CommandResult::of(false);
  const RdpTrustInfo info{"", trust_uuid};
  auto sent = co_await send_rdp_notify(addr, RdpNotifyType::TrustUpdate, info);
  co_return CommandResult::of(sent.ok());
}

asio::awaitable<CommandResult> cmd_rdp_update_screen_position(Args args) {
  const auto dir = args.required<RdpDir>("dir");
  const std::string addr = RDP_CONF().write([dir](RdpConf& c) {
    c.dir = dir;
    return c.peer.addr;
  });
  if (addr.empty()) co_return CommandResult::of(false);
  const RdpDir told = opposite(dir);
  auto sent = co_await send_rdp_notify(addr, RdpNotifyType::ScreenPosition, told);
  co_return CommandResult::of(sent.ok());
}

asio::awaitable<CommandResult> cmd_rdp_disconnect(Args) {
  const bool answer = co_await end_session_here(LocalEnd::UserDisconnect);
  co_return CommandResult::of(answer);
}

// The page was loaded again (its web process died): whatever it drove is unknown to it now, so the
// session ends here as the user's disconnect would, telling the peer (which would otherwise keep
// what this side held down and later report a lost connection).
asio::awaitable<CommandResult> cmd_rdp_reset_stale_pairing_state(Args) {
  (void)co_await end_session_here(LocalEnd::FrontendReload);
  co_return CommandResult::of(true);
}

asio::awaitable<CommandResult> cmd_switch_rdp_scan(Args args) {
  const bool flag = args.required<bool>("flag");
  broadcast(flag);
  co_return CommandResult::of(true);
}

asio::awaitable<CommandResult> cmd_sync_rdp_web_state(Args args) {
  const auto* state = [&]() -> const sjson::OJson* {
    auto it = args.object().find("state");
    return it == args.object().end() ? nullptr : &*it;
  }();
  if (!state) throw commands::ArgError{"state", "command sync_rdp_web_state missing required key state"};
  // Relayed as a free JSON value: members in ascending key order at every depth, a repeated key
  // keeping its last value, so the configurator reads the same text however the page wrote it.
  service::tcp::GLOBAL_WS_CHANNEL().send(types::GlobalWsEventType::CrossScreen,
                                         sjson::to_raw(sjson::to_untyped(*state)));
  co_return CommandResult::of(true);
}

CommandResult cmd_rdp_complete_connection(const Args& args) {
  const auto addr = args.required<std::string>("addr");
  const auto device_id = args.optional<std::string>("deviceId");
  const auto device_name = args.optional<std::string>("deviceName");
  rdp_complete_connection(addr, device_id, device_name);
  return CommandResult::null();
}

}  // namespace

void register_session_commands() {
  using commands::register_task;
  register_task("rdp_connect", cmd_rdp_connect);
  register_task("rdp_confirm", cmd_rdp_confirm);
  register_task("rdp_reject", cmd_rdp_reject);
  register_task("rdp_confirm_dialog", cmd_rdp_confirm_dialog);
  register_task("rdp_reject_dialog", cmd_rdp_reject_dialog);
  register_task("rdp_cancel_pairing", cmd_rdp_cancel_pairing);
  register_task("rdp_trust_current_peer", cmd_rdp_trust_current_peer);
  register_task("rdp_update_screen_position", cmd_rdp_update_screen_position);
  register_task("rdp_disconnect", cmd_rdp_disconnect);
  register_task("rdp_reset_stale_pairing_state", cmd_rdp_reset_stale_pairing_state);
  register_task("switch_rdp_scan", cmd_switch_rdp_scan);
  register_task("sync_rdp_web_state", cmd_sync_rdp_web_state);
  // The requesting side completes the connection with this one once the peer confirmed; it is a
  // thin call into the session record and is attached here unless the command layer already has it.
  if (!commands::is_registered("rdp_complete_connection"))
    commands::register_inline("rdp_complete_connection", cmd_rdp_complete_connection);
}

}  // namespace service::remote_desk
