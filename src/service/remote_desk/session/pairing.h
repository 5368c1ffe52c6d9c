#pragma once
// Accepting and refusing a pairing request, and the seams through which session messages leave
// and LAN discovery is stopped (both are seams of the session, session.h). The sender is wired to
// the UDP endpoint by the service installer; until then every send fails.
#include <boost/asio/awaitable.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "service/remote_desk/session/protocol.h"
#include "service/remote_desk/session/session.h"

namespace service::remote_desk {

// The session's sender (SessionSeams::sender). Installed by service::init::install_session_seams;
// tests build a fresh session with their own (install_session).
void set_session_sender(SessionSender sender);

// Sends several ready datagrams to one destination, in order (the endpoint's sendmmsg).
void set_session_batch_sender(SessionBatchSender sender);
// Sends one datagram at once, never waiting (SessionSeams::send_now: the endpoint's non-blocking send).
void set_session_send_now(SessionSendNow send_now);
// Answers to computers that are not the peer (SessionSeams::answer: the endpoint's answer_stranger).
void set_session_answer_sender(StrangerAnswerSender answer);
// The session's discovery stop (SessionSeams::stop_discovery).
void set_stop_discovery_hook(StopDiscoveryHook hook);

// True for "a.b.c.d:port" with a dotted IPv4 host and a decimal port 1..65535.
bool is_numeric_ipv4_dest(std::string_view dest);

// Sends a datagram through the session sender after checking the destination: anything but a
// numeric IPv4 destination (an empty peer address included) fails without sending.
boost::asio::awaitable<lib::Status> send_session_datagram(std::string dest, std::string datagram);

// Sends `datagrams` to `dest` in order: through the batch sender when one is set, else one by one
// through the session sender, asking `keep_going` (when given) before each and stopping at the
// first failure. The destination is checked as send_session_datagram does. The texts belong to the
// caller and must outlive the call.
boost::asio::awaitable<lib::Status> send_session_datagrams(std::string dest, std::vector<std::string_view> datagrams,
                                                           std::function<bool()> keep_going = {});

lib::Status send_session_datagram_now(const std::string& dest, std::string_view datagram);

// An answer to a computer that is not the peer, through the answer seam: never waits, never by
// the peer's socket. Ok when it left or waits to leave; a destination that is not numeric IPv4
// or no seam is a failure.
lib::Status send_stranger_answer(const std::string& dest, std::string_view datagram);

// "<addr>:40001" (the same as get_peer_dest).
std::string get_peer_dest_text(std::string_view addr);

// Wraps one message into its datagram and sends it to port 40001 of `addr`.
template <class P>
boost::asio::awaitable<lib::Status> send_rdp_notify(std::string_view addr, RdpNotifyType type, const P& payload) {
  std::string text = session_datagram_text(rdp_notify_value(type, payload));
  return send_session_datagram(get_peer_dest_text(addr), std::move(text));
}

// One message to port 40001 of `addr` through the send-now seam, without waiting: a full socket
// buffer, a destination that is not numeric IPv4 or no seam is a failure.
template <class P>
lib::Status send_rdp_notify_now(std::string_view addr, RdpNotifyType type, const P& payload) {
  const std::string text = session_datagram_text(rdp_notify_value(type, payload));
  return send_session_datagram_now(get_peer_dest_text(addr), text);
}

// Accepts the pending incoming request from `addr`: sends RequestConfirm, records the session as
// the accepting side, stops discovery. False (nothing stored) without a matching incoming attempt,
// when the send fails, or when the request was withdrawn while the RequestConfirm was sent.
boost::asio::awaitable<bool> rdp_confirm(std::string addr, std::optional<std::string> trust_uuid,
                                         std::optional<std::string> device_id, std::optional<std::string> device_name,
                                         RdpDir dir);
// Sends RequestReject without a reason (this user, or its hold, refused) and ends the incoming
// attempt whatever the send gave. The refusal goes the strangers' way (send_stranger_answer): the
// requester is no peer; answers whether it left or waits to leave.
boost::asio::awaitable<bool> rdp_reject(std::string addr, std::optional<std::string> trust_uuid);
// Sends RequestReject with the reason "busy" (this computer is in a session, in another pairing, or
// the two requests crossed) the strangers' way, never waiting; touches no attempt; answers whether
// it left or waits to leave.
bool send_pair_reject_message(const std::string& addr, std::optional<std::string> trust_uuid);

// The confirmation payload this computer sends.
RdpConfirmInfo local_confirm_info(std::optional<std::string> trust_uuid);

}  // namespace service::remote_desk
