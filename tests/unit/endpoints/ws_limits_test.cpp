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
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "build_config.h"
#include "lib/runtime.h"
#include "platform/socket_owner.h"
#include "service/tcp/common_handler.h"
#include "service/tcp/throttle.h"
#include "service/tcp/ws_admission.h"
#include "service/tcp/ws_server.h"
#include "support/ws_client.h"
#include "unit/endpoints/support.h"
#include "unit/endpoints/ws_fixture.h"
#include "utils/process_limits.h"

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using service::tcp::WsServer;
using testsupport::WsClient;
using namespace std::chrono_literals;

const char* const kGetVersion = R"({"evt_type":"Common","evt_data":{"cmd":"GetVersion","data":null}})";
const char* const kVersionAnswer =
    R"({"evt_type":"Common","evt_data":{"cmd":"GetVersion","data":{"version":"1.1.1","feature":[)"
    R"({"name":"mos","version":"1"},{"name":"reVuv","version":"1"},{"name":"quickStart","version":"1"},)"
    R"({"name":"sysCmdMouseMenu","version":"1"}]}}})";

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

class WsLimits : public endpoints_test::WsServerTest {
 protected:
  // Every connection is another account's, and the lookups of its owner are held at the seam until
  // the returned guard goes (or the test releases them).
  struct HeldLookups {
    platform::fake::FakeSocketOwner& fake;
    ~HeldLookups() { fake.release_held(); }
  };
  HeldLookups hold_other_accounts() {
    const std::uint32_t other = ::geteuid() + 1;
    owners_->set_default(other);
    owners_->hold_answers_of(other);
    return HeldLookups{*owners_};
  }
  // An endpoint of `max_connections` places on `clock` that greets each client with "state".
  void start_on(const ManualClock& clock, std::size_t max_connections) {
    WsServer::Options opt;
    opt.max_connections = max_connections;
    opt.clock = clock.fn();
    start(opt);
    server_->set_last_cross_screen("state");
  }
  // A client connected with `origin` (none: this user's tool) that has read its greeting.
  std::unique_ptr<WsClient> greeted(std::optional<std::string> origin = std::nullopt) {
    auto c = std::make_unique<WsClient>();
    EXPECT_FALSE(c->connect(port_, origin));
    EXPECT_EQ(c->read(), "state");
    return c;
  }
  // Sends a raw opening handshake and returns the status line of the answer ("" when the
  // connection closed without one).
  std::string raw_handshake(const std::string& extra_headers, unsigned short* client_port = nullptr) {
    asio::io_context ioc;
    tcp::socket s(ioc);
    s.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port_));
    if (client_port) *client_port = s.local_endpoint().port();
    const std::string req = endpoints_test::upgrade_request(extra_headers);
    asio::write(s, asio::buffer(req));
    asio::streambuf buf;
    boost::system::error_code ec;
    asio::read_until(s, buf, "\r\n", ec);
    if (ec) return buf.size() ? "(cut short)" : "";
    std::string line(asio::buffers_begin(buf.data()), asio::buffers_end(buf.data()));
    return line.substr(0, line.find("\r\n"));
  }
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
  if (before.rlim_max != RLIM_INFINITY) {
    EXPECT_EQ(after.rlim_cur, before.rlim_max);
  }
  EXPECT_GE(after.rlim_cur, before.rlim_cur);
}

// --- connections -------------------------------------------------------------------------------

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
  const auto log_start = endpoints_test::read_log().size();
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
  const auto log = endpoints_test::read_log().substr(log_start);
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
  start_on(clock, 3);
  const auto log_start = endpoints_test::read_log().size();
  auto connect = [&] { return greeted(); };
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

// A program that needs no Origin holds every other place and speaks every 9 s. The configurator,
// waiting for the answer to its request (a picker left open), keeps its place however long it is
// silent; the end of the answer counts as contact; and a configurator that comes back while
// every place is held takes the place of one of the program's connections.
TEST_F(WsLimits, WaitingConfiguratorKeepsItsPlaceAndAReturningOneIsAdmitted) {
  ManualClock clock;
  start_on(clock, 4);
  const auto log_start = endpoints_test::read_log().size();
  // The family handler: holds the answer to the configurator's request until told to finish.
  auto events = server_->subscribe();
  auto connect = [&](std::optional<std::string> origin) { return greeted(origin); };
  auto configurator = connect(APP_CONFIGURATOR_ORIGIN);
  std::vector<std::unique_ptr<WsClient>> program;
  for (int i = 0; i < 3; ++i) program.push_back(connect(std::nullopt));

  configurator->send(R"({"evt_type":"QuickStart","evt_data":{"cmd":"SelectAppByNative","data":null}})");
  auto request = events.recv_for(30s);
  ASSERT_TRUE(request.has_value());
  WsServer::AnswerMark answer = server_->answering(*request.value);
  ASSERT_TRUE(answer);

  auto program_speaks = [&] {
    for (auto& p : program) {
      const auto before = server_->published_count();
      p->send(kGetVersion);
      ASSERT_TRUE(endpoints_test::eventually([&] { return server_->published_count() > before; }));
      ASSERT_TRUE(events.recv_for(30s).has_value());
    }
  };
  for (int round = 1; round <= 4; ++round) {  // 36 s of silence from the configurator
    clock.advance(9s);
    program_speaks();
    WsClient newcomer;  // the program's next connection finds no place
    EXPECT_TRUE(newcomer.connect(port_, std::nullopt)) << round;
  }
  server_->send_str("answer");
  EXPECT_EQ(configurator->read(), "answer") << "the waiting configurator kept its place";
  for (auto& p : program) EXPECT_EQ(p->read(), "answer");

  answer.reset();  // answered at 36 s: contact
  clock.advance(9s);
  program_speaks();
  WsClient newcomer;
  EXPECT_TRUE(newcomer.connect(port_, std::nullopt)) << "9 s after its answer the configurator still counts as heard";

  // A configurator opened again (another tab, a reload) while every place is held and every
  // holder spoke lately: it takes the place of the program's connection silent longest.
  auto returning = connect(APP_CONFIGURATOR_ORIGIN);
  EXPECT_EQ(program[0]->read(), std::nullopt) << "the program's connection silent longest made room";
  server_->send_str("both");
  EXPECT_EQ(configurator->read(), "both");
  EXPECT_EQ(returning->read(), "both");
  for (int i = 1; i < 3; ++i) EXPECT_EQ(program[i]->read(), "both");
  EXPECT_TRUE(endpoints_test::eventually([&] { return server_->connection_count() == 4; }));
  const auto log = endpoints_test::read_log().substr(log_start);
  EXPECT_EQ(count_of(log, "s closed: 4 connections are open and a new one came"), 1u) << log;
}

// A request queued for its family's handler, behind another request's long answer, keeps its
// connection from its arrival on: however silent, it is never chosen to make room. Its wait ends,
// and counts as contact, whichever way the handler is done with it: taking and answering it, or no
// longer serving the family.
TEST_F(WsLimits, ARequestWaitingForItsHandlerKeepsItsConnectionUntilTheHandlerIsDoneWithIt) {
  enum class End { Answered, HandlerGone };
  const char* const kRequest = R"({"evt_type":"QuickStart","evt_data":{"cmd":"Get","data":null}})";
  for (const End end : {End::Answered, End::HandlerGone}) {
    SCOPED_TRACE(static_cast<int>(end));
    ManualClock clock;
    start_on(clock, 2);
    auto requests = std::make_optional(server_->serve_family(types::GlobalWsEventType::QuickStart));
    auto waiting = greeted();
    auto other = greeted();
    auto send = [&](WsClient& c, const char* text) {
      const auto before = server_->published_count();
      c.send(text);
      ASSERT_TRUE(endpoints_test::eventually([&] { return server_->published_count() > before; }));
    };
    send(*waiting, kRequest);
    // The other connection keeps speaking; nothing takes the queued request for 30 s.
    for (int i = 0; i < 3; ++i) {
      clock.advance(10s);
      send(*other, kGetVersion);
      WsClient newcomer;
      EXPECT_TRUE(newcomer.connect(port_, std::nullopt)) << "the waiting connection made room at " << i;
    }

    if (end == End::Answered) {
      auto taken = endpoints_test::next_request(*requests);
      ASSERT_TRUE(taken);
      EXPECT_EQ(taken->event.evt_data.dump(), R"({"cmd":"Get","data":null})");
      ASSERT_TRUE(taken->answering);
      clock.advance(10s);  // answered for 10 s: still kept
      send(*other, kGetVersion);
      WsClient newcomer;
      EXPECT_TRUE(newcomer.connect(port_, std::nullopt)) << "the connection being answered made room";
      taken.reset();
    } else {
      requests.reset();
    }
    // The end of the wait counts as contact: 9 s later it is kept, 10 s later it makes room.
    clock.advance(9s);
    send(*other, kGetVersion);
    {
      WsClient newcomer;
      EXPECT_TRUE(newcomer.connect(port_, std::nullopt)) << "heard 9 s ago";
    }
    clock.advance(1s);
    auto newcomer = greeted();
    EXPECT_EQ(waiting->read(), std::nullopt);
    EXPECT_NE(waiting->last_error(), asio::error::timed_out) << "closed, not merely quiet";
    endpoints_test::retire(std::move(server_));
  }
}

TEST_F(WsLimits, IdleConnectionIsClosedWhileAPingAnsweringOneStays) {
  WsServer::Options opt;
  // A ping goes out after 1 s of silence: time enough for a live client on a busy machine to answer.
  opt.idle_timeout = 2s;
  start(opt);
  // `live` reads all along, so its client answers every ping; `idle` never reads, so it never does.
  auto live = client();
  std::optional<std::string> got;
  std::thread reader([&] { got = live->read(30s); });
  auto idle = client();
  EXPECT_EQ(server_->client_count(), 2u);
  // `idle` connected after `live`: once it is closed, `live` has outlived its own idle limit.
  EXPECT_TRUE(endpoints_test::eventually([&] { return server_->client_count() == 1; }, 20s));
  server_->send_str("still here");
  reader.join();  // the reader ends either way: with the text, or when `live` is closed
  EXPECT_EQ(got, "still here");
}

// A raw connection that completed its handshake and never reads: it answers no ping, so the
// endpoint closes it once idle_timeout passed since its handshake.
class SilentConnection {
 public:
  explicit SilentConnection(unsigned short port) : s_(ioc_) {
    s_.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port));
    const std::string req = endpoints_test::upgrade_request();
    asio::write(s_, asio::buffer(req));
    asio::streambuf head;
    asio::read_until(s_, head, "\r\n\r\n");
  }
  // True once the endpoint closed it (whatever came before, pings included), false when `limit`
  // passed first.
  bool closed_within(std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left <= 0ms) return false;
      pollfd p{s_.native_handle(), POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char buf[4096];
      if (::recv(s_.native_handle(), buf, sizeof buf, MSG_DONTWAIT) <= 0) return true;
    }
  }

 private:
  asio::io_context ioc_;
  tcp::socket s_;
};

// A client answering pings, as a browser does, whose requests wait for a held handler beyond its
// share: its reads pause, and it stays open past the idle limit, with nothing sent after the
// request it holds (its pongs are read) and with its next request begun too (that one waits unread
// in its socket). A silent connection opened once it paused is closed as idle meanwhile: time
// enough passed. Once the handler runs, every request it sent is answered, and so is the next;
// after that the idle limit holds again.
TEST_F(WsLimits, AConnectionPausedForRoomStaysOpenPastTheIdleLimitAndLosesNothing) {
  for (const std::size_t sent : {std::size_t{65}, std::size_t{70}}) {
    SCOPED_TRACE(sent);
    WsServer::Options opt;
    // A ping goes out after 4 s of silence: time enough, on a busy machine, for the requests to be
    // sent and the reader below to start before the first ping is due.
    opt.idle_timeout = 8s;
    opt.request_rate = 0;
    start(opt);
    ASSERT_EQ(opt.max_waiting_requests, 64u);
    auto requests = server_->serve_family(types::GlobalWsEventType::Common);  // taken from later
    auto paused = client();
    for (std::size_t i = 0; i < sent; ++i) paused->send(kGetVersion);
    ASSERT_TRUE(endpoints_test::eventually([&] { return server_->published_count() == 64; }));
    // From here it reads all along, so it answers every ping.
    std::vector<std::string> got;
    std::thread reader([&] {
      for (auto m = paused->read(60s); m; m = paused->read(60s))
        if (got.push_back(*m); got.size() == sent) break;
    });
    SilentConnection silent(port_);
    EXPECT_TRUE(silent.closed_within(30s)) << "the silent connection was not closed as idle";
    service::init::start_common_handler(*server_, std::move(requests));
    reader.join();
    EXPECT_EQ(got.size(), sent) << "the paused connection was closed, its requests lost";
    EXPECT_EQ(std::count(got.begin(), got.end(), std::string(kVersionAnswer)), static_cast<std::ptrdiff_t>(got.size()));
    // Its reads go on: its next request is answered.
    paused->send(kGetVersion);
    EXPECT_EQ(paused->read(30s), kVersionAnswer);
    // And so does the idle limit: no longer reading, it answers no ping and is closed.
    EXPECT_TRUE(endpoints_test::eventually([&] { return server_->client_count() == 0; }, 30s))
        << "the idle limit was not put back";
    endpoints_test::retire(std::move(server_));
  }
}

// A client flooding requests over a raw socket: one thread writes masked text frames as fast as
// the endpoint takes them, another reads and throws away everything that comes back, so the
// flooder itself is never behind.
class Flooder {
 public:
  Flooder(unsigned short port, const std::string& text) : socket_(ioc_) {
    socket_.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port));
    const std::string req = endpoints_test::upgrade_request();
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
  service::init::start_common_handler(*server_);
  const auto log_start = endpoints_test::read_log().size();
  auto reader = client(std::nullopt, 4096);  // client 0 of this endpoint; a small socket buffer, as a busy page has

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

// --- the account behind a connection -------------------------------------------------------

// The endpoint asks who owns the connecting socket (its own end is the client's port, its peer the
// endpoint) and reads nothing from a socket of another account, or of none found: no answer at all.
TEST_F(WsLimits, OnlyThisUsersSocketsReachTheHandshake) {
  const std::uint32_t me = ::geteuid();
  struct Case {
    const char* what;
    std::optional<std::uint32_t> owner;
    const char* status;
    const char* log;
  };
  const Case cases[] = {
      {"this user", me, "HTTP/1.1 101 Switching Protocols", nullptr},
      {"another user", me + 1, "", "WebSocket connection refused: the connecting program runs as another user (uid "},
      {"nobody", 65534u == me ? 65533u : 65534u, "", "WebSocket connection refused: the connecting program runs"},
      {"socket not found", std::nullopt, "",
       "WebSocket connection refused: the owner of the connecting socket was not found"},
  };
  ManualClock clock;
  WsServer::Options opt;
  opt.clock = clock.fn();
  start(opt);
  for (const auto& c : cases) {
    clock.advance(11s);  // past the log line's interval: each refusal is written
    owners_->set_default(c.owner);
    const auto log_start = endpoints_test::read_log().size();
    const auto published = server_->published_count();
    unsigned short client_port = 0;
    EXPECT_EQ(raw_handshake(std::string("Origin: ") + APP_CONFIGURATOR_ORIGIN + "\r\n", &client_port), c.status)
        << c.what;
    const auto asked = owners_->asked();
    ASSERT_FALSE(asked.empty());
    EXPECT_EQ(asked.back().first.port, client_port) << c.what;
    EXPECT_EQ(asked.back().first, platform::TcpEnd::ipv4(0x7f000001, client_port)) << c.what;
    EXPECT_EQ(asked.back().second, platform::TcpEnd::ipv4(0x7f000001, port_)) << c.what;
    if (c.log) {
      EXPECT_NE(endpoints_test::read_log().substr(log_start).find(c.log), std::string::npos) << c.what;
    }
    EXPECT_EQ(server_->published_count(), published);
  }
  // A refused socket holds no place among the connections.
  EXPECT_TRUE(endpoints_test::eventually([&] { return server_->connection_count() == 0; }));
  // No lookup installed: nobody is served.
  platform::set_socket_owner(nullptr);
  EXPECT_EQ(raw_handshake(""), "");
}

// A client of another account, with no Origin, is closed before the handshake however often it
// knocks, while this user's client keeps its place; the refusals make one log line per interval.
TEST_F(WsLimits, AnotherAccountsFloodTakesNoPlaceAndOneLogLine) {
  WsServer::Options opt;
  opt.max_connections = 2;
  opt.clock = ManualClock().fn();
  start(opt);
  auto mine = client();
  owners_->set_default(::geteuid() + 1);
  const auto log_start = endpoints_test::read_log().size();
  for (int i = 0; i < 20; ++i) {
    WsClient other;
    EXPECT_TRUE(other.connect(port_, std::nullopt)) << i;
  }
  owners_->set_default(::geteuid());
  auto second = client();  // the second place was never taken
  server_->send_str("served");
  EXPECT_EQ(mine->read(), "served");
  EXPECT_EQ(second->read(), "served");
  const auto log = endpoints_test::read_log().substr(log_start);
  EXPECT_EQ(count_of(log, "runs as another user"), 1u) << log;
}

// An unlisted page knocking once a second writes one refusal line per 10 s, as the log's other
// lines that others cause, with the count kept silent: not one a second.
TEST_F(WsLimits, AnUnlistedPageKnockingEverySecondWritesOneLinePerTenSeconds) {
  ManualClock clock;
  WsServer::Options opt;
  opt.clock = clock.fn();
  start(opt);
  const auto log_start = endpoints_test::read_log().size();
  const auto knock = [&] {
    WsClient page;
    EXPECT_TRUE(page.connect(port_, std::string("http://unlisted.example")));  // refused
  };
  for (int second = 0; second < 10; ++second) {
    knock();
    clock.advance(1s);
  }
  auto log = endpoints_test::read_log().substr(log_start);
  EXPECT_EQ(count_of(log, "refused for origin http://unlisted.example"), 1u) << log;
  knock();  // 10 s after the first line
  log = endpoints_test::read_log().substr(log_start);
  EXPECT_EQ(count_of(log, "refused for origin http://unlisted.example"), 2u) << log;
  EXPECT_EQ(count_of(log, "(9 more refusals not logged)"), 1u) << log;
}

// Who owns a connection is asked off the accept loop: while the lookups of another account's
// connections are held at the seam, this user's next connection still completes its handshake.
// Each lookup is asked for the client's end (its own end, the endpoint its peer), never the
// endpoint's, and the held ones are closed unanswered once they are answered.
TEST_F(WsLimits, HeldOwnerLookupsHoldUpNoOtherConnection) {
  start({});
  const auto release = hold_other_accounts();

  asio::io_context ioc;
  const tcp::endpoint endpoint(asio::ip::address_v4::loopback(), port_);
  constexpr std::size_t kHeld = 3;
  std::vector<tcp::socket> others;
  for (std::size_t i = 0; i < kHeld; ++i) {
    others.emplace_back(ioc);
    others.back().connect(endpoint);
  }
  ASSERT_TRUE(owners_->wait_held(kHeld, 20s)) << "one held lookup keeps the next from being asked";

  // This user's tool: its port is known before it connects, so the lookup can name it as ours.
  tcp::socket mine(ioc);
  mine.open(tcp::v4());
  mine.bind(tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  owners_->set_port(mine.local_endpoint().port(), ::geteuid());
  mine.connect(endpoint);
  const std::string req = endpoints_test::upgrade_request();
  asio::write(mine, asio::buffer(req));
  asio::streambuf buf;
  boost::system::error_code ec;
  asio::read_until(mine, buf, "\r\n", ec);
  const std::string line(asio::buffers_begin(buf.data()), asio::buffers_end(buf.data()));
  EXPECT_EQ(line.substr(0, line.find("\r\n")), "HTTP/1.1 101 Switching Protocols");

  for (const auto& [asked_local, asked_remote] : owners_->asked()) {
    EXPECT_EQ(asked_remote, platform::TcpEnd::ipv4(0x7f000001, port_)) << "asked for the endpoint's end";
    EXPECT_NE(asked_local.port, port_);
  }
  owners_->release_held();
  for (auto& s : others) {
    char byte;
    s.read_some(asio::buffer(&byte, 1), ec);
    EXPECT_TRUE(ec) << "another account's connection was answered";
  }
}

// The bound of the owner lookups, at the bound and one past it: with every lookup held, 64
// connections are taken from the kernel's queue to wait for their owner and the 65th is left there;
// once the lookups answer, it is taken and looked up in turn.
TEST_F(WsLimits, AtMost64ConnectionsWaitForTheirOwnerAndTheNextStaysQueued) {
  ASSERT_EQ(service::tcp::kMaxOwnerLookups, 64u);
  start({});
  const auto release = hold_other_accounts();

  asio::io_context ioc;
  const tcp::endpoint endpoint(asio::ip::address_v4::loopback(), port_);
  std::vector<tcp::socket> others;
  for (int i = 0; i < 64; ++i) {
    others.emplace_back(ioc);
    others.back().connect(endpoint);
  }
  ASSERT_TRUE(endpoints_test::eventually([&] { return server_->owner_lookup_count() == 64; }))
      << server_->owner_lookup_count();
  others.emplace_back(ioc);
  others.back().connect(endpoint);  // the kernel completes its handshake; the endpoint must not take it
  EXPECT_FALSE(endpoints_test::eventually([&] { return server_->owner_lookup_count() > 64; }, 500ms))
      << "a 65th connection waits for its owner";

  owners_->release_held();
  for (std::size_t i = 0; i < others.size(); ++i) EXPECT_TRUE(closed_by_peer(others[i])) << i;
  EXPECT_EQ(owners_->asked().size(), 65u);
  EXPECT_TRUE(endpoints_test::eventually([&] { return server_->owner_lookup_count() == 0; }));
}

TEST_F(WsLimits, RepeatedOriginHeaderIsRefusedWhateverTheOrigins) {
  start({});
  const std::string admitted = std::string("Origin: ") + APP_CONFIGURATOR_ORIGIN + "\r\n";
  EXPECT_EQ(raw_handshake(admitted), "HTTP/1.1 101 Switching Protocols");
  EXPECT_EQ(raw_handshake(admitted + "Origin: http://evil.example\r\n"), "HTTP/1.1 403 Forbidden");
  EXPECT_EQ(raw_handshake(admitted + admitted), "HTTP/1.1 403 Forbidden");
  EXPECT_EQ(raw_handshake("Origin: http://localhost:99999\r\n"), "HTTP/1.1 403 Forbidden");
  EXPECT_NE(endpoints_test::read_log().find("WebSocket connection refused: repeated Origin header"), std::string::npos);
}

}  // namespace
