// The UDP endpoint under a stranger's flood: the session peer's datagrams are read first and
// arrive as they would without the flood; what strangers send waits in a fair share, bounded in
// bytes, and beyond it is dropped unread. On loopback, several source addresses are several senders.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <iostream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "lib/runtime.h"
#include "service/tcp/udp_server.h"
#include "service/tcp/udp_strangers.h"
#include "unit/endpoints/support.h"
#include "utils/sjson_limits.h"

namespace {

using endpoints_test::RawUdp;
using service::tcp::StrangerQueues;
using service::tcp::UdpServer;
using namespace std::chrono_literals;

std::vector<std::string> take_every(StrangerQueues& q) {
  std::vector<std::string> out;
  while (auto d = q.take()) out.push_back(d->source + ":" + d->bytes);
  return out;
}

// --- the strangers' share ------------------------------------------------------------------------

TEST(StrangerQueues, ASenderKeepsAtMostItsShareAndAnotherIsNotHeldBackByIt) {
  const std::string datagram(1000, 'x');
  const std::size_t cost = StrangerQueues::cost(datagram.size());
  StrangerQueues q({.per_source_bytes = StrangerQueues::kSourceBytes + 5 * cost, .total_bytes = 1 << 20});
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(q.offer("10.0.0.9", datagram)) << i;
  EXPECT_FALSE(q.offer("10.0.0.9", datagram));
  EXPECT_FALSE(q.offer("10.0.0.9", "x"));  // a small one does not fit either
  EXPECT_EQ(q.dropped(), 2u);
  EXPECT_EQ(q.bytes(), StrangerQueues::kSourceBytes + 5 * cost);
  EXPECT_TRUE(q.offer("10.0.0.7", datagram));
  EXPECT_EQ(q.take_all("10.0.0.9").size(), 5u);
  EXPECT_EQ(q.bytes(), StrangerQueues::kSourceBytes + cost);
  EXPECT_TRUE(q.take());
  EXPECT_TRUE(q.empty());
  EXPECT_EQ(q.bytes(), 0u);
  EXPECT_TRUE(q.offer("10.0.0.9", datagram));  // a sender's share is free again once read
}

// Over the total, a sender within an even share takes the place of the newest datagram of the
// sender holding the most; a sender holding its even share or more is refused.
TEST(StrangerQueues, AtTheTotalALittleSenderTakesTheNewestPlaceOfTheLargest) {
  const std::size_t cost = StrangerQueues::cost(100);
  const std::size_t total = 2 * StrangerQueues::kSourceBytes + 10 * cost;
  StrangerQueues q({.per_source_bytes = total, .total_bytes = total});
  for (char c = '0'; c <= '8'; ++c) ASSERT_TRUE(q.offer("a", std::string(100, c)));
  ASSERT_TRUE(q.offer("b", std::string(100, 'b')));  // fills the total exactly
  EXPECT_EQ(q.bytes(), total);
  EXPECT_FALSE(q.offer("a", std::string(100, '9')));  // "a" holds far more than half
  EXPECT_TRUE(q.offer("b", std::string(100, 'B')));   // takes the place of a's newest
  EXPECT_EQ(q.bytes(), total);
  EXPECT_EQ(q.dropped(), 2u);
  const auto a = q.take_all("a");
  ASSERT_EQ(a.size(), 8u);
  EXPECT_EQ(a.back(), std::string(100, '7'));
  EXPECT_EQ(q.take_all("b"), (std::vector<std::string>{std::string(100, 'b'), std::string(100, 'B')}));

  // A newcomer takes as many places as it needs, evenly from the largest, within an even share of
  // the total; beyond that share it is refused.
  StrangerQueues even({.per_source_bytes = total, .total_bytes = total});
  for (int i = 0; i < 5; ++i)
    ASSERT_TRUE(even.offer("a", std::string(100, 'a')) && even.offer("b", std::string(100, 'b')));
  EXPECT_FALSE(even.offer("c", std::string(600, 'c')));  // would hold more than a third
  EXPECT_TRUE(even.offer("c", std::string(100, 'c')));
  EXPECT_LE(even.bytes(), total);
  EXPECT_EQ(even.take_all("a").size(), even.take_all("b").size());
  EXPECT_EQ(even.take_all("c").size(), 1u);
}

TEST(StrangerQueues, SendersTakeTurnsEachInArrivalOrder) {
  StrangerQueues q({});
  for (const auto& [source, text] : std::vector<std::pair<std::string, std::string>>{
           {"a", "1"}, {"a", "2"}, {"a", "3"}, {"b", "1"}, {"c", "1"}, {"c", "2"}})
    ASSERT_TRUE(q.offer(source, text));
  EXPECT_EQ(q.take()->bytes, "1");  // a
  ASSERT_TRUE(q.offer("b", "2"));
  EXPECT_EQ(take_every(q), (std::vector<std::string>{"b:1", "c:1", "a:2", "b:2", "c:2", "a:3"}));
  EXPECT_EQ(q.bytes(), 0u);
}

// --- the endpoint under a flood --------------------------------------------------------------------

// The costliest datagram to read that the endpoint admits: 4,096 values, each an empty object.
std::string costly_datagram() {
  std::string text = R"({"evt_type":"RemoteDesk","evt_data":[{})";
  for (int i = 0; i < 4091; ++i) text += ",{}";
  return text + "]}";
}

std::string message(const std::string& text) { return R"({"evt_type":"RemoteDesk","evt_data":")" + text + "\"}"; }

// Sends `text` from its own address to the endpoint at `bytes_per_second`, until destroyed, in
// bursts of at most 256 KiB (a link carries no more than its rate: a flooder held up by the machine
// does not catch up at once).
class Flood {
 public:
  Flood(const char* address, unsigned short port, std::string text, double bytes_per_second)
      : sender_(address), text_(std::move(text)) {
    thread_ = std::thread([this, port, bytes_per_second] {
      constexpr double kBurst = 256 * 1024;
      double credit = 0;
      auto last = std::chrono::steady_clock::now();
      while (!stop_.load()) {
        const auto now = std::chrono::steady_clock::now();
        credit = std::min(kBurst, credit + bytes_per_second * std::chrono::duration<double>(now - last).count());
        last = now;
        if (credit >= static_cast<double>(text_.size()) && sender_.send_to(port, text_)) {
          credit -= static_cast<double>(text_.size());
          sent_ += text_.size();
        } else {
          std::this_thread::sleep_for(100us);  // the flood's own pace
        }
      }
    });
  }
  ~Flood() {
    stop_ = true;
    thread_.join();
  }
  std::size_t sent_bytes() const { return sent_.load(); }

 private:
  RawUdp sender_;
  std::string text_;
  std::atomic<bool> stop_{false};
  std::atomic<std::size_t> sent_{0};
  std::thread thread_;
};

// What the endpoint handed on (its receive hook sees every envelope it publishes, in order).
struct Handed {
  std::mutex m;
  std::vector<std::string> peer, quiet;
  std::size_t flood = 0;
  void note(const types::GlobalUdpEvent& e) {
    std::lock_guard lk(m);
    if (!e.evt_data.is_string()) {
      ++flood;
      return;
    }
    (e.source_addr == "127.0.0.1" ? peer : quiet).push_back(e.evt_data.get<std::string>());
  }
  std::size_t count(const std::vector<std::string>& v) {
    std::lock_guard lk(m);
    return v.size();
  }
};

// A stranger at 127.0.0.2 floods the endpoint at 400 Mbit/s with the costliest datagrams it reads
// (far more than one thread can parse), long enough to fill the socket's buffer many times over,
// while the session's peer (127.0.0.1) sends a datagram every 2 ms and another stranger
// (127.0.0.3) one every 20 ms: every datagram of both is handed on, each sender's in its order,
// and the flood beyond its share is dropped unread.
TEST(UdpFlood, ThePeersDatagramsArriveWhileAStrangerFloods) {
  endpoints_test::temp_data_dir();
  auto server = std::make_unique<UdpServer>("127.0.0.1:0", lib::Runtime::global().executor(), UdpServer::Options{});
  auto handed = std::make_shared<Handed>();
  server->set_receive_hook([handed](types::GlobalUdpEvent& e) { handed->note(e); });
  server->set_peer_source([] { return std::string("127.0.0.1"); });
  ASSERT_TRUE(server->run().ok());
  const auto port = server->local_endpoint()->port();
  const std::string costly = costly_datagram();
  ASSERT_EQ(sjson::value_bound(costly), sjson::kMaxOutsideValues);

  std::vector<std::string> expected_peer, expected_quiet;
  {
    Flood flood("127.0.0.2", port, costly, 50e6);
    ASSERT_TRUE(endpoints_test::eventually([&] { return flood.sent_bytes() >= 48u << 20; }))
        << "the flood could not be sent";  // three times the largest socket buffer the endpoint gets
    RawUdp peer("127.0.0.1"), quiet("127.0.0.3");
    for (int i = 0; i < 200; ++i) {
      expected_peer.push_back("peer " + std::to_string(i));
      ASSERT_TRUE(peer.send_to(port, message(expected_peer.back())));
      if (i % 10 == 0) {
        expected_quiet.push_back("quiet " + std::to_string(i / 10));
        ASSERT_TRUE(quiet.send_to(port, message(expected_quiet.back())));
      }
      std::this_thread::sleep_for(2ms);  // the peer's own pace
    }
    std::cout << "the flood sent " << (flood.sent_bytes() >> 20) << " MiB\n";
  }
  EXPECT_TRUE(endpoints_test::eventually([&] {
    return handed->count(handed->peer) == expected_peer.size() && handed->count(handed->quiet) == expected_quiet.size();
  })) << handed->count(handed->peer)
      << " of the peer's " << expected_peer.size() << " and " << handed->count(handed->quiet)
      << " of the other stranger's " << expected_quiet.size() << " arrived";
  {
    std::ifstream f("/proc/net/udp");
    std::string line;
    char hex[8];
    snprintf(hex, sizeof hex, ":%04X", port);
    while (std::getline(f, line))
      if (line.find(std::string("0100007F") + hex) != std::string::npos &&
          line.find(std::string("0100007F") + hex) < 20) {
        std::istringstream in(line);
        std::string tok, last, rxq;
        int k = 0;
        while (in >> tok) {
          if (k == 4) rxq = tok;
          last = tok;
          ++k;
        }
        std::cout << "PROC peer=" << handed->count(handed->peer) << " drops=" << last << " q=" << rxq << "\n";
      }
  }
  std::lock_guard lk(handed->m);
  EXPECT_EQ(handed->peer, expected_peer);
  EXPECT_EQ(handed->quiet, expected_quiet);
  EXPECT_GT(server->strangers_dropped(), 0u);
  std::cout << "the flood's datagrams read: " << handed->flood << ", dropped unread: " << server->strangers_dropped()
            << "\n";
  server->stop();
}

// A sender whose datagrams wait among the strangers' when it becomes the session's peer has those
// read before anything it sends later, so its order holds. The first of three datagrams too long to
// be read in one round makes it the peer and sends a fourth.
TEST(UdpFlood, ASenderThatBecomesThePeerHasWhatWaitsReadBeforeWhatItSendsNext) {
  endpoints_test::temp_data_dir();
  auto server = std::make_unique<UdpServer>("127.0.0.1:0", lib::Runtime::global().executor(), UdpServer::Options{});
  struct State : endpoints_test::ReceiveHold {
    std::string peer;
    std::vector<std::string> handed;
  };
  auto st = std::make_shared<State>();
  auto sender = std::make_shared<RawUdp>("127.0.0.1");
  const auto long_message = [](int n) {
    return message(std::to_string(n) + std::string(service::tcp::kStrangerRoundBytes, ' '));
  };
  server->set_inline_reader([st](std::string_view datagram, const std::string&, std::uint64_t) {
    std::unique_lock lk(st->m);
    return st->hold_here(lk, datagram);
  });
  server->set_peer_source([st] {
    std::lock_guard lk(st->m);
    return st->peer;
  });
  ASSERT_TRUE(server->run().ok());
  const auto port = server->local_endpoint()->port();
  server->set_receive_hook([st, sender, port](types::GlobalUdpEvent& e) {
    std::lock_guard lk(st->m);
    st->handed.push_back(e.evt_data.get<std::string>().substr(0, 1));
    if (st->handed.back() == "1") {
      st->peer = "127.0.0.1";
      sender->send_to(port, message("4"));
    }
  });
  ASSERT_TRUE(st->hold(*sender, port));  // the three arrive together, while the thread is held
  for (int n = 1; n <= 3; ++n) ASSERT_TRUE(sender->send_to(port, long_message(n)));
  st->release();
  ASSERT_TRUE(endpoints_test::eventually([&] {
    std::lock_guard lk(st->m);
    return st->handed.size() == 4;
  }));
  std::lock_guard lk(st->m);
  EXPECT_EQ(st->handed, (std::vector<std::string>{"1", "2", "3", "4"}));
  server->stop();
}

}  // namespace
