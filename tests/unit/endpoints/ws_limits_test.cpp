// The WebSocket endpoint under hostile clients: too many connections, idle connections, one
// client flooding requests, Origin tricks; and the time rules behind them on a fake clock.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>

#include <sys/resource.h>

#include <atomic>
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

TEST_F(WsLimits, ConnectionsBeyondTheBoundAreClosedAndTheOpenOnesServed) {
  WsServer::Options opt;
  opt.max_connections = 3;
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
