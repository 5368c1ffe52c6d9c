// UDP endpoint on loopback: how many datagrams per second it publishes, how many FileData datagrams
// per second its receive thread reads and decodes itself (the session's inline path), and the time
// from a sender's sendto to a subscribed task's receipt (p50, p99).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "global/globals.h"
#include "lib/runtime.h"
#include "service/remote_desk/files/file_msg.h"
#include "service/tcp/udp_server.h"
#include "types/udp_fast_path.h"
#include "utils/base64.h"

namespace {

using Clock = std::chrono::steady_clock;
using service::tcp::UdpServer;

struct Sender {
  int fd = -1;
  sockaddr_in to{};
  explicit Sender(unsigned short port) {
    fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    int big = 8 * 1024 * 1024;
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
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
  if (auto err = server.run(); !err.ok()) {
    std::fprintf(stderr, "bind failed: %s\n", err.error().c_str());
    std::exit(1);
  }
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
  if (auto err = server.run(); !err.ok()) {
    std::fprintf(stderr, "bind failed: %s\n", err.error().c_str());
    std::exit(1);
  }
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
  if (auto err = server.run(); !err.ok()) {
    std::fprintf(stderr, "bind failed: %s\n", err.error().c_str());
    std::exit(1);
  }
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

}  // namespace

int main() {
  char tmpl[] = "/tmp/bench-udp-XXXXXX";
  if (const char* d = ::mkdtemp(tmpl)) global::set_data_dir_for_tests(d);  // keep the log out of $HOME

  double load[3] = {0, 0, 0};
  ::getloadavg(load, 3);
  std::printf("UDP endpoint on loopback, %u hardware threads, load average %.1f\n", std::thread::hardware_concurrency(),
              load[0]);
  // 160 bytes: a heartbeat or control message; 1700 bytes: a FileData datagram carrying one
  // 1152-byte chunk in Base64; 16 KiB: a large message.
  throughput(envelope(160), 300000);
  throughput(file_data_envelope(), 600000);
  inline_throughput(file_data_envelope(), 600000);
  throughput(envelope(16 * 1024), 50000);
  latency(envelope(160), 20000);
  latency(file_data_envelope(), 20000);
  return 0;
}
