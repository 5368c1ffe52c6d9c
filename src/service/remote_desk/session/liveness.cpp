#include "service/remote_desk/session/liveness.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <iostream>

#include "lib/runtime.h"
#include "platform/notify.h"
#include "service/remote_desk/session/net_addrs.h"
#include "service/remote_desk/session/protocol.h"
#include "service/remote_desk/session/reset.h"
#include "service/remote_desk/session/state.h"
#include "service/tcp/udp_server.h"

namespace service::remote_desk {

namespace asio = boost::asio;
using asio::ip::udp;

std::string heartbeat_datagram_text() {
  return session_datagram_text(rdp_notify_value(RdpNotifyType::Heartbeat, std::string()));
}

bool peer_silent(std::optional<MonoInstant> last_contact, MonoInstant now) {
  if (!last_contact) return false;
  return now - *last_contact > kPeerSilenceLimit;
}

bool watchdog_tick() {
  // Read before the session: an end of it that begins meanwhile takes a new generation (see
  // end_session_by_peer), and then that one ends it alone.
  const std::uint64_t generation = pairing_generation();
  const std::string addr = RDP_CONF().read([](const RdpConf& c) { return c.peer.addr; });
  if (addr.empty()) return false;
  if (!peer_silent(last_peer_contact(), mono_now())) return false;
  return end_session_by_peer(PeerEnd::Silence, generation);
}

std::optional<std::vector<std::string>> FingerprintWatcher::observe(const std::vector<std::string>& current) {
  if (current.empty()) return std::nullopt;
  if (last_.empty()) {
    last_ = current;
    return std::nullopt;
  }
  if (current == last_) return std::nullopt;
  last_ = current;
  return current;
}

namespace {

// A periodic timer whose first tick is due at once; late ticks are delivered back to back.
struct Ticker {
  Ticker(asio::any_io_executor ex, std::chrono::steady_clock::duration period)
      : timer(ex), period(period), next(std::chrono::steady_clock::now()) {}
  asio::awaitable<void> tick() {
    timer.expires_at(next);
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    next += period;
  }
  asio::steady_timer timer;
  std::chrono::steady_clock::duration period;
  std::chrono::steady_clock::time_point next;
};

asio::awaitable<void> heartbeat_sender() {
  auto ex = co_await asio::this_coro::executor;
  udp::socket sock(ex);
  boost::system::error_code ec;
  sock.open(udp::v4(), ec);
  if (!ec) sock.bind(udp::endpoint(asio::ip::address_v4::any(), 0), ec);
  if (!ec) sock.non_blocking(true, ec);  // a send that would wait is dropped like any failed send
  if (ec) {
    std::cerr << "heartbeat UDP socket bind 失败: " << ec.message() << std::endl;
    co_return;
  }
  const std::string text = heartbeat_datagram_text();
  Ticker ticker(ex, kHeartbeatPeriod);
  for (;;) {
    co_await ticker.tick();
    const std::string addr = RDP_CONF().read([](const RdpConf& c) { return c.peer.addr; });
    if (addr.empty()) continue;
    auto dest = service::tcp::parse_ipv4_destination(get_peer_dest(addr));
    if (!dest) continue;
    boost::system::error_code send_ec;
    sock.send_to(asio::buffer(text), *dest, 0, send_ec);
  }
}

asio::awaitable<void> peer_watchdog() {
  auto ex = co_await asio::this_coro::executor;
  Ticker ticker(ex, kWatchdogPeriod);
  for (;;) {
    co_await ticker.tick();
    watchdog_tick();
  }
}

asio::awaitable<void> network_change_watcher() {
  auto ex = co_await asio::this_coro::executor;
  FingerprintWatcher watcher(network_fingerprint());
  Ticker ticker(ex, kNetworkWatchPeriod);
  for (;;) {
    co_await ticker.tick();
    auto changed = watcher.observe(network_fingerprint());
    if (!changed) continue;
    try {
      platform::notify_of(types::NotifyEventType::NetworkChanged, *changed);
    } catch (const std::exception&) {
      // the watcher lives on; the next change is reported again
    }
  }
}

}  // namespace

void spawn_heartbeat_sender() { lib::Runtime::global().spawn(heartbeat_sender(), "heartbeat sender"); }
void spawn_peer_watchdog() { lib::Runtime::global().spawn(peer_watchdog(), "peer watchdog"); }
void spawn_network_change_watcher() {
  lib::Runtime::global().spawn(network_change_watcher(), "network change watcher");
}

}  // namespace service::remote_desk
