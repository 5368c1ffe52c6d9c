// The WebSocket endpoint under hostile clients: too many connections, idle connections, one
// client flooding requests, Origin tricks; and the time rules behind them on a fake clock.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>

#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <atomic>
#include <functional>
#include <memory>
#include <thread>

#include "build_config.h"
#include "lib/runtime.h"
#include "service/tcp/common_handler.h"
#include "service/tcp/throttle.h"
#include "service/tcp/ws_server.h"
#include "support/ws_client.h"
#include "unit/endpoints/support.h"
#include "utils/process_limits.h"

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using service::tcp::WsServer;
using testsupport::WsClient;
using namespace std::chrono_literals;

const char* const kGetVersion = R"({"evt_type":"Common","evt_data":{"cmd":"GetVersion","data":null}})";

class WsLimits : public ::testing::Test {
 protected:
  void SetUp() override { endpoints_test::temp_data_dir(); }
  void start(WsServer::Options opt) {
    server_ = std::make_unique<WsServer>("127.0.0.1:0", lib::Runtime::global().executor(), std::move(opt));
    ASSERT_TRUE(server_->run().ok());
    port_ = *server_->local_port();
  }
  std::unique_ptr<WsClient> client(int rcvbuf = 0) {
    const auto before = server_->client_count();
    auto c = std::make_unique<WsClient>();
    EXPECT_FALSE(c->connect(port_, std::nullopt, rcvbuf));
    EXPECT_TRUE(endpoints_test::eventually([&] { return server_->client_count() > before; }));
    return c;
  }
  // Sends a raw opening handshake and returns the status line of the answer ("" when the
  // connection closed without one).
  std::string raw_handshake(const std::string& extra_headers) {
    asio::io_context ioc;
    tcp::socket s(ioc);
    s.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port_));
    const std::string req =
        "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n" +
        extra_headers + "\r\n";
    asio::write(s, asio::buffer(req));
    asio::streambuf buf;
    boost::system::error_code ec;
    asio::read_until(s, buf, "\r\n", ec);
    if (ec) return "";
    std::string line(asio::buffers_begin(buf.data()), asio::buffers_end(buf.data()));
    return line.substr(0, line.find("\r\n"));
  }

  std::unique_ptr<WsServer> server_;
  unsigned short port_ = 0;
};

// --- the time rules ----------------------------------------------------------------------------

TEST(WsThrottle, LogLineAtMostOncePerIntervalWithTheSilentCount) {
  service::tcp::LogThrottle t(10s);
  const service::tcp::SteadyTime t0{std::chrono::hours(1)};
  EXPECT_EQ(t.admit(t0), 0u);
  for (int i = 1; i <= 99; ++i) EXPECT_FALSE(t.admit(t0 + i * 100ms));  // 2,725 lines in four minutes
  EXPECT_EQ(t.admit(t0 + 10s), 99u);
  EXPECT_FALSE(t.admit(t0 + 19s));
  EXPECT_EQ(t.admit(t0 + 21s), 1u);
}

TEST(WsThrottle, TokenBucketLetsABurstThroughThenSpacesRequestsOut) {
  service::tcp::TokenBucket b(100, 10);  // 100 a second, 10 at once
  const service::tcp::SteadyTime t0{std::chrono::hours(1)};
  for (int i = 0; i < 10; ++i) EXPECT_EQ(b.take(t0, 1), 0ns) << i;
  EXPECT_EQ(std::chrono::duration_cast<std::chrono::milliseconds>(b.take(t0, 1)), 10ms);
  // Waiting out the delay pays the debt; the next one waits one period again.
  EXPECT_EQ(std::chrono::duration_cast<std::chrono::milliseconds>(b.take(t0 + 10ms, 1)), 10ms);
  // A quiet second refills the burst, no more.
  const auto later = t0 + 2s;
  for (int i = 0; i < 10; ++i) EXPECT_EQ(b.take(later, 1), 0ns) << i;
  EXPECT_GT(b.take(later, 1), 0ns);
  // No rate: no limit.
  service::tcp::TokenBucket none(0, 0);
  for (int i = 0; i < 1000; ++i) EXPECT_EQ(none.take(t0, 1e6), 0ns);
}

TEST(ProcessLimits, SoftDescriptorLimitIsRaisedToTheHardOne) {
  struct rlimit before {};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
  auto now = utils::raise_open_file_limit();
  ASSERT_TRUE(now);
  struct rlimit after {};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &after), 0);
  EXPECT_EQ(*now, after.rlim_cur);
  if (before.rlim_max != RLIM_INFINITY) EXPECT_EQ(after.rlim_cur, before.rlim_max);
  EXPECT_GE(after.rlim_cur, before.rlim_cur);
}

// --- connections -------------------------------------------------------------------------------

// A clock the test moves by hand.
class ManualClock {
 public:
  std::function<service::tcp::SteadyTime()> fn() const {
    return
        [ms = ms_] { return service::tcp::SteadyTime(std::chrono::hours(1)) + std::chrono::milliseconds(ms->load()); };
  }
  void advance(std::chrono::milliseconds d) { *ms_ += d.count(); }

 private:
  std::shared_ptr<std::atomic<std::int64_t>> ms_ = std::make_shared<std::atomic<std::int64_t>>(0);
};

// True when the peer closed `s` within `limit` (a read answers end of file or an error).
bool closed_by_peer(tcp::socket& s, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  pollfd p{s.native_handle(), POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0) return false;
  char c;
  return ::recv(s.native_handle(), &c, 1, MSG_DONTWAIT) <= 0;
}

std::size_t count_of(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

TEST_F(WsLimits, ConnectionsBeyondTheBoundAreClosedAndTheOpenOnesServed) {
  WsServer::Options opt;
  opt.max_connections = 3;
  opt.clock = ManualClock().fn();  // time stands still: every connection counts as having just spoken
  start(opt);
  auto a = client();
  asio::io_context ioc;
  tcp::socket silent1(ioc), silent2(ioc);  // handshaking connections count too
  silent1.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port_));
  silent2.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port_));
  ASSERT_TRUE(endpoints_test::eventually([&] { return server_->connection_count() == 3; }));

  for (int i = 0; i < 20; ++i) {  // the newest is refused, again and again
    WsClient extra;
    EXPECT_TRUE(extra.connect(port_, std::nullopt)) << i;
  }
  EXPECT_EQ(server_->connection_count(), 3u);
  server_->send_str("still served");
  EXPECT_EQ(a->read(), "still served");
  const auto log = endpoints_test::read_log();
  EXPECT_NE(log.find("WebSocket connection refused: 3 connections are open"), std::string::npos);
  EXPECT_EQ(log.find("connections are open (", log.find("connections are open") + 1), std::string::npos)
      << "one line for the whole burst";

  // A connection that ends makes room.
  silent1.close();
  ASSERT_TRUE(endpoints_test::eventually([&] { return server_->connection_count() == 2; }));
  auto b = client();
  server_->send_str("both");
  EXPECT_EQ(b->read(), "both");
}

// 64 connections that never speak (raw sockets that never finish their handshake) keep a real
// client out only until they have been silent for 10 s; then the one silent longest makes room.
TEST_F(WsLimits, SilentHoldersMakeRoomForANewClientAfterTenSeconds) {
  ManualClock clock;
  WsServer::Options opt;
  opt.clock = clock.fn();
  opt.handshake_timeout = 300s;  // the holders stay for the whole test, however slow the machine
  start(opt);
  ASSERT_EQ(opt.max_connections, 64u);
  ASSERT_EQ(opt.evict_silent_after, 10s);
  server_->set_last_cross_screen("state");
  const auto log_start = endpoints_test::read_log().size();

  asio::io_context ioc;
  std::vector<std::unique_ptr<tcp::socket>> holders;
  for (int i = 0; i < 64; ++i) {
    holders.push_back(std::make_unique<tcp::socket>(ioc));
    holders.back()->connect(tcp::endpoint(asio::ip::address_v4::loopback(), port_));
    // One at a time, so the first holder is the one accepted first.
    ASSERT_TRUE(endpoints_test::eventually([&] { return server_->connection_count() == holders.size(); }));
  }

  clock.advance(9s);  // silent, but not for long enough
  WsClient early;
  EXPECT_TRUE(early.connect(port_, std::nullopt));
  EXPECT_EQ(server_->connection_count(), 64u);

  clock.advance(2s);
  WsClient real;
  ASSERT_FALSE(real.connect(port_, std::nullopt));
  EXPECT_EQ(real.read(), "state");  // the cached state, as to any new client
  real.send(R"({"evt_type":"CrossScreen","evt_data":{"cmd":"Get"}})");
  EXPECT_EQ(real.read(), "state");  // and its request is answered
  EXPECT_TRUE(closed_by_peer(*holders[0])) << "the holder silent longest made room";
  for (int i = 1; i < 64; ++i) EXPECT_FALSE(closed_by_peer(*holders[i], 0ms)) << i;
  EXPECT_TRUE(endpoints_test::eventually([&] { return server_->connection_count() == 64; }));
  const auto log = endpoints_test::read_log().substr(log_start);
  EXPECT_EQ(count_of(log, "WebSocket connection silent for 11 s closed: 64 connections are open"), 1u) << log;
}

// When every open connection spoke within the last 10 s the newest is refused; once the one silent
// longest passes 10 s it makes room, and the others stay served. A burst of such closings is
// logged once per 10 s.
TEST_F(WsLimits, ConnectionsThatSpokeLatelyStayAndTheSilentLongestMakesRoom) {
  ManualClock clock;
  WsServer::Options opt;
  opt.max_connections = 3;
  opt.clock = clock.fn();
  start(opt);
  server_->set_last_cross_screen("state");
  const auto log_start = endpoints_test::read_log().size();
  auto connect = [&] {
    auto c = std::make_unique<WsClient>();
    EXPECT_FALSE(c->connect(port_, std::nullopt));
    EXPECT_EQ(c->read(), "state");
    return c;
  };
  auto a = connect(), b = connect(), c = connect();

  clock.advance(20s);  // a speaks at 20 s, b at 21 s, c at 22 s
  std::size_t published = server_->published_count();
  for (auto* cl : {a.get(), b.get(), c.get()}) {
    cl->send(kGetVersion);
    ++published;
    ASSERT_TRUE(endpoints_test::eventually([&] { return server_->published_count() == published; }));
    clock.advance(1s);
  }
  clock.advance(6s);  // 29 s: a has been silent for 9 s
  WsClient refused;
  EXPECT_TRUE(refused.connect(port_, std::nullopt));

  clock.advance(1500ms);  // 30.5 s: a has been silent for 10.5 s
  auto d = connect();
  EXPECT_EQ(a->read(), std::nullopt);
  EXPECT_NE(a->last_error(), asio::error::timed_out) << "a was closed, not merely quiet";
  server_->send_str("after");
  for (auto* cl : {b.get(), c.get(), d.get()}) EXPECT_EQ(cl->read(), "after");

  clock.advance(1s);  // 31.5 s: b has been silent for 10.5 s and d never spoke
  auto e = connect();
  EXPECT_EQ(b->read(), std::nullopt);
  server_->send_str("later");
  for (auto* cl : {c.get(), d.get(), e.get()}) EXPECT_EQ(cl->read(), "later");
  const auto log = endpoints_test::read_log().substr(log_start);
  EXPECT_EQ(count_of(log, "s closed: 3 connections are open"), 1u) << "one line per 10 s:\n" << log;
}

TEST_F(WsLimits, IdleConnectionIsClosedWhileAPingAnsweringOneStays) {
  WsServer::Options opt;
  opt.idle_timeout = 400ms;
  start(opt);
  // `live` reads all along, so its client answers every ping; `idle` never reads, so it never does.
  auto live = client();
  std::optional<std::string> got;
  std::thread reader([&] { got = live->read(30s); });
  auto idle = client();
  ASSERT_EQ(server_->client_count(), 2u);
  // `idle` connected after `live`: once it is closed, `live` has outlived its own idle limit.
  ASSERT_TRUE(endpoints_test::eventually([&] { return server_->client_count() == 1; }, 20s));
  server_->send_str("still here");
  reader.join();
  EXPECT_EQ(got, "still here");
}

// A client flooding requests over a raw socket: one thread writes masked text frames as fast as
// the endpoint takes them, another reads and throws away everything that comes back, so the
// flooder itself is never behind.
class Flooder {
 public:
  Flooder(unsigned short port, const std::string& text) : socket_(ioc_) {
    socket_.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port));
    const std::string req =
        "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
    asio::write(socket_, asio::buffer(req));
    asio::streambuf head;
    asio::read_until(socket_, head, "\r\n\r\n");
    // One masked text frame (mask 0: the payload goes as it is; shorter than 126 bytes).
    frame_ = {'\x81', static_cast<char>(0x80 | text.size()), 0, 0, 0, 0};
    frame_ += text;
    writer_ = std::thread([this] {
      boost::system::error_code ec;
      while (!stop_ && !ec) asio::write(socket_, asio::buffer(frame_), ec);
    });
    drainer_ = std::thread([this] {
      char buf[65536];
      boost::system::error_code ec;
      while (!ec) socket_.read_some(asio::buffer(buf), ec);
    });
  }
  ~Flooder() {
    stop_ = true;
    boost::system::error_code ec;
    socket_.shutdown(tcp::socket::shutdown_both, ec);
    writer_.join();
    drainer_.join();
  }

 private:
  asio::io_context ioc_;
  tcp::socket socket_;
  std::string frame_;
  std::atomic<bool> stop_{false};
  std::thread writer_, drainer_;
};

TEST_F(WsLimits, OneClientFloodingRequestsIsSpacedOutAndNoReadingClientDropped) {
  WsServer::Options opt;
  opt.request_rate = 300;
  opt.request_burst = 50;
  opt.max_queue_messages = 256;
  start(opt);
  lib::Runtime::global().spawn(service::init::init_ws(server_->subscribe(), *server_), "Common handler");
  const auto log_start = endpoints_test::read_log().size();
  auto reader = client(4096);  // client 0 of this endpoint; a small socket buffer, as a busy page has

  const auto flood_start = std::chrono::steady_clock::now();
  Flooder flooder(port_, kGetVersion);
  // A reader that takes a moment over each message, as a page does; every answer reaches it.
  int answers = 0;
  for (; answers < 200; ++answers) {
    auto t = reader->read(10s);
    if (!t) break;
    std::this_thread::sleep_for(1ms);
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - flood_start).count();
  // However fast the flooder writes, what the endpoint takes from it keeps to the rate.
  EXPECT_LE(static_cast<double>(server_->published_count()), 300 * seconds + 50 + 5);
  EXPECT_EQ(answers, 200);
  EXPECT_EQ(endpoints_test::read_log().substr(log_start).find("WebSocket client 0 dropped"), std::string::npos);
}

// --- origins -----------------------------------------------------------------------------------

TEST(WsOriginPorts, OnlyPortsOneTo65535AsWrittenByBrowsers) {
  struct Case {
    const char* origin;
    bool admitted;
  };
  const Case cases[] = {
      {"http://localhost:1", true},       {"http://localhost:65535", true}, {"http://127.0.0.1:4200", true},
      {"http://[::1]:8080", true},        {"http://localhost:0", false},    {"http://localhost:99999", false},
      {"http://localhost:65536", false},  {"http://127.0.0.1:00", false},   {"http://localhost:080", false},
      {"http://localhost:123456", false}, {"http://localhost:-1", false},   {"http://localhost:+80", false},
  };
  for (const auto& c : cases) EXPECT_EQ(service::tcp::origin_allowed(c.origin, {}), c.admitted) << c.origin;
}

TEST_F(WsLimits, RepeatedOriginHeaderIsRefusedWhateverTheOrigins) {
  start({});
  EXPECT_EQ(raw_handshake("Origin: http://localhost:4200\r\n"), "HTTP/1.1 101 Switching Protocols");
  EXPECT_EQ(raw_handshake("Origin: http://localhost:4200\r\nOrigin: http://evil.example\r\n"),
            "HTTP/1.1 403 Forbidden");
  EXPECT_EQ(raw_handshake("Origin: http://localhost:4200\r\nOrigin: http://localhost:4200\r\n"),
            "HTTP/1.1 403 Forbidden");
  EXPECT_EQ(raw_handshake("Origin: http://localhost:99999\r\n"), "HTTP/1.1 403 Forbidden");
  EXPECT_NE(endpoints_test::read_log().find("WebSocket connection refused: repeated Origin header"), std::string::npos);
}

}  // namespace
