#include "service/remote_desk/session/discovery.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/multicast.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <array>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>

#include "global/globals.h"
#include "lib/runtime.h"
#include "platform/notify.h"
#include "service/remote_desk/session/identity.h"
#include "service/remote_desk/session/net_addrs.h"

namespace service::remote_desk {

namespace asio = boost::asio;
using asio::ip::udp;

namespace {

// One switch-on: the announcer and the listener share it; stop() ends both at their next wait.
// Everything of every run happens on one strand, so the listener of a stopped run has closed its
// socket before the listener of the next run binds.
struct DiscoveryRun {
  explicit DiscoveryRun(asio::strand<asio::io_context::executor_type> s)
      : strand(s), timer(s), retry_timer(s), socket(s) {}
  asio::strand<asio::io_context::executor_type> strand;
  asio::steady_timer timer;        // the announcer's period
  asio::steady_timer retry_timer;  // the listener's bind retry
  udp::socket socket;              // the listener's
  std::atomic<bool> stopped{false};
};

void stop_run(const std::shared_ptr<DiscoveryRun>& run) {
  run->stopped.store(true);
  asio::post(run->strand, [run] {
    boost::system::error_code ec;
    run->timer.cancel();
    run->retry_timer.cancel();
    run->socket.close(ec);
  });
}

std::mutex g_mutex;  // BROADCAST_CANCELLER: the running pair, held only to swap it
std::shared_ptr<DiscoveryRun> g_run;
std::atomic<int> g_bound{0};

asio::strand<asio::io_context::executor_type>& discovery_strand() {
  static auto* s = new asio::strand<asio::io_context::executor_type>(asio::make_strand(lib::Runtime::global().io()));
  return *s;
}

void announce_once(asio::any_io_executor ex, const std::string& text_form) {
  for (const auto& target : broadcast_targets()) {
    PeerClient self = PeerClient::local(ipv4_text(target.ip));
    self.session_id = PROCESS_SESSION_ID();
    self.interface_name = target.interface_name;
    self.network_type = target.network_type;
    self.mac_address = target.mac_address;
    const std::string json_form = json_announcement(self);

    boost::system::error_code ec;
    udp::socket sock(ex);
    sock.open(udp::v4(), ec);
    if (ec) continue;
    sock.bind(udp::endpoint(asio::ip::address_v4(target.ip), 0), ec);
    if (ec) continue;
    sock.set_option(asio::socket_base::broadcast(true), ec);
    if (ec) continue;
    // The pass runs on a runtime thread: a send that would wait is dropped instead.
    sock.non_blocking(true, ec);
    if (ec) continue;
    const udp::endpoint subnet(asio::ip::address_v4(target.broadcast), kDiscoveryPort);
    const udp::endpoint limited(asio::ip::address_v4::broadcast(), kDiscoveryPort);
    sock.send_to(asio::buffer(json_form), subnet, 0, ec);
    sock.send_to(asio::buffer(json_form), limited, 0, ec);
    sock.send_to(asio::buffer(text_form), subnet, 0, ec);
    sock.send_to(asio::buffer(text_form), limited, 0, ec);
    sock.close(ec);
  }
}

asio::awaitable<void> announcer(std::shared_ptr<DiscoveryRun> run) {
  const std::string text_form = text_announcement(global::HOST_NAME(), global::OS_INFO());
  auto next = std::chrono::steady_clock::now();
  while (!run->stopped.load()) {
    try {
      announce_once(run->strand, text_form);
    } catch (const std::exception&) {
      // an unreadable interface list or a socket failure only skips this pass
    }
    next += std::chrono::seconds(1);
    run->timer.expires_at(next);
    auto [ec] = co_await run->timer.async_wait(asio::as_tuple(asio::use_awaitable));
    if (run->stopped.load()) break;
    if (ec && ec != asio::error::operation_aborted) break;
  }
}

asio::awaitable<void> listener(std::shared_ptr<DiscoveryRun> run) {
  boost::system::error_code ec;
  // The listener of the previous run closes on this strand before we get here; the retry covers
  // anything else that briefly held the port (a stopping copy of the listener elsewhere).
  for (int attempt = 0; attempt < 20 && !run->stopped.load(); ++attempt) {
    ec.clear();
    if (run->socket.is_open()) run->socket.close(ec);
    run->socket.open(udp::v4(), ec);
    if (!ec) run->socket.bind(udp::endpoint(asio::ip::address_v4::any(), kDiscoveryPort), ec);
    if (!ec) break;
    if (ec != asio::error::address_in_use) break;
    run->retry_timer.expires_after(std::chrono::milliseconds(50));
    co_await run->retry_timer.async_wait(asio::as_tuple(asio::use_awaitable));
  }
  if (ec || run->stopped.load()) {
    run->socket.close(ec);
    co_return;
  }
  ++g_bound;
  struct Unbound {
    ~Unbound() { --g_bound; }
  } unbound;

  const auto group = asio::ip::make_address_v4(kDiscoveryMulticastGroup);
  for (const auto& info : GLOBAL_SELF_IP()) {
    auto ip = parse_ipv4(info.ip);
    if (!ip || (*ip >> 24) == 127) continue;
    boost::system::error_code join_ec;
    run->socket.set_option(asio::ip::multicast::join_group(group, asio::ip::address_v4(*ip)), join_ec);
  }

  std::array<char, kDiscoveryBufferSize> buf{};
  const std::string own_session = PROCESS_SESSION_ID();
  while (!run->stopped.load()) {
    udp::endpoint from;
    auto [rec, n] =
        co_await run->socket.async_receive_from(asio::buffer(buf), from, asio::as_tuple(asio::use_awaitable));
    if (run->stopped.load()) break;
    if (rec) {
      if (rec == asio::error::operation_aborted || rec == asio::error::bad_descriptor) break;
      continue;
    }
    const std::string source_ip = from.address().to_string();
    std::string_view bytes(buf.data(), n);
    // Only an announcement is worth reading the interface list for; anything else is dropped anyway.
    const bool local = bytes.starts_with("DISCOVER") && is_local_discovery_source(source_ip);
    auto peer = read_announcement(bytes, source_ip, own_session, local);
    if (!peer) continue;
    try {
      platform::notify_of(types::NotifyEventType::RDP, RdpNotifyOf<PeerClient>{RdpNotifyType::Discover, *peer});
    } catch (const std::exception&) {
      // a peer that cannot be reported now is announced again within a second
    }
  }
  boost::system::error_code close_ec;
  run->socket.close(close_ec);
}

}  // namespace

const std::vector<IpInfo>& GLOBAL_SELF_IP() {
  static const std::vector<IpInfo> ips = [] {
    try {
      return get_lan_addrs();
    } catch (const std::exception&) {
      return std::vector<IpInfo>{};  // no readable interface list: no own addresses, as with no network
    }
  }();
  return ips;
}

namespace {
std::mutex g_override_mutex;
std::function<void(bool)> g_override;
}  // namespace

void set_discovery_override(std::function<void(bool)> sw) {
  std::lock_guard lk(g_override_mutex);
  g_override = std::move(sw);
}

void broadcast(bool on) {
  {
    std::function<void(bool)> sw;
    {
      std::lock_guard lk(g_override_mutex);
      sw = g_override;
    }
    if (sw) {
      sw(on);
      return;
    }
  }
  // The lock covers taking the old run out and storing the new one, so two switches at once can
  // never leave a run behind that nothing can stop.
  std::lock_guard lk(g_mutex);
  if (g_run) {
    stop_run(g_run);
    g_run.reset();
  }
  if (!on) return;
  auto run = std::make_shared<DiscoveryRun>(discovery_strand());
  g_run = run;
  asio::co_spawn(discovery_strand(), announcer(run), asio::detached);
  asio::co_spawn(discovery_strand(), listener(run), asio::detached);
}

bool discovery_running() {
  std::lock_guard lk(g_mutex);
  return g_run != nullptr;
}

int discovery_listeners_bound() { return g_bound.load(); }

}  // namespace service::remote_desk
