#pragma once
// Accepting and refusing a pairing request, and the seams through which session messages leave
// and LAN discovery is stopped. The sender is wired to the UDP endpoint at start-up; until then
// every send fails.
#include <boost/asio/awaitable.hpp>

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "service/remote_desk/protocol.h"

namespace service::remote_desk {

struct SendOutcome {
  bool ok = false;
  std::string error;
};

// Sends one ready datagram text to a destination "a.b.c.d:port".
using SessionSender = std::function<boost::asio::awaitable<SendOutcome>(std::string dest, std::string datagram)>;
void set_session_sender(SessionSender sender);

// Sends several ready datagrams to one destination, in order (the endpoint's sendmmsg).
using SessionBatchSender =
    std::function<boost::asio::awaitable<SendOutcome>(std::string dest, std::vector<std::string> datagrams)>;
void set_session_batch_sender(SessionBatchSender sender);

// Stops LAN discovery (the discovery switch with false).
using StopDiscoveryHook = std::function<boost::asio::awaitable<void>()>;
void set_stop_discovery_hook(StopDiscoveryHook hook);

// True for "a.b.c.d:port" with a dotted IPv4 host and a decimal port 1..65535.
bool is_numeric_ipv4_dest(std::string_view dest);

// Sends a datagram through the session sender after checking the destination: anything but a
// numeric IPv4 destination (an empty peer address included) fails without sending.
boost::asio::awaitable<SendOutcome> send_session_datagram(std::string dest, std::string datagram);

// Sends `datagrams` to `dest` in order: through the batch sender when one is set, else one by one
// through the session sender, asking `keep_going` (when given) before each and stopping at the
// first failure. The destination is checked as send_session_datagram does.
boost::asio::awaitable<SendOutcome> send_session_datagrams(std::string dest, std::vector<std::string> datagrams,
                                                           std::function<bool()> keep_going = {});

// "<addr>:40001" (the same as get_peer_dest).
std::string get_peer_dest_text(std::string_view addr);

// Wraps one message into its datagram and sends it to port 40001 of `addr`.
template <class P>
boost::asio::awaitable<SendOutcome> send_rdp_notify(std::string_view addr, RdpNotifyType type, const P& payload) {
  std::string text = session_datagram_text(rdp_notify_value(type, payload));
  return send_session_datagram(get_peer_dest_text(addr), std::move(text));
}

// Accepts the pending incoming request from `addr`: sends RequestConfirm, records the session as
// the accepting side, stops discovery. False (nothing stored) without a matching incoming attempt
// or when the send fails.
boost::asio::awaitable<bool> rdp_confirm(std::string addr, std::optional<std::string> trust_uuid,
                                         std::optional<std::string> device_id, std::optional<std::string> device_name,
                                         RdpDir dir);
// Sends RequestReject and ends the incoming attempt whatever the send gave.
boost::asio::awaitable<bool> rdp_reject(std::string addr, std::optional<std::string> trust_uuid);
// Sends RequestReject (the busy answer); answers whether it left.
boost::asio::awaitable<bool> send_pair_reject_message(std::string addr, std::optional<std::string> trust_uuid);

// The confirmation payload this computer sends.
RdpConfirmInfo local_confirm_info(std::optional<std::string> trust_uuid);

}  // namespace service::remote_desk
