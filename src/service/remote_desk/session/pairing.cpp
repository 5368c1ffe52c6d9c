/*
 * Installs the session's outgoing seams and sends datagrams and pairing answers through them. Each
 * send first checks that the destination is numeric IPv4 with a port, then fetches the matching
 * seam from session() and fails with a Status when that seam is unset. rdp_confirm and rdp_reject
 * answer a pending incoming pairing attempt for an address and end it with finish_pairing.
 * Refusals leave through the stranger-answer seam rather than the session sender.
 */
#include "service/remote_desk/session/pairing.h"

#include "global/globals.h"
#include "service/remote_desk/session/identity.h"
#include "service/remote_desk/session/state.h"
#include "service/tcp/udp_server.h"
#include "utils/log.h"

namespace service::remote_desk {

void set_session_sender(SessionSender sender) { session().set_sender(std::move(sender)); }

void set_session_send_now(SessionSendNow send_now) { session().set_send_now(std::move(send_now)); }

void set_session_answer_sender(StrangerAnswerSender answer) { session().set_answer(std::move(answer)); }

void set_stop_discovery_hook(StopDiscoveryHook hook) { session().set_stop_discovery(std::move(hook)); }

void set_session_batch_sender(SessionBatchSender sender) { session().set_batch_sender(std::move(sender)); }

bool is_numeric_ipv4_dest(std::string_view dest) { return service::tcp::parse_ipv4_destination(dest).has_value(); }

std::string get_peer_dest_text(std::string_view addr) { return get_peer_dest(addr); }

// The destination is checked before the seam is read, so an empty peer address fails the same way
// whether or not a sender is installed.
boost::asio::awaitable<lib::Status> send_session_datagram(std::string dest, std::string datagram) {
  if (!is_numeric_ipv4_dest(dest)) co_return lib::fail("no addresses to send data to");
  // The seam is read on every call, so a sender installed later is used by the next send.
  SessionSender sender = session().sender();
  if (!sender) co_return lib::fail("session sender is not ready");
  co_return co_await sender(std::move(dest), std::move(datagram));
}

lib::Status send_session_datagram_now(const std::string& dest, std::string_view datagram) {
  if (!is_numeric_ipv4_dest(dest)) return lib::fail("no addresses to send data to");
  SessionSendNow send_now = session().send_now();
  if (!send_now) return lib::fail("session sender is not ready");
  return send_now(dest, datagram);
}

lib::Status send_stranger_answer(const std::string& dest, std::string_view datagram) {
  if (!is_numeric_ipv4_dest(dest)) return lib::fail("no addresses to send data to");
  StrangerAnswerSender answer = session().answer();
  if (!answer) return lib::fail("session sender is not ready");
  return answer(dest, datagram);
}

// When a batch seam exists, keep_going is asked only once, before the whole batch is handed over.
boost::asio::awaitable<lib::Status> send_session_datagrams(std::string dest, std::vector<std::string_view> datagrams,
                                                           std::function<bool()> keep_going) {
  if (!is_numeric_ipv4_dest(dest)) co_return lib::fail("no addresses to send data to");
  if (SessionBatchSender batch = session().batch_sender()) {
    if (keep_going && !keep_going()) co_return lib::fail("stopped");
    co_return co_await batch(std::move(dest), std::move(datagrams));
  }
  SessionSender sender = session().sender();
  if (!sender) co_return lib::fail("session sender is not ready");
  // Fallback path: keep_going is asked before each datagram, and the first failing send's Status
  // is returned as is. An empty list returns an ok Status.
  for (const auto d : datagrams) {
    if (keep_going && !keep_going()) co_return lib::fail("stopped");
    // The destination is copied each round because the sender takes its argument by move.
    std::string to = dest, text(d);
    auto r = co_await sender(std::move(to), std::move(text));
    if (!r.ok()) co_return r;
  }
  co_return lib::Status{};
}

// Every field except addr comes from process-wide values; addr stays empty.
RdpConfirmInfo local_confirm_info(std::optional<std::string> trust_uuid) {
  RdpConfirmInfo info;
  info.addr = "";
  info.device_id = global::DEVICE_ID();
  info.name = global::HOST_NAME();
  info.os_info = global::OS_INFO();
  info.session_id = PROCESS_SESSION_ID();
  info.screen_resolution = current_screen_resolution();
  info.trust_uuid = std::move(trust_uuid);
  return info;
}

boost::asio::awaitable<bool> rdp_confirm(std::string addr, std::optional<std::string> trust_uuid,
                                         std::optional<std::string> device_id, std::optional<std::string> device_name,
                                         RdpDir dir) {
  // Without an attempt reported by is_pairing for addr, nothing is sent or stored.
  if (!is_pairing(addr, false)) co_return false;
  RdpConfirmInfo info = local_confirm_info(std::move(trust_uuid));
  lib::Status sent = co_await send_rdp_notify(addr, RdpNotifyType::RequestConfirm, info);
  // The request must still stand: a PairCancel (or a Disconnect) from the requester handled while
  // the RequestConfirm was leaving withdrew it, and no session is made with a computer that left.
  if (!finish_pairing(addr, false) || !sent.ok()) co_return false;
  PeerClient peer = PeerClient::create_by_addr(addr);
  peer.device_id = std::move(device_id);
  peer.name = device_name.value_or("");
  // Stored as the accepting side (Slave), not yet active. The stored peer carries only addr,
  // device_id and a name that is empty when none was given.
  RDP_CONF().write([&](RdpConf& c) {
    c.peer = std::move(peer);
    c.role = RemoteRole::Slave;
    c.active = false;
    c.dir = dir;
  });
  update_peer_contact();
  INITIATOR().store(false);
  // Discovery is stopped last, after the configuration and the initiator flag are set, and only
  // when a stop hook is installed.
  if (auto stop = session().stop_discovery()) co_await stop();
  co_return true;
}

namespace {
// A refusal answers a computer that is no peer: it never waits on, nor fills, the peer's way out.
bool send_refusal(const std::string& addr, const RdpRejectInfo& info) {
  const std::string text = session_datagram_text(rdp_notify_value(RdpNotifyType::RequestReject, info));
  return send_stranger_answer(get_peer_dest_text(addr), text).ok();
}
}  // namespace

// Sends the busy reason and leaves any pairing attempt untouched.
bool send_pair_reject_message(const std::string& addr, std::optional<std::string> trust_uuid) {
  return send_refusal(addr, RdpRejectInfo{"", std::move(trust_uuid), std::string(kRejectBusy)});
}

boost::asio::awaitable<bool> rdp_reject(std::string addr, std::optional<std::string> trust_uuid) {
  // The user's (or its hold's) refusal: no reason, as every peer has always read it.
  const bool ok = send_refusal(addr, RdpRejectInfo{"", std::move(trust_uuid), std::nullopt});
  // The attempt is ended whatever the send gave; the result reports only the send.
  finish_pairing(addr, false);
  co_return ok;
}

}  // namespace service::remote_desk
