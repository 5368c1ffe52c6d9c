// UDP endpoint on loopback: how many datagrams per second it publishes, how many FileData datagrams
// per second its receive thread reads and decodes itself (the session's inline path), and the time
// from a sender's sendto to a subscribed task's receipt (p50, p99), the sender being the session's
// peer; and how many of the peer's datagrams a subscriber receives while a stranger floods the
// endpoint, beside a plain reader of a socket flooded the same way; and how many of the peer's and
// of a quiet stranger's arrive while 4,096 forged sources flood it with tiny datagrams, beside a
// plain reader; and the peer's under a flood of the costliest datagrams one Ethernet payload holds.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <poll.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "global/globals.h"
#include "lib/runtime.h"
#include "service/remote_desk/files/file_msg.h"
#include "service/remote_desk/session/event_loop.h"
#include "service/remote_desk/session/protocol.h"
#include "service/tcp/udp_server.h"
#include "support/plain_udp_reader.h"
#include "types/udp_fast_path.h"
#include "utils/base64.h"
#include "utils/sjson_limits.h"

namespace {

using Clock = std::chrono::steady_clock;
using service::tcp::UdpServer;

// The session's peer in every measure: the address the bench's sender sends from by default.
constexpr const char* kPeer = "127.0.0.1";

struct Sender {
  int fd = -1;
  sockaddr_in to{};
  // Sends from `from` (a loopback address: another one is another sender to the endpoint).
  explicit Sender(unsigned short port, const char* from = kPeer) {
    fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    int big = 8 * 1024 * 1024;
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
    sockaddr_in self{};
    self.sin_family = AF_INET;
    ::inet_pton(AF_INET, from, &self.sin_addr);
    ::bind(fd, reinterpret_cast<const sockaddr*>(&self), sizeof self);
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(port);
  }
  ~Sender() { ::close(fd); }
  void send(const std::string& s) const {
    while (::sendto(fd, s.data(), s.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) < 0) {
      std::this_thread::yield();  // socket buffer full: try again
    }
  }
  // `count` copies of `s` with as few system calls as sendmmsg allows, so the figure is the
  // endpoint's, not this sender's.
  void send_many(const std::string& s, std::uint64_t count) const {
    constexpr unsigned kBatch = 64;
    iovec iov{const_cast<char*>(s.data()), s.size()};
    mmsghdr msgs[kBatch] = {};
    for (auto& m : msgs) {
      m.msg_hdr.msg_iov = &iov;
      m.msg_hdr.msg_iovlen = 1;
      m.msg_hdr.msg_name = const_cast<sockaddr_in*>(&to);
      m.msg_hdr.msg_namelen = sizeof to;
    }
    while (count > 0) {
      const int n = ::sendmmsg(fd, msgs, static_cast<unsigned>(std::min<std::uint64_t>(kBatch, count)), 0);
      if (n > 0) {
        count -= static_cast<std::uint64_t>(n);
      } else {
        std::this_thread::yield();  // socket buffer full: try again
      }
    }
  }
};

// Runs `server` with the bench's sender as the session's peer; the bench ends when it cannot bind.
void run_with_peer(UdpServer& server) {
  server.set_peer_source([] { return std::string(kPeer); });
  if (auto err = server.run(); !err.ok()) {
    std::fprintf(stderr, "bind failed: %s\n", err.error().c_str());
    std::exit(1);
  }
}

// Sends `total` copies of `text`, keeping at most `window` of them unreceived by `received`.
void paced_send(const Sender& sender, const std::string& text, std::uint64_t total, std::uint64_t window,
                const std::atomic<std::uint64_t>& received, Clock::time_point start) {
  for (std::uint64_t i = 0; i < total;) {
    std::uint64_t room = 0;
    while ((room = window - std::min(window, i - received.load(std::memory_order_acquire))) == 0) {
      if (Clock::now() - start > std::chrono::seconds(60)) return;
      std::this_thread::yield();
    }
    const std::uint64_t n = std::min({room, total - i, std::uint64_t{64}});
    sender.send_many(text, n);
    i += n;
  }
}

std::string envelope(std::size_t approx_bytes) {
  const std::string head = R"({"evt_type":"RemoteDesk","evt_data":{"evt_type":"FileData","evt_data":{"data":")";
  const std::string tail = R"("}},"source_addr":""})";
  const std::size_t fill = approx_bytes > head.size() + tail.size() ? approx_bytes - head.size() - tail.size() : 1;
  return head + std::string(fill, 'A') + tail;
}

// A FileData datagram exactly as the sender writes it, carrying one 1152-byte chunk.
std::string file_data_envelope() {
  std::string chunk(1152, '\0');
  for (std::size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<char>((i * 131 + 7) & 0xff);
  return service::remote_desk::file_data_datagram("bench-transfer-0001", 123456, chunk);
}

// A subscribed task that counts what it receives and notes when.
struct Counter {
  std::atomic<std::uint64_t> received{0};
  std::atomic<std::int64_t> last_ns{0};
};

boost::asio::awaitable<void> count_task(lib::BroadcastReceiver<types::SharedUdpEvent> rx, Counter* c) {
  for (;;) {
    auto r = co_await rx.async_recv();
    if (r.closed()) co_return;
    if (!r.has_value()) continue;
    c->last_ns.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed);
    c->received.fetch_add(1, std::memory_order_release);
  }
}

// Sends `total` copies of `text` to the server, paced: at most `window` datagrams in flight, so the
// figure is what the endpoint sustains, not how fast the kernel can discard an overflowing buffer
// (at most 2048 datagrams and 4 MiB, well inside the endpoint's receive buffer). Then waits up to
// 5 s for the counter to see them all. How many it saw, and the seconds from the first send to the
// last one counted.
std::pair<std::uint64_t, double> run_paced(UdpServer& server, const std::string& text, std::uint64_t total,
                                           Counter& counter) {
  Sender sender(server.local_endpoint()->port());
  const std::uint64_t window = std::max<std::uint64_t>(16, std::min<std::uint64_t>(2048, (4u << 20) / text.size()));
  const auto start = Clock::now();
  paced_send(sender, text, total, window, counter.received, start);
  const auto deadline = Clock::now() + std::chrono::seconds(5);
  while (counter.received.load() < total && Clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  const auto end = Clock::time_point(Clock::duration(counter.last_ns.load()));
  return {counter.received.load(), std::chrono::duration<double>(end - start).count()};
}

void throughput(const std::string& text, std::uint64_t total) {
  UdpServer server("127.0.0.1:0", lib::Runtime::global().executor(), {});
  run_with_peer(server);
  Counter counter;
  lib::Runtime::global().spawn(count_task(server.subscribe(), &counter), "bench counter");
  const auto [got, secs] = run_paced(server, text, total, counter);
  std::printf("throughput  %6zu-byte datagrams: %10.0f published/s  (%llu of %llu received, %.3f s)\n", text.size(),
              got / secs, static_cast<unsigned long long>(got), static_cast<unsigned long long>(total), secs);
  server.stop();
}

// The receive thread's own work on a FileData datagram, as the session's inline path does it: the
// fast reader, then the chunk's Base64 decoded into a writer's buffer. Nothing is published.
void inline_throughput(const std::string& text, std::uint64_t total) {
  UdpServer server("127.0.0.1:0", lib::Runtime::global().executor(), {});
  Counter counter;
  std::vector<char> sink(1152 * 32);
  server.set_inline_reader([&](std::string_view datagram, const std::string&, std::uint64_t) {
    auto v = types::match_file_data_view(datagram);
    if (!v) return false;
    const std::size_t slot = (v->index % 32) * 1152;
    if (!utils::base64_decode_to(v->data, sink.data() + slot, 1152).ok()) return false;
    counter.last_ns.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed);
    counter.received.fetch_add(1, std::memory_order_release);
    return true;
  });
  run_with_peer(server);
  const auto [got, secs] = run_paced(server, text, total, counter);
  std::printf("inline      %6zu-byte FileData:    %10.0f read+decoded/s (%llu of %llu taken, %.3f s, receive thread)\n",
              text.size(), got / secs, static_cast<unsigned long long>(got), static_cast<unsigned long long>(total),
              secs);
  server.set_inline_reader(nullptr);
  server.stop();
}

struct LatencyProbe {
  std::atomic<std::uint64_t> received{0};
  std::vector<std::int64_t> receipt_ns;
};

boost::asio::awaitable<void> latency_task(lib::BroadcastReceiver<types::SharedUdpEvent> rx, LatencyProbe* p) {
  for (;;) {
    auto r = co_await rx.async_recv();
    if (r.closed()) co_return;
    if (!r.has_value()) continue;
    const auto now = Clock::now().time_since_epoch().count();
    const auto i = p->received.load(std::memory_order_relaxed);
    if (i < p->receipt_ns.size()) p->receipt_ns[i] = now;
    p->received.store(i + 1, std::memory_order_release);
  }
}

void latency(const std::string& text, std::size_t samples) {
  UdpServer server("127.0.0.1:0", lib::Runtime::global().executor(), {});
  run_with_peer(server);
  LatencyProbe probe;
  probe.receipt_ns.assign(samples + 100, 0);
  lib::Runtime::global().spawn(latency_task(server.subscribe(), &probe), "bench latency");
  Sender sender(server.local_endpoint()->port());

  // One datagram at a time: each is sent after the previous one arrived.
  const std::size_t warmup = 100;
  std::vector<std::int64_t> sent_ns(samples + warmup);
  for (std::size_t i = 0; i < samples + warmup; ++i) {
    sent_ns[i] = Clock::now().time_since_epoch().count();
    sender.send(text);
    const auto give_up = Clock::now() + std::chrono::seconds(1);
    while (probe.received.load(std::memory_order_acquire) <= i && Clock::now() < give_up) {
    }
    if (probe.received.load() <= i) {
      std::fprintf(stderr, "datagram %zu lost\n", i);
      return;
    }
  }
  std::vector<double> us;
  for (std::size_t i = warmup; i < samples + warmup; ++i) us.push_back((probe.receipt_ns[i] - sent_ns[i]) / 1000.0);
  std::sort(us.begin(), us.end());
  auto pct = [&](double p) { return us[std::min(us.size() - 1, static_cast<std::size_t>(p * us.size()))]; };
  std::printf("latency     %6zu-byte datagrams: p50 %7.1f us   p99 %7.1f us   (%zu samples, sendto -> subscriber)\n",
              text.size(), pct(0.50), pct(0.99), us.size());
  server.stop();
}

// --- under a stranger's flood ----------------------------------------------------------------------

// A stranger floods from 127.0.0.2 with the datagrams the endpoint takes longest to read (4,096
// values each, empty objects: about 12 KB) at kFloodBytesPerSecond, for a second before the peer
// sends and while it sends kPeerSends 160-byte datagrams, one every millisecond (as a pointer
// moves). What a subscriber receives of the peer's, against what a plain reader of a socket
// flooded the same way (recvmmsg, nothing parsed) receives.
constexpr double kFloodBytesPerSecond = 50e6;  // 400 Mbit/s
constexpr int kPeerSends = 2000;

std::string flood_datagram() {
  std::string text = R"({"evt_type":"RemoteDesk","evt_data":[{})";
  for (int i = 0; i < 4091; ++i) text += ",{}";
  return text + "]}";
}

// The peer's datagram number `i`, stamped with the time it is sent.
std::string peer_datagram(int i) {
  const std::string head = R"({"evt_type":"RemoteDesk","evt_data":"peer )" + std::to_string(i) + " " +
                           std::to_string(Clock::now().time_since_epoch().count());
  return head + std::string(160 - std::min<std::size_t>(150, head.size()), ' ') + "\"}";
}

// What a receiver saw of one sender's datagrams: how many, and the time each took from its send.
struct PeerSeen {
  std::string tag = "peer ";
  std::mutex m;
  std::vector<double> us;
  // `text` holds "<tag><i> <sent ns>".
  void note(std::string_view text) {
    const auto now = Clock::now().time_since_epoch().count();
    const auto at = text.find(tag);
    if (at == std::string_view::npos) return;
    const auto space = text.find(' ', at + tag.size());
    if (space == std::string_view::npos) return;
    const long long sent = std::atoll(std::string(text.substr(space + 1, 20)).c_str());
    std::lock_guard lk(m);
    us.push_back((now - sent) / 1000.0);
  }
};

struct FloodFigures {
  std::size_t delivered = 0;
  double p50 = 0, p99 = 0;
  double flood_mbit = 0;
};

// The costliest datagram to read that fits one Ethernet payload (1,472 bytes): an envelope whose data
// is an array of about 480 empty objects.
std::string payload_flood_datagram() {
  std::string text = R"({"evt_type":"RemoteDesk","evt_data":[{})";
  while (text.size() + 3 + 2 <= 1472) text += ",{}";
  return text + "]}";
}
// 60,000 of them a second: about 700 Mbit/s.
constexpr double kPayloadFloodBytesPerSecond = 60000.0 * 1472;

// Floods `port` with `costly` at `bytes_per_second`, then sends the peer's datagrams to it; `seen`
// is filled by the receiver.
FloodFigures flood_and_send(unsigned short port, PeerSeen& seen, const std::string& costly, double bytes_per_second) {
  std::atomic<bool> stop{false};
  std::atomic<std::uint64_t> flooded{0};
  const auto start = Clock::now();
  std::thread flood([&] {
    // Bursts of at most 256 KiB: a link carries no more than its rate, so a flooder held up by
    // this machine does not catch up at once.
    Sender stranger(port, "127.0.0.2");
    constexpr double kBurst = 256 * 1024;
    double credit = 0;
    auto last = Clock::now();
    while (!stop.load()) {
      const auto now = Clock::now();
      credit = std::min(kBurst, credit + bytes_per_second * std::chrono::duration<double>(now - last).count());
      last = now;
      if (credit < static_cast<double>(costly.size())) {
        std::this_thread::sleep_for(std::chrono::microseconds(100));
        continue;
      }
      if (::sendto(stranger.fd, costly.data(), costly.size(), 0, reinterpret_cast<const sockaddr*>(&stranger.to),
                   sizeof stranger.to) > 0) {
        credit -= static_cast<double>(costly.size());
        flooded += costly.size();
      }
    }
  });
  std::this_thread::sleep_for(std::chrono::seconds(1));
  {
    Sender peer(port);
    const auto first = Clock::now();
    for (int i = 0; i < kPeerSends; ++i) {
      std::this_thread::sleep_until(first + std::chrono::milliseconds(i));
      peer.send(peer_datagram(i));
    }
  }
  stop = true;
  flood.join();
  const double secs = std::chrono::duration<double>(Clock::now() - start).count();
  std::this_thread::sleep_for(std::chrono::seconds(2));  // what is still on its way
  FloodFigures f;
  f.flood_mbit = flooded.load() * 8 / secs / 1e6;
  std::lock_guard lk(seen.m);
  f.delivered = seen.us.size();
  std::sort(seen.us.begin(), seen.us.end());
  if (!seen.us.empty()) {
    f.p50 = seen.us[seen.us.size() / 2];
    f.p99 = seen.us[std::min(seen.us.size() - 1, seen.us.size() * 99 / 100)];
  }
  return f;
}

boost::asio::awaitable<void> peer_task(lib::BroadcastReceiver<types::SharedUdpEvent> rx, PeerSeen* seen) {
  for (;;) {
    auto r = co_await rx.async_recv();
    if (r.closed()) co_return;
    if (!r.has_value()) continue;
    const auto& e = **r.value;
    if (e.source_addr == kPeer && e.evt_data.is_string()) seen->note(e.evt_data.get_ref<const std::string&>());
  }
}

FloodFigures endpoint_under_flood(const std::string& costly, double bytes_per_second) {
  UdpServer server("127.0.0.1:0", lib::Runtime::global().executor(), {});
  run_with_peer(server);
  PeerSeen seen;
  lib::Runtime::global().spawn(peer_task(server.subscribe(), &seen), "bench peer");
  const auto f = flood_and_send(server.local_endpoint()->port(), seen, costly, bytes_per_second);
  server.stop();
  return f;
}

// A socket on loopback asked for the endpoint's receive buffer, for a plain reader beside it;
// `sin` gets its address.
int plain_loopback_socket(sockaddr_in& sin) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  int bytes = UdpServer::Options{}.receive_buffer_bytes;
  if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &bytes, sizeof bytes) != 0)
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
  sin = {};
  sin.sin_family = AF_INET;
  sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<const sockaddr*>(&sin), sizeof sin);
  socklen_t len = sizeof sin;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sin), &len);
  return fd;
}

// A socket asked for the endpoint's receive buffer, read with recvmmsg by a thread that only
// counts the peer's datagrams.
FloodFigures plain_socket_under_flood(const std::string& costly, double bytes_per_second) {
  sockaddr_in sin{};
  const int fd = plain_loopback_socket(sin);
  PeerSeen seen;
  std::atomic<bool> stop{false};
  std::thread reader([&] {
    testsupport::read_udp_plainly(fd, 65536, 100, stop, [&](const sockaddr_in& from, std::string_view text) {
      if (from.sin_addr.s_addr == htonl(INADDR_LOOPBACK)) seen.note(text);
    });
  });
  const auto f = flood_and_send(ntohs(sin.sin_port), seen, costly, bytes_per_second);
  stop = true;
  reader.join();
  ::close(fd);
  return f;
}

// --- under a flood from many forged sources -------------------------------------------------------

// 4,096 addresses (127.2.0.0 to 127.2.15.255: all of 127.0.0.0/8 is this machine's) send 1-byte
// datagrams at kManyRate in all, for a second before and while the peer sends kPeerSends datagrams
// (one a millisecond) and a quiet stranger at 127.0.0.3 a 300-byte message every 10 ms. How many
// of the peer's and of the quiet sender's a subscriber receives, beside a plain reader.
constexpr int kManySources = 4096;
constexpr double kManyRate = 200000;  // datagrams a second
constexpr const char* kQuiet = "127.0.0.3";
constexpr int kQuietSends = kPeerSends / 10;

// A message from `tag` numbered `i`, stamped with the time it is sent, `size` bytes long.
std::string stamped_datagram(const std::string& tag, int i, std::size_t size) {
  const std::string head = R"({"evt_type":"RemoteDesk","evt_data":")" + tag + std::to_string(i) + " " +
                           std::to_string(Clock::now().time_since_epoch().count());
  return head + std::string(size - std::min<std::size_t>(size - 10, head.size()) - 2, ' ') + "\"}";
}

// Sends from one socket, each datagram from the next of the many addresses (IP_PKTINFO).
void many_sources_flood(unsigned short port, const std::atomic<bool>& stop, const std::string& payload = "x",
                        double rate = kManyRate) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(port);
  constexpr unsigned kBatch = 64;
  iovec iov{const_cast<char*>(payload.data()), payload.size()};
  struct Control {
    alignas(cmsghdr) char bytes[CMSG_SPACE(sizeof(in_pktinfo))];
  };
  std::vector<Control> control(kBatch);
  std::vector<mmsghdr> msgs(kBatch);
  unsigned next = 0;
  double credit = 0;
  auto last = Clock::now();
  while (!stop.load()) {
    const auto now = Clock::now();
    credit = std::min(2.0 * kBatch, credit + rate * std::chrono::duration<double>(now - last).count());
    last = now;
    if (credit < kBatch) {
      std::this_thread::sleep_for(std::chrono::microseconds(100));
      continue;
    }
    for (unsigned i = 0; i < kBatch; ++i, ++next) {
      msgs[i] = {};
      msgs[i].msg_hdr.msg_iov = &iov;
      msgs[i].msg_hdr.msg_iovlen = 1;
      msgs[i].msg_hdr.msg_name = &to;
      msgs[i].msg_hdr.msg_namelen = sizeof to;
      msgs[i].msg_hdr.msg_control = control[i].bytes;
      msgs[i].msg_hdr.msg_controllen = sizeof control[i].bytes;
      cmsghdr* c = CMSG_FIRSTHDR(&msgs[i].msg_hdr);
      c->cmsg_level = IPPROTO_IP;
      c->cmsg_type = IP_PKTINFO;
      c->cmsg_len = CMSG_LEN(sizeof(in_pktinfo));
      in_pktinfo info{};
      info.ipi_spec_dst.s_addr = htonl((127u << 24) | (2u << 16) | (next % kManySources));
      std::memcpy(CMSG_DATA(c), &info, sizeof info);
    }
    if (::sendmmsg(fd, msgs.data(), kBatch, 0) > 0) credit -= kBatch;
  }
  ::close(fd);
}

struct ManyFigures {
  std::size_t peer = 0, quiet = 0;
};

// Floods `port` from the many addresses while the peer and the quiet sender send; `peer` and
// `quiet` are filled by the receiver.
// A crowd: what each of the many addresses sends, and how many a second in all.
struct Crowd {
  std::string payload = "x";
  double rate = kManyRate;
  bool requests = false;  // the quiet stranger sends pairing requests (stamped in its name)
};

// The quiet stranger's pairing request number `i`, stamped as stamped_datagram is, in its name.
std::string stamped_request(int i) {
  return R"({"evt_type":"RemoteDesk","evt_data":{"evt_type":"RequestPair","evt_data":{"monitors":[{"width":2560,)"
         R"("height":1440,"is_primary":true,"index":0}],"os_info":"Debian GNU/Linux 12","addr":"","name":"quiet )" +
         std::to_string(i) + " " + std::to_string(Clock::now().time_since_epoch().count()) +
         R"(","dir":"Right","automatic":false}},"source_addr":""})";
}

ManyFigures many_sources_and_send(unsigned short port, PeerSeen& peer_seen, PeerSeen& quiet_seen,
                                  const Crowd& crowd = {}) {
  std::atomic<bool> stop{false};
  std::thread flood([&] { many_sources_flood(port, stop, crowd.payload, crowd.rate); });
  std::this_thread::sleep_for(std::chrono::seconds(1));
  {
    Sender peer(port), quiet(port, kQuiet);
    const auto first = Clock::now();
    for (int i = 0; i < kPeerSends; ++i) {
      std::this_thread::sleep_until(first + std::chrono::milliseconds(i));
      peer.send(stamped_datagram("peer ", i, 160));
      if (i % 10 == 0) quiet.send(crowd.requests ? stamped_request(i / 10) : stamped_datagram("quiet ", i / 10, 300));
    }
  }
  stop = true;
  flood.join();
  std::this_thread::sleep_for(std::chrono::seconds(2));  // what is still on its way
  ManyFigures f;
  std::lock_guard lk(peer_seen.m), lq(quiet_seen.m);
  f.peer = peer_seen.us.size();
  f.quiet = quiet_seen.us.size();
  return f;
}

boost::asio::awaitable<void> two_senders_task(lib::BroadcastReceiver<types::SharedUdpEvent> rx, PeerSeen* peer,
                                              PeerSeen* quiet) {
  for (;;) {
    auto r = co_await rx.async_recv();
    if (r.closed()) co_return;
    if (!r.has_value()) continue;
    const auto& e = **r.value;
    if (e.source_addr == kQuiet && e.evt_data.is_object()) {
      const auto name = e.evt_data.value("evt_data", sjson::Json::object()).value("name", sjson::Json());
      if (name.is_string()) quiet->note(name.get_ref<const std::string&>());
    }
    if (!e.evt_data.is_string()) continue;
    if (e.source_addr == kPeer) peer->note(e.evt_data.get_ref<const std::string&>());
    if (e.source_addr == kQuiet) quiet->note(e.evt_data.get_ref<const std::string&>());
  }
}

ManyFigures endpoint_under_many_sources(const Crowd& crowd = {}) {
  UdpServer server("127.0.0.1:0", lib::Runtime::global().executor(), {});
  if (crowd.requests) {  // wired as the session wires it
    server.set_stranger_filter(service::remote_desk::stranger_may_act);
    server.set_stranger_text_filter(service::remote_desk::admit_stranger_text);
  }
  run_with_peer(server);
  PeerSeen peer, quiet;
  quiet.tag = "quiet ";
  lib::Runtime::global().spawn(two_senders_task(server.subscribe(), &peer, &quiet), "bench many");
  const auto f = many_sources_and_send(server.local_endpoint()->port(), peer, quiet, crowd);
  server.stop();
  return f;
}

// The plain reader of the flood above: recvmmsg, nothing parsed, the two senders' counted.
ManyFigures plain_socket_under_many_sources(const Crowd& crowd = {}) {
  sockaddr_in sin{};
  const int fd = plain_loopback_socket(sin);
  PeerSeen peer, quiet;
  quiet.tag = "quiet ";
  in_addr quiet_addr{};
  ::inet_pton(AF_INET, kQuiet, &quiet_addr);
  std::atomic<bool> stop{false};
  std::thread reader([&] {
    testsupport::read_udp_plainly(fd, 2048, 100, stop, [&](const sockaddr_in& from, std::string_view text) {
      if (from.sin_addr.s_addr == htonl(INADDR_LOOPBACK)) peer.note(text);
      if (from.sin_addr.s_addr == quiet_addr.s_addr) quiet.note(text);
    });
  });
  const auto f = many_sources_and_send(ntohs(sin.sin_port), peer, quiet, crowd);
  stop = true;
  reader.join();
  ::close(fd);
  return f;
}

void under_many_sources() {
  const auto endpoint = endpoint_under_many_sources();
  const auto plain = plain_socket_under_many_sources();
  std::printf(
      "many        %d sources sending 1-byte datagrams at %.0f/s: endpoint the peer's %5.1f %%, the quiet "
      "stranger's %5.1f %% delivered; plain socket %5.1f %% and %5.1f %%\n",
      kManySources, kManyRate, 100.0 * endpoint.peer / kPeerSends, 100.0 * endpoint.quiet / kQuietSends,
      100.0 * plain.peer / kPeerSends, 100.0 * plain.quiet / kQuietSends);
}

// The heaviest pairing request a stranger's datagram may be: its data empty objects, as many as the
// strangers' filter lets through.
std::string heaviest_request() {
  const std::string head = R"({"evt_type":"RemoteDesk","evt_data":{"evt_type":"RequestPair","evt_data":[{})";
  std::string text = head;
  while (sjson::value_bound(text + ",{}]}}") <= service::remote_desk::stranger_datagram_value_bound()) text += ",{}";
  return text + "]}}";
}
constexpr double kRequestsRate = 60000;

// A pairing request holding as many values as a computer of four displays sends (64), its data
// empty objects.
std::string four_displays_request() {
  const std::string head = R"({"evt_type":"RemoteDesk","evt_data":{"evt_type":"RequestPair","evt_data":[{})";
  std::string text = head;
  while (sjson::value_bound(text + ",{}]}}") <= 64) text += ",{}";
  return text + "]}}";
}
// Faster than one reader parses requests of four displays, even on an idle core.
constexpr double kLightRequestsRate = 200000;

void crowd_of_requests_line(const char* what, const std::string& payload, double rate) {
  Crowd crowd;
  crowd.payload = payload;
  crowd.rate = rate;
  crowd.requests = true;
  const auto endpoint = endpoint_under_many_sources(crowd);
  const auto plain = plain_socket_under_many_sources(crowd);
  std::printf(
      "requests    %d sources sending %zu-byte pairing requests (%s) at %.0f/s: endpoint the peer's %5.1f %%, the "
      "quiet stranger's requests %5.1f %% delivered; plain socket %5.1f %% and %5.1f %%\n",
      kManySources, crowd.payload.size(), what, crowd.rate, 100.0 * endpoint.peer / kPeerSends,
      100.0 * endpoint.quiet / kQuietSends, 100.0 * plain.peer / kPeerSends, 100.0 * plain.quiet / kQuietSends);
}

void under_crowd_of_requests() {
  crowd_of_requests_line("the heaviest admitted", heaviest_request(), kRequestsRate);
  crowd_of_requests_line("four displays' values", four_displays_request(), kLightRequestsRate);
}

void under_flood() {
  const auto endpoint = endpoint_under_flood(flood_datagram(), kFloodBytesPerSecond);
  const auto plain = plain_socket_under_flood(flood_datagram(), kFloodBytesPerSecond);
  std::printf(
      "flood       the peer's 160-byte datagrams under a %.0f Mbit/s stranger flood of 12 KB datagrams: endpoint "
      "%5.1f %% delivered (p50 %.0f us, p99 %.0f us), plain socket %5.1f %% (p50 %.0f us, p99 %.0f us)\n",
      endpoint.flood_mbit, 100.0 * endpoint.delivered / kPeerSends, endpoint.p50, endpoint.p99,
      100.0 * plain.delivered / kPeerSends, plain.p50, plain.p99);
}

void under_payload_flood() {
  const std::string costly = payload_flood_datagram();
  const auto endpoint = endpoint_under_flood(costly, kPayloadFloodBytesPerSecond);
  const auto plain = plain_socket_under_flood(costly, kPayloadFloodBytesPerSecond);
  std::printf(
      "payload     the peer's 160-byte datagrams under a %.0f Mbit/s stranger flood of %zu-byte datagrams of %d empty "
      "objects: endpoint %5.1f %% delivered (p50 %.0f us, p99 %.0f us), plain socket %5.1f %% (p50 %.0f us, p99 %.0f "
      "us)\n",
      endpoint.flood_mbit, costly.size(), static_cast<int>(std::count(costly.begin(), costly.end(), '{')) - 1,
      100.0 * endpoint.delivered / kPeerSends, endpoint.p50, endpoint.p99, 100.0 * plain.delivered / kPeerSends,
      plain.p50, plain.p99);
}

}  // namespace

// With the argument "flood", only the measures under a stranger's flood; "requests", only the last.
int main(int argc, char** argv) {
  char tmpl[] = "/tmp/bench-udp-XXXXXX";
  if (const char* d = ::mkdtemp(tmpl)) global::set_data_dir_for_tests(d);  // keep the log out of $HOME

  double load[3] = {0, 0, 0};
  ::getloadavg(load, 3);
  std::printf("UDP endpoint on loopback, %u hardware threads, load average %.1f\n", std::thread::hardware_concurrency(),
              load[0]);
  if (argc > 1 && std::string(argv[1]) == "requests") {
    under_crowd_of_requests();
    return 0;
  }
  if (argc > 1 && std::string(argv[1]) == "flood") {
    under_flood();
    under_payload_flood();
    under_many_sources();
    under_crowd_of_requests();
    return 0;
  }
  // 160 bytes: a heartbeat or control message; 1700 bytes: a FileData datagram carrying one
  // 1152-byte chunk in Base64; 16 KiB: a large message.
  throughput(envelope(160), 300000);
  throughput(file_data_envelope(), 600000);
  inline_throughput(file_data_envelope(), 600000);
  throughput(envelope(16 * 1024), 50000);
  latency(envelope(160), 20000);
  latency(file_data_envelope(), 20000);
  under_flood();
  under_payload_flood();
  under_many_sources();
  under_crowd_of_requests();
  return 0;
}
