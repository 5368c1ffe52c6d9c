#include "service/remote_desk/session/event_loop.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <cstdint>
#include <optional>

#include "global/globals.h"
#include "lib/stage_trace.h"
#include "platform/app_windows.h"
#include "platform/notify.h"
#include "service/remote_desk/session/discovery.h"
#include "service/remote_desk/session/inline_reader.h"
#include "service/remote_desk/session/lock_screen.h"
#include "service/remote_desk/session/pairing.h"
#include "service/remote_desk/session/reset.h"
#include "service/remote_desk/session/state.h"
#include "utils/log.h"

namespace service::remote_desk {

namespace asio = boost::asio;

namespace {
template <class P>
void report(RdpNotifyType type, const P& payload) {
  try {
    platform::notify_of(types::NotifyEventType::RDP, RdpNotifyOf<P>{type, payload});
  } catch (const std::exception&) {
    // an event the interface cannot be sent is dropped: reporting never ends the session's work
  }
}

asio::awaitable<void> pause(std::chrono::milliseconds d) {
  if (d.count() <= 0) co_return;
  asio::steady_timer t(co_await asio::this_coro::executor);
  t.expires_after(d);
  co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
}

// Runs every handler the services added for this kind, in the order they were added.
asio::awaitable<void> run_handlers(SessionMessageHandler SessionMessageHandlers::*which, const RdpNotify& msg,
                                   const std::string& source) {
  for (const auto& h : session().message_handlers()) {
    const auto& f = h.*which;
    if (f) co_await f(msg, source);
  }
}

asio::awaitable<void> on_request_pair(const types::GlobalUdpEvent& event, const std::string& source) {
  RdpRequestPairInfo info;
  try {
    info = read_pair_request(event.evt_data).evt_data;
  } catch (const std::exception&) {
    co_return;  // a request that does not read is dropped unanswered, as any malformed datagram
  }
  info.addr = source;
  switch (begin_pairing(source, false)) {
    case BeginPairing::Busy:
      (void)send_pair_reject_message(source, info.trust_uuid);  // the strangers' way: never awaited
      co_return;
    case BeginPairing::Refreshed:
      co_return;
    case BeginPairing::Started:
      break;
  }
  if (!info.automatic) {
    platform::show_pair_confirm_window();
    co_await pause(event_loop_pauses().after_confirm_window);
  }
  report(RdpNotifyType::RequestPair, info);
}

asio::awaitable<void> on_request_confirm(const RdpNotify& msg, const std::string& source) {
  if (!is_pairing(source, true)) co_return;
  RdpConfirmInfo info;
  try {
    info = from_untyped<RdpConfirmInfo>(msg.evt_data);
  } catch (const std::exception&) {
    info = RdpConfirmInfo{};  // the acceptance counts; only its details are lost
  }
  info.addr = source;
  if (auto app = global::GLOBAL_APP_HANDLE()) platform::show_window_with_app(*app);
  co_await pause(event_loop_pauses().after_raise_main);
  // From here until the interface completes the connection, an end this side makes tells this
  // computer (it holds a session with us already).
  if (!accept_pairing(source)) co_return;
  report(RdpNotifyType::RequestConfirm, info);
  broadcast(false);
}

void on_request_reject(const RdpNotify& msg, const std::string& source) {
  // Reported with `reason` only when the peer said exactly "busy"; its other words go no further.
  RdpRejectInfo info = read_reject_info(msg.evt_data);
  info.addr = source;
  if (finish_pairing(source, true)) report(RdpNotifyType::RequestReject, info);
}

void on_pair_cancel(const std::string& source) {
  if (!finish_pairing(source, false)) return;
  platform::hide_pair_confirm_window();
  report(RdpNotifyType::LocalPairRejected, source);
}

void on_trust_update(const RdpNotify& msg, const std::string& source) {
  RdpTrustInfo info;
  try {
    info = from_untyped<RdpTrustInfo>(msg.evt_data);
  } catch (const std::exception&) {
    return;  // malformed peer input: dropped without effect
  }
  info.addr = source;
  report(RdpNotifyType::TrustUpdate, info);
}

void on_screen_position(const RdpNotify& msg) {
  RdpDir dir;
  try {
    dir = from_untyped<RdpDir>(msg.evt_data);
  } catch (const std::exception&) {
    return;  // malformed peer input: dropped without effect
  }
  RDP_CONF().write([dir](RdpConf& c) { c.dir = dir; });
  report(RdpNotifyType::ScreenPosition, dir);
}

bool is_file_kind(RdpNotifyType t) { return t >= RdpNotifyType::FileName && t <= RdpNotifyType::FileResult; }

// Arrival order against the loop's progress. The receive hook numbers every envelope; the loop
// notes the number of each one it has finished. Input may be acted on where it is read only when
// the loop has finished every datagram it had to handle itself before that one: then the state
// the input handler reads is the state the loop would read.
struct ArrivalOrder {
  std::atomic<std::uint64_t> numbered{0};  // the last number given
  std::atomic<std::uint64_t> for_loop{0};  // the last envelope the loop must handle itself
  std::atomic<std::uint64_t> loop_done{0};
};
ArrivalOrder& arrival_order() {
  static ArrivalOrder a;
  return a;
}

// Offers forwarded input to the services' arrival handlers; true when one acted on it.
bool take_input_on_arrival(const types::GlobalUdpEvent& event) {
  RdpNotify msg;
  try {
    msg = read_rdp_notify(event.evt_data);
  } catch (const std::exception&) {
    return false;  // the loop drops it, as any unreadable message
  }
  for (const auto& h : session().message_handlers()) {
    if (h.input_on_arrival && h.input_on_arrival(msg, event.source_addr)) return true;
  }
  return false;
}

}  // namespace

void set_event_loop_pauses(EventLoopPauses pauses) { session().set_pauses(pauses); }

EventLoopPauses event_loop_pauses() { return session().pauses(); }

bool refreshes_contact(RdpNotifyType type) {
  return type >= RdpNotifyType::TrustUpdate && type <= RdpNotifyType::Heartbeat;
}

bool from_current_peer(const std::string& source) {
  const std::string peer = RDP_CONF().read([](const RdpConf& c) { return c.peer.addr; });
  return !peer.empty() && peer == source;
}

// The kind of an envelope's message, read without building the message; none when unreadable.
static std::optional<RdpNotifyType> kind_of(const types::GlobalUdpEvent& event) {
  if (!event.evt_data.is_object()) return std::nullopt;
  auto it = event.evt_data.find("evt_type");
  if (it == event.evt_data.end() || !it->is_string()) return std::nullopt;
  try {
    return from_untyped<RdpNotifyType>(*it);
  } catch (const std::exception&) {
    return std::nullopt;  // an unknown kind refreshes nothing
  }
}

bool stranger_may_act(const types::GlobalUdpEvent& event) {
  const auto type = kind_of(event);
  if (!type) return false;
  switch (*type) {
    case RdpNotifyType::RequestPair:
    case RdpNotifyType::RequestConfirm:
    case RdpNotifyType::RequestReject:
    case RdpNotifyType::PairCancel:
    case RdpNotifyType::Disconnect:
      return true;
    default:
      return false;
  }
}

bool admit_stranger_text(std::string_view datagram) {
  const StrangerWeighing weighing = weigh_stranger_datagram(datagram);
  if (weighing == StrangerWeighing::TooHeavy) {
    // Perhaps a computer with more displays than any this program pairs with: said, not parsed.
    utils::print_log_throttled(utils::LogLevel::WARNING, utils::LogCategory::Common, "udp-handshake-bound",
                               "A datagram naming a pairing message, of more than " +
                                   std::to_string(stranger_datagram_value_bound()) + " JSON values (a request of " +
                                   std::to_string(kMaxHandshakeDisplays) +
                                   " displays) from a computer that is not the peer was dropped unread");
  }
  return weighing == StrangerWeighing::Handshake;
}

void note_peer_datagram(types::GlobalUdpEvent& event) {
  auto& order = arrival_order();
  event.arrival_seq = order.numbered.fetch_add(1) + 1;
  bool for_loop = false;
  try {
    const bool from_peer = from_current_peer(event.source_addr);
    // What the loop drops unread never holds the peer's input back.
    for_loop = from_peer || stranger_may_act(event);
    if (const auto type = kind_of(event); type && refreshes_contact(*type)) {
      if (*type == RdpNotifyType::RequestToC && lib::trace::enabled()) {
        lib::trace::stamp_at(lib::trace::Stage::Received, lib::trace::last_receive_ns());
        lib::trace::stamp(lib::trace::Stage::Read);
      }
      if (from_peer) {
        update_peer_contact();
        if (*type == RdpNotifyType::RequestToC &&
            order.loop_done.load(std::memory_order_acquire) >= order.for_loop.load()) {
          event.taken_on_arrival = take_input_on_arrival(event);
        }
      }
    }
  } catch (const std::exception&) {
    // runs on the receive loop for every datagram: noting contact never stops the endpoint
  }
  if (for_loop && !event.taken_on_arrival) {
    // The peer's envelopes and the strangers' are numbered on two threads: the mark never goes back.
    std::uint64_t seen = order.for_loop.load(std::memory_order_relaxed);
    while (seen < event.arrival_seq && !order.for_loop.compare_exchange_weak(seen, event.arrival_seq)) {
    }
  }
}

void note_loop_handled(const types::GlobalUdpEvent& event) {
  // The loop takes its two channels in arrival order, but one skipped by a lag may leave a later
  // envelope handled first: the mark never goes back.
  auto& done = arrival_order().loop_done;
  std::uint64_t seen = done.load(std::memory_order_relaxed);
  while (seen < event.arrival_seq && !done.compare_exchange_weak(seen, event.arrival_seq, std::memory_order_release)) {
  }
}

// A FileData chunk the endpoint's fast reader took: straight to the handlers, no tree, no copy.
// False when no service handles it that way (then it goes the general way).
static bool handle_fast_file_data(const types::GlobalUdpEvent& event) {
  const std::string& source = event.source_addr;
  bool handled = false;
  const bool from_peer = from_current_peer(source);
  for (const auto& h : session().message_handlers()) {
    if (!h.file_data) continue;
    handled = true;
    if (from_peer) h.file_data(*event.file_data, source);
  }
  if (handled && from_peer) update_peer_contact();
  return handled;
}

asio::awaitable<void> handle_udp_event(const types::GlobalUdpEvent& event) {
  if (event.taken_on_arrival) {
    // Forwarded input from the peer, already on the injection queue: only the contact remains.
    if (from_current_peer(event.source_addr)) update_peer_contact();
    co_return;
  }
  const std::string& source = event.source_addr;
  const bool from_peer = from_current_peer(source);
  // Who sent it before what it says: from anyone else only the pairing handshake is read.
  if (!from_peer && !stranger_may_act(event)) co_return;
  const std::int64_t loop_ns = lib::trace::enabled() ? lib::trace::now_ns() : 0;
  if (event.file_data && handle_fast_file_data(event)) co_return;
  RdpNotify msg;
  try {
    msg = event.file_data ? read_rdp_notify(types::message_of(event)) : read_rdp_notify(event.evt_data);
  } catch (const std::exception&) {
    co_return;  // not a session message: dropped, as any malformed datagram from the network
  }
  if (from_peer && refreshes_contact(msg.evt_type)) update_peer_contact();

  switch (msg.evt_type) {
    case RdpNotifyType::RequestPair:
      co_await on_request_pair(event, source);
      break;
    case RdpNotifyType::RequestConfirm:
      co_await on_request_confirm(msg, source);
      break;
    case RdpNotifyType::RequestReject:
      on_request_reject(msg, source);
      break;
    case RdpNotifyType::PairCancel:
      on_pair_cancel(source);
      break;
    case RdpNotifyType::TrustUpdate:
      if (from_peer) on_trust_update(msg, source);
      break;
    case RdpNotifyType::ScreenPosition:
      if (from_peer) on_screen_position(msg);
      break;
    case RdpNotifyType::RequestToC:
      if (from_peer) {
        if (loop_ns) lib::trace::stamp_at(lib::trace::Stage::ToLoop, loop_ns);
        co_await run_handlers(&SessionMessageHandlers::input, msg, source);
      }
      break;
    case RdpNotifyType::FileTransferSwitch:
      if (from_peer)
        report(RdpNotifyType::FileTransferSwitch, msg.evt_data.is_boolean() ? msg.evt_data.get<bool>() : true);
      break;
    case RdpNotifyType::LockScreen:
      if (from_peer) lock_system_screen();
      break;
    case RdpNotifyType::Disconnect: {
      // Read before the peer is looked at again: an end of this session that begins meanwhile (ours,
      // the watchdog's) takes a new generation, and then that one ends it alone.
      const std::uint64_t generation = pairing_generation();
      if (from_current_peer(source)) {
        (void)end_session_by_peer(read_disconnect_payload(msg.evt_data), generation);
      } else {
        on_pair_cancel(source);  // the requester ended: its request here, if any, is withdrawn
      }
      break;
    }
    default:
      if (is_file_kind(msg.evt_type) && from_peer) {
        co_await run_handlers(&SessionMessageHandlers::file, msg, source);
      }
      // Discover, Heartbeat and the interface-only kinds need nothing more.
      break;
  }
}

namespace {

// The peer's channel, with the envelope taken from it and not handled yet.
struct PeerIntake {
  lib::BroadcastReceiver<types::SharedUdpEvent>& rx;
  types::SharedUdpEvent held;
  bool closed = !rx.valid();

  // Takes the next envelope unless one is held or none is there; a lag is logged and passed over.
  void fill() {
    while (!held && !closed) {
      auto r = rx.try_recv();
      if (r.closed()) {
        closed = true;
      } else if (r.lagged()) {
        utils::print_log_throttled(utils::LogLevel::WARNING, utils::LogCategory::Common, "session-lag",
                                   "[跨屏] 会话消息处理落后，丢弃 " + std::to_string(r.missed) + " 条");
      } else if (!r.has_value()) {
        return;  // nothing yet
      } else if (*r.value) {
        held = std::move(*r.value);
      }
    }
  }
};

// The strangers' intake, with the envelope taken from it and not handled yet. Nothing in it is
// ever skipped: the endpoint waits for room.
struct StrangersIntake {
  std::shared_ptr<lib::Handoff<types::SharedUdpEvent>> handoff;
  lib::BroadcastReceiver<char> doorbell = handoff ? handoff->doorbell() : lib::BroadcastReceiver<char>{};
  types::SharedUdpEvent held;
  bool closed = !handoff;

  void fill() {
    if (held || closed) return;
    // The notices first: a hand-over after this look rings again.
    while (doorbell.valid()) {
      auto r = doorbell.try_recv();
      if (!r.has_value() && !r.lagged()) break;
    }
    while (!held) {
      auto v = handoff->try_take();
      if (!v) break;
      held = std::move(*v);
    }
    if (!held && handoff->finished()) closed = true;
  }
};

// The loop itself, on a strand of its own (see watch_udp_evt).
asio::awaitable<void> watch_on_strand(lib::BroadcastReceiver<types::SharedUdpEvent> peer,
                                      std::shared_ptr<lib::Handoff<types::SharedUdpEvent>> strangers) {
  using namespace boost::asio::experimental::awaitable_operators;
  struct Forget {
    ~Forget() { forget_session_loop_position(); }
  } forget;
  PeerIntake from_peer{peer};
  StrangersIntake from_strangers{std::move(strangers)};
  for (;;) {
    from_peer.fill();
    from_strangers.fill();
    if (!from_peer.held && !from_strangers.held) {
      if (from_peer.closed) co_return;
      // Everything before this position is handled: the endpoint may read what comes next itself.
      note_session_loop_position(peer.position());
      if (from_strangers.closed) {
        co_await peer.async_wait_ready(asio::use_awaitable);
      } else {
        co_await (peer.async_wait_ready(asio::use_awaitable) ||
                  from_strangers.doorbell.async_wait_ready(asio::use_awaitable));
      }
      continue;
    }
    // The one that arrived first (the peer's when the endpoint's hook numbered neither).
    const auto& p = from_peer.held;
    const auto& s = from_strangers.held;
    const bool stranger_first = s && (!p || (s->arrival_seq != 0 && s->arrival_seq < p->arrival_seq));
    const types::SharedUdpEvent event = std::move(stranger_first ? from_strangers.held : from_peer.held);
    // While a stranger's is handled nothing of the peer's is read where it arrives: the loop is not
    // waiting for it.
    if (stranger_first) forget_session_loop_position();
    try {
      co_await handle_udp_event(*event);
    } catch (const std::exception& e) {
      utils::print_log_throttled(utils::LogLevel::WARNING, utils::LogCategory::Common, "session-failed",
                                 std::string("[跨屏] 会话消息处理失败: ") + e.what());
    }
    note_loop_handled(*event);
  }
}

}  // namespace

asio::awaitable<void> watch_udp_evt(lib::BroadcastReceiver<types::SharedUdpEvent> peer,
                                    std::shared_ptr<lib::Handoff<types::SharedUdpEvent>> strangers) {
  // The wait for either channel completes from the threads that fill them: on a strand, the one
  // that completes first cancels the other only between that one's own steps (a cancellation slot
  // is not safe against a completion running at the same time on another thread of the pool).
  co_await asio::co_spawn(asio::make_strand(co_await asio::this_coro::executor),
                          watch_on_strand(std::move(peer), std::move(strangers)), asio::use_awaitable);
}

}  // namespace service::remote_desk
