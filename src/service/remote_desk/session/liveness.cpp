#include "service/remote_desk/session/liveness.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <pthread.h>

#include <algorithm>
#include <iostream>
#include <thread>

#include "lib/runtime.h"
#include "platform/notify.h"
#include "service/remote_desk/session/net_addrs.h"
#include "service/remote_desk/session/protocol.h"
#include "service/remote_desk/session/reset.h"
#include "service/remote_desk/session/session.h"
#include "service/remote_desk/session/state.h"
#include "service/tcp/udp_server.h"
#include "utils/log.h"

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

void WatchdogRecord::look(MonoInstant at) {
  if (last_look_ && at < *last_look_) resumed_at_.reset();
  if (last_look_ && at - *last_look_ > kWatchdogResumeGap) resumed_at_ = at;
  last_look_ = at;
}

void set_session_read_waiting(ReadWaiting read) { session().set_read_waiting(std::move(read)); }

bool watchdog_tick() {
  // Read before the session: an end of it that begins meanwhile takes a new generation (see
  // end_session_by_peer), and then that one ends it alone.
  const std::uint64_t generation = pairing_generation();
  const MonoInstant now = mono_now();
  const std::optional<MonoInstant> counts_from = session().note_watchdog_look(now);
  const std::string addr = RDP_CONF().read([](const RdpConf& c) { return c.peer.addr; });
  if (addr.empty()) return false;
  const auto silent_now = [&] {
    std::optional<MonoInstant> since = last_peer_contact();
    if (since && counts_from) since = std::max(*since, *counts_from);
    return peer_silent(since, now);
  };
  if (!silent_now()) return false;
  // The peer's datagrams may wait unread while this computer was busy: the verdict is on what had
  // arrived by the look. An endpoint that cannot read them in time leaves it to what was noted.
  if (const ReadWaiting read = session().read_waiting()) (void)read(kReadWaitingLimit);
  if (!silent_now()) return false;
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

// The watchdog's thread: a look every period. A look that comes late (this computer stood still)
// is one look, and the next is a period after it; the record takes it for a resumption.
void peer_watchdog() {
  ::pthread_setname_np(::pthread_self(), "peer-watchdog");
  auto next = std::chrono::steady_clock::now();
  for (;;) {
    std::this_thread::sleep_until(next);
    try {
      (void)watchdog_tick();
    } catch (const std::exception& e) {
      utils::print_log_throttled(utils::LogLevel::WARNING, utils::LogCategory::Common, "peer-watchdog",
                                 std::string("[跨屏] 心跳检测失败: ") + e.what());
    }
    next += kWatchdogPeriod;
    if (const auto now = std::chrono::steady_clock::now(); next <= now) next = now + kWatchdogPeriod;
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
void spawn_peer_watchdog() { std::thread(peer_watchdog).detach(); }
void spawn_network_change_watcher() {
  lib::Runtime::global().spawn(network_change_watcher(), "network change watcher");
}

}  // namespace service::remote_desk
