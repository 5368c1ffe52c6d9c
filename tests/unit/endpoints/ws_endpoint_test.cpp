// The WebSocket endpoint and the Common handler, driven by real Beast clients over loopback.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <atomic>
#include <functional>
#include <future>
#include <optional>
#include <thread>

#include "build_config.h"
#include "global/globals.h"
#include "lib/runtime.h"
#include "platform/fake/fake_app_handle.h"
#include "service/tcp/allowed_origins.h"
#include "service/tcp/common_handler.h"
#include "service/tcp/ws_server.h"
#include "support/ws_client.h"
#include "unit/allocation_count.h"
#include "unit/endpoints/open_faults.h"
#include "unit/endpoints/stat_hold.h"
#include "unit/endpoints/support.h"
#include "unit/endpoints/ws_fixture.h"
#include "utils/fsutil.h"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using service::tcp::WsServer;
using testsupport::WsClient;
using namespace std::chrono_literals;

const char* const kVersionAnswer =
    R"({"evt_type":"Common","evt_data":{"cmd":"GetVersion","data":{"version":"1.1.1","feature":[)"
    R"({"name":"mos","version":"1"},{"name":"reVuv","version":"1"},{"name":"quickStart","version":"1"},)"
    R"({"name":"sysCmdMouseMenu","version":"1"}]}}})";
const char* const kOpenAppAnswer = R"({"evt_type":"Common","evt_data":{"cmd":"OpenApp","data":{"opened":true}}})";
const char* const kGetVersion = R"({"evt_type":"Common","evt_data":{"cmd":"GetVersion","data":null}})";

class WsEndpoint : public endpoints_test::WsServerTest {
 protected:
  void start_common_handler() { service::init::start_common_handler(*server_); }
  // Starts the endpoint with `handshake` as its handshake time and an origins file `name` listing
  // "http://listed.example", whose `stat` then hangs as on a stuck mount until released (a test
  // holds a stat_hold::Released for that).
  void start_with_stuck_origins_file(const std::string& name, std::chrono::milliseconds handshake) {
    const auto file = endpoints_test::temp_data_dir() / name;
    utils::atomic_write(file, R"(["http://listed.example"])");
    WsServer::Options opt;
    opt.allowed_origins_file = file;
    opt.handshake_timeout = handshake;
    start(opt);
    endpoints_test::stat_hold::hold(file);
  }
};

// --- Common family -----------------------------------------------------------------------------

TEST_F(WsEndpoint, GetVersionAnswerReachesEveryClientByteForByte) {
  start();
  start_common_handler();
  auto a = client();
  auto b = client();
  a->send(kGetVersion);
  EXPECT_EQ(a->read(), kVersionAnswer);
  EXPECT_EQ(b->read(), kVersionAnswer);
}

TEST_F(WsEndpoint, CommonRequestsThatDoNotReadAreDroppedAndServingGoesOn) {
  start();
  start_common_handler();
  auto a = client();
  a->send(R"({"evt_type":"Common","evt_data":{"cmd":"GetVersion"}})");               // no data key
  a->send(R"({"evt_type":"Common","evt_data":{"cmd":"Unknown","data":null}})");      // unknown cmd
  a->send(R"({"evt_type":"Common","evt_data":"GetVersion"})");                       // not an object
  a->send(R"({"evt_type":"QuickStart","evt_data":{"cmd":"GetVersion","data":1}})");  // not Common
  a->send(R"({"evt_type":"Common","evt_data":{"cmd":"GetVersion","data":{"any":[1]}}})");
  // Only the last request is answered: the first frame to arrive is its answer, and nothing else.
  EXPECT_EQ(a->read(), kVersionAnswer);
  server_->send_str("marker");
  EXPECT_EQ(a->read(), "marker");
}

TEST_F(WsEndpoint, OpenAppShowsTheMainWindowAndAnswersEveryClient) {
  // The application handle is set once per process: one fake serves every run of this test.
  static const auto app = [] {
    auto fake = std::make_shared<platform::fake::FakeAppHandle>();
    global::set_GLOBAL_APP_HANDLE(fake);
    return fake;
  }();
  ASSERT_EQ(global::GLOBAL_APP_HANDLE(), app);
  app->reset();
  const auto log_start = endpoints_test::read_log().size();
  start();
  start_common_handler();
  auto a = client();
  auto b = client();
  ASSERT_FALSE(app->visible("main"));
  a->send(R"({"evt_type":"Common","evt_data":{"cmd":"OpenApp","data":42}})");
  EXPECT_EQ(a->read(), kOpenAppAnswer);
  EXPECT_EQ(b->read(), kOpenAppAnswer);
  EXPECT_TRUE(app->visible("main"));
  EXPECT_EQ(app->policy(), platform::ActivationPolicy::Regular);
  EXPECT_EQ(app->calls(), (std::vector<std::string>{"policy:regular", "show:main", "focus:main"}));
  EXPECT_NE(
      endpoints_test::read_log().find("[DeepLinkDebug] WebSocket OpenApp received, action=show-window", log_start),
      std::string::npos);
}

// A burst of requests sent while their handler is not yet taking any (far more than the broadcast
// channel keeps): the client's reads pause once its share waits, and every request is answered
// once the handler runs, none dropped; a burst of a family nobody serves is no hindrance.
TEST_F(WsEndpoint, ABurstOfRequestsWaitingForTheirHandlerIsAnsweredWhole) {
  start();
  auto requests = server_->serve_family(types::GlobalWsEventType::Common);  // served, started later
  auto a = client();
  constexpr int kBurst = 600;
  for (int i = 0; i < kBurst; ++i) a->send(R"({"evt_type":"Mos","evt_data":{"n":)" + std::to_string(i) + "}}");
  for (int i = 0; i < kBurst; ++i) a->send(kGetVersion);
  ASSERT_TRUE(endpoints_test::eventually([&] { return server_->published_count() >= kBurst + 64; }));
  service::init::start_common_handler(*server_, std::move(requests));
  for (int i = 0; i < kBurst; ++i) ASSERT_EQ(a->read(), kVersionAnswer) << i;
  EXPECT_EQ(server_->client_count(), 1u);
}

// A handler waiting for a request when its endpoint is destroyed (a test's, or one restarted) is
// told the end, as a closed endpoint tells it, and its coroutine finishes; the end is logged once,
// with its reason. An endpoint that listened (its tasks may still hold its state a moment) and one
// that never did (its state goes at once). The handler runs on an executor of the test's own, so it
// is surely waiting first.
TEST_F(WsEndpoint, AHandlerWaitingWhenItsEndpointIsDestroyedIsToldTheEnd) {
  const std::string line = "SysCmd requests ended: the WebSocket endpoint was destroyed";
  for (const bool listened : {true, false}) {
    SCOPED_TRACE(listened);
    if (listened)
      start();
    else
      server_ = std::make_unique<WsServer>("127.0.0.1:0", lib::Runtime::global().executor(), WsServer::Options{});
    const auto log_start = endpoints_test::read_log().size();
    auto logged = [&] {
      const std::string log = endpoints_test::read_log().substr(log_start);
      const auto at = log.find(line);
      return at == std::string::npos ? 0 : log.find(line, at + 1) == std::string::npos ? 1 : 2;
    };
    asio::io_context handlers;
    std::optional<bool> ended;  // set when the handler's coroutine finishes: whether it got the end
    int logged_at_first = -1;   // how often the end was logged once the first next() returned
    asio::co_spawn(
        handlers,
        [](WsServer::FamilyRequests r, std::optional<bool>& ended, int& logged_at_first,
           std::function<int()> logged) -> asio::awaitable<void> {
          const auto first = co_await r.next();
          logged_at_first = logged();
          const auto again = co_await r.next();  // and it stays ended
          ended = !first && !again;
        }(server_->serve_family(types::GlobalWsEventType::SysCmd), ended, logged_at_first, logged),
        asio::detached);
    handlers.poll();  // runs until the handler waits in next()
    ASSERT_FALSE(ended.has_value()) << "no request came, so it waits";
    server_.reset();
    handlers.restart();
    for (int i = 0; i < 3000 && !ended; ++i) handlers.run_one_for(10ms);  // the end is posted to it
    ASSERT_TRUE(ended.has_value()) << "the handler still waits";
    EXPECT_TRUE(*ended) << "it was handed a request, not the end";
    EXPECT_EQ(logged_at_first, 1) << "the end logged as it came";
    EXPECT_EQ(logged(), 1) << "and only once";
  }
}

// --- frames ------------------------------------------------------------------------------------

TEST_F(WsEndpoint, InvalidFramesAreSkippedWhileTheConnectionLives) {
  start();
  auto events = server_->subscribe();
  auto a = client();
  a->send("not json");
  a->send(R"({"evt_type":"Nope","evt_data":1})");
  a->send(R"({"evt_type":"Common"})");
  a->send(R"({"evt_type":"Common","evt_data":1,"evt_data":2})");
  a->send_binary(R"({"evt_type":"Common","evt_data":1})");
  a->ping();
  a->send(R"({"evt_type":"SysCmd","evt_data":{"ok":true}})");

  auto r = events.recv_for(30s);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r.value->evt_type, types::GlobalWsEventType::SysCmd);
  EXPECT_EQ(server_->published_count(), 1u);
  // The connection is still served.
  server_->send_str("still here");
  EXPECT_EQ(a->read(), "still here");
}

TEST_F(WsEndpoint, OverlongMessageEndsOnlyThatConnection) {
  start();
  auto big = client();
  auto other = client();
  big->try_send(std::string(2 * 1024 * 1024, 'x'));
  EXPECT_FALSE(big->read());
  // Told why: the close frame carries 1009 and the reason.
  EXPECT_EQ(big->close_reason().code, websocket::close_code::too_big);
  EXPECT_EQ(std::string(big->close_reason().reason.c_str()), "message larger than 1048576 bytes");
  EXPECT_TRUE(endpoints_test::eventually([&] { return server_->client_count() == 1; }));
  server_->send_str("after");
  EXPECT_EQ(other->read(), "after");
}

// --- cross-screen state ------------------------------------------------------------------------

TEST_F(WsEndpoint, CrossScreenStateGoesFirstToNewClientsAndGetIsAnsweredToTheAskerOnly) {
  start();
  auto events = server_->subscribe();
  sjson::OJson state = sjson::OJson::object();
  state["cmd"] = "State";
  state["data"] = sjson::OJson{{"connected", true}};
  server_->send(types::GlobalWsEventType::CrossScreen, state);  // no client yet: only kept
  const std::string state_text = R"({"evt_type":"CrossScreen","evt_data":{"cmd":"State","data":{"connected":true}}})";
  ASSERT_EQ(server_->last_cross_screen(), state_text);

  auto a = client();
  server_->send_str("later");
  EXPECT_EQ(a->read(), state_text);  // the kept state comes before anything sent after joining
  EXPECT_EQ(a->read(), "later");

  auto b = client();
  EXPECT_EQ(b->read(), state_text);
  b->send(R"({"evt_type":"CrossScreen","evt_data":{"cmd":"Get"}})");
  EXPECT_EQ(b->read(), state_text);
  // `a` got nothing in between, and no handler saw the request.
  server_->send_str("marker");
  EXPECT_EQ(a->read(), "marker");
  EXPECT_EQ(b->read(), "marker");
  EXPECT_EQ(events.try_recv().status, lib::RecvStatus::Empty);

  // Not state requests: published like anything else.
  b->send(R"({"evt_type":"CrossScreen","evt_data":{"cmd":"get"}})");
  b->send(R"({"evt_type":"CrossScreen","evt_data":"Get"})");
  b->send(R"({"evt_type":"Common","evt_data":{"cmd":"Get","data":null}})");
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(events.recv_for(30s).has_value()) << i;
}

TEST_F(WsEndpoint, GetBeforeAnyStateGetsNoAnswer) {
  start();
  auto events = server_->subscribe();
  auto a = client();
  a->send(R"({"evt_type":"CrossScreen","evt_data":{"cmd":"Get"}})");
  server_->send_str("marker");
  EXPECT_EQ(a->read(), "marker");
  EXPECT_EQ(events.try_recv().status, lib::RecvStatus::Empty);
}

TEST_F(WsEndpoint, StateSentWhileClientsJoinIsNeverMissed) {
  start();
  constexpr int kClients = 8;
  std::vector<std::unique_ptr<WsClient>> clients;
  std::atomic<bool> go{true};
  std::thread sender([&] {
    int n = 0;
    while (go && n < 900) {
      server_->send(types::GlobalWsEventType::CrossScreen, sjson::OJson{{"n", n++}});
      std::this_thread::sleep_for(100us);
    }
  });
  for (int i = 0; i < kClients; ++i) clients.push_back(client());
  go = false;
  sender.join();
  const std::string final_state = R"({"evt_type":"CrossScreen","evt_data":{"n":-1}})";
  server_->send(types::GlobalWsEventType::CrossScreen, sjson::OJson{{"n", -1}});
  // Every client sees a gap-free run of states ending with the final one.
  for (auto& c : clients) {
    int last = -2;
    for (;;) {
      auto t = c->read();
      ASSERT_TRUE(t);
      if (*t == final_state) break;
      const int n = sjson::parse_untyped(*t)["evt_data"]["n"].get<int>();
      if (last != -2) {
        EXPECT_EQ(n, last + 1);
      }
      last = n;
    }
  }
}

// --- stalls and limits -------------------------------------------------------------------------

TEST_F(WsEndpoint, StalledClientDelaysNobodyAndIsDroppedWhenItsQueueOverflows) {
  WsServer::Options opt;
  opt.max_queue_messages = 32;
  opt.write_timeout = 10min;  // only the queue bound can drop it within this test
  start(opt);
  auto stalled = client(std::nullopt, 4096);  // never reads
  auto good = client();

  const std::string payload(64 * 1024, 'p');
  constexpr int kMessages = 300;  // ~19 MiB: far beyond what socket buffers and the queue hold
  for (int i = 0; i < kMessages; ++i) {
    server_->send_str(std::to_string(i) + ":" + payload);
    auto t = good->read(20s);
    ASSERT_TRUE(t) << "message " << i;
    ASSERT_EQ(t->substr(0, t->find(':')), std::to_string(i));
  }
  EXPECT_TRUE(endpoints_test::eventually([&] { return server_->client_count() == 1; }));
  EXPECT_NE(endpoints_test::read_log().find("dropped: outgoing queue full"), std::string::npos);
}

TEST_F(WsEndpoint, ClientWhoseWriteStallsIsDroppedAfterTheWriteTimeLimit) {
  WsServer::Options opt;
  opt.write_timeout = 500ms;  // the queue bound is far away: only the time limit can drop it
  start(opt);
  auto stalled = client(std::nullopt, 4096);
  // Room for several messages in its socket: the endpoint's writes to it never wait for this
  // thread to be scheduled, so a busy machine cannot make it look stalled.
  auto good = client(std::nullopt, 1024 * 1024);
  const std::string payload(64 * 1024, 'p');
  for (int i = 0; i < 200; ++i) {  // ~13 MiB: the stalled client's socket buffers fill up
    server_->send_str(payload);
    ASSERT_TRUE(good->read());
  }
  EXPECT_TRUE(endpoints_test::eventually([&] { return server_->client_count() == 1; }));
  EXPECT_NE(endpoints_test::read_log().find("dropped: write timed out"), std::string::npos);
  server_->send_str("still served");
  EXPECT_EQ(good->read(), "still served");
}

TEST_F(WsEndpoint, HandshakeThatNeverCompletesHoldsUpNobody) {
  WsServer::Options opt;
  opt.handshake_timeout = 300ms;
  start(opt);
  asio::io_context ioc;
  tcp::socket silent(ioc);
  silent.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port_));  // says nothing at all

  auto a = client();  // accepted and served while the silent connection is pending
  server_->send_str("hello");
  EXPECT_EQ(a->read(), "hello");

  // The silent connection is closed once its handshake time is up.
  char byte;
  boost::system::error_code ec;
  silent.read_some(asio::buffer(&byte, 1), ec);
  EXPECT_EQ(ec, asio::error::eof);
}

// --- origins -----------------------------------------------------------------------------------

TEST(WsOrigin, AdmittedOrigins) {
  const std::vector<std::string> extra = {"https://tools.example.org/", "HTTP://Lab.Local:8080",
                                          "http://localhost:4200"};
  struct Case {
    const char* origin;
    bool admitted;
  };
  const Case cases[] = {
      {APP_CONFIGURATOR_ORIGIN, true},
      {"https://tools.example.org", true},
      {"http://lab.local:8080", true},
      // A page on a loopback port: only the one listed, exactly.
      {"http://localhost:4200", true},
      {"HTTP://LOCALHOST:4200/", true},
      {"http://localhost", false},
      {"http://localhost:4201", false},
      {"http://localhost:42000", false},
      {"https://localhost:4200", false},
      {"http://127.0.0.1:4200", false},
      {"http://127.0.0.1", false},
      {"http://127.0.0.1:8080", false},
      {"http://[::1]", false},
      {"http://[::1]:4200", false},
      {"http://localhost.evil.example", false},
      {"http://localhost-8080", false},
      {"http://127.0.0.1.evil.example", false},
      {"http://localhost:4200.evil.example", false},
      {"http://localhost:", false},
      {"http://evil.example", false},
      {"null", false},
      {"", false},
      {"http://lab.local", false},
  };
  for (const auto& c : cases) EXPECT_EQ(service::tcp::origin_allowed(c.origin, extra), c.admitted) << c.origin;
  // With nothing listed, no loopback page at all.
  for (const char* o : {"http://localhost", "http://localhost:4200", "http://127.0.0.1:8080", "http://[::1]:8080"})
    EXPECT_FALSE(service::tcp::origin_allowed(o, {})) << o;
}

TEST_F(WsEndpoint, ForeignOriginIsRefusedWith403) {
  const auto file = endpoints_test::temp_data_dir() / "origins-test.json";
  utils::atomic_write(file, R"(["http://listed.example:9000","http://localhost:4200"])");
  WsServer::Options opt;
  opt.allowed_origins_file = file;
  start(opt);

  for (const char* refused : {"http://evil.example", "http://localhost:4201", "http://127.0.0.1:4200"}) {
    WsClient foreign;
    EXPECT_EQ(foreign.connect(port_, refused), websocket::error::upgrade_declined) << refused;
    EXPECT_EQ(foreign.response().result(), http::status::forbidden) << refused;
  }
  EXPECT_EQ(server_->client_count(), 0u);

  for (std::optional<std::string> ok :
       {std::optional<std::string>{}, std::optional<std::string>{APP_CONFIGURATOR_ORIGIN},
        std::optional<std::string>{"http://listed.example:9000"},
        std::optional<std::string>{"http://localhost:4200"}}) {
    WsClient c;
    EXPECT_FALSE(c.connect(port_, ok)) << ok.value_or("(none)");
  }
  EXPECT_NE(endpoints_test::read_log().find("WebSocket connection refused for origin http://evil.example"),
            std::string::npos);
}

TEST_F(WsEndpoint, KnocksOfAForeignPageNeitherReadTheOriginFileNorLogItsFaultEachTime) {
  const auto file = endpoints_test::temp_data_dir() / "origins-knocks.json";
  utils::atomic_write(file, R"(["http://listed.example", oops])");  // malformed
  WsServer::Options opt;
  opt.allowed_origins_file = file;
  start(opt);
  const auto log_start = endpoints_test::read_log().size();
  auto warnings = [&] {
    const std::string log = endpoints_test::read_log().substr(log_start);
    std::size_t n = 0;
    for (auto at = log.find(file.string()); at != std::string::npos; at = log.find(file.string(), at + 1)) ++n;
    return n;
  };
  auto knock = [&](const char* origin) {
    WsClient page;
    return page.connect(port_, std::string(origin));
  };
  for (int i = 0; i < 50; ++i) EXPECT_EQ(knock("http://listed.example"), websocket::error::upgrade_declined) << i;
  EXPECT_EQ(warnings(), 1u);
  // Mended, it is read again at the next knock; "null" and file origins listed are refused.
  utils::atomic_write(file, R"(["http://listed.example","null","file://"])");
  EXPECT_FALSE(knock("http://listed.example"));
  for (int i = 0; i < 20; ++i) {
    EXPECT_EQ(knock("null"), websocket::error::upgrade_declined);
    EXPECT_EQ(knock("file://"), websocket::error::upgrade_declined);
  }
  EXPECT_EQ(warnings(), 2u);  // the two refused entries, once
}

// A page's knock: the opening request with an Origin, sent on a raw connection whose answer is read
// later.
class Knock {
 public:
  Knock(unsigned short port, const std::string& origin) : s_(ioc_) {
    s_.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port));
    const std::string req = endpoints_test::upgrade_request("Origin: " + origin + "\r\n");
    asio::write(s_, asio::buffer(req));
  }
  // The status line of the answer; empty when the connection closed without one, or nothing came
  // within 30 s.
  std::string status() {
    std::string got;
    const auto end = std::chrono::steady_clock::now() + 30s;
    while (got.find("\r\n") == std::string::npos) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      pollfd p{s_.native_handle(), POLLIN, 0};
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) != 1) return {};
      char buf[256];
      const ssize_t n = ::recv(s_.native_handle(), buf, sizeof buf, 0);
      if (n <= 0) return {};
      got.append(buf, static_cast<std::size_t>(n));
    }
    return got.substr(0, got.find("\r\n"));
  }

 private:
  asio::io_context ioc_;
  tcp::socket s_;
};

// The data folder hangs while pages knock: the look at the origins file waits on the disk, off the
// runtime's workers, while more pages than there are workers knock; the configurator and this
// user's own tool are admitted at once meanwhile, and the knocks are answered once the disk is back.
TEST_F(WsEndpoint, AStuckOriginFileHoldsNoWorkerAndTheConfiguratorIsAdmittedMeanwhile) {
  endpoints_test::stat_hold::Released released;
  start_with_stuck_origins_file("origins-held.json", 60s);  // a handshake time longer than this test waits

  const unsigned workers = std::max(2u, std::thread::hardware_concurrency());
  std::vector<std::unique_ptr<Knock>> knocks;
  for (unsigned i = 0; i < workers + 2; ++i)
    knocks.push_back(std::make_unique<Knock>(port_, i % 2 ? "http://listed.example" : "http://other.example"));
  ASSERT_TRUE(endpoints_test::eventually([] { return endpoints_test::stat_hold::calls() > 0; }));

  for (std::optional<std::string> origin :
       {std::optional<std::string>{APP_CONFIGURATOR_ORIGIN}, std::optional<std::string>{}}) {
    auto admitted = std::async(std::launch::async, [&] {
      WsClient c;
      return c.connect(port_, origin);
    });
    const bool at_once = admitted.wait_for(30s) == std::future_status::ready;
    if (!at_once) endpoints_test::stat_hold::release();  // so that the handshake ends and the test with it
    ASSERT_TRUE(at_once) << origin.value_or("(none)") << " waited on the disk";
    EXPECT_FALSE(admitted.get()) << origin.value_or("(none)");
  }
  EXPECT_EQ(endpoints_test::stat_hold::calls_on_workers(), 0u) << "a knock waited on the disk on a runtime worker";
  EXPECT_EQ(endpoints_test::stat_hold::calls(), 1u) << "more than one look waits on the disk";

  endpoints_test::stat_hold::release();
  for (std::size_t i = 0; i < knocks.size(); ++i)
    EXPECT_EQ(knocks[i]->status(), i % 2 ? "HTTP/1.1 101 Switching Protocols" : "HTTP/1.1 403 Forbidden") << i;
}

// A knock whose origin cannot be looked up before its handshake time is up is closed then, with
// the disk still held, and gives its place back.
TEST_F(WsEndpoint, AKnockWaitingOnAStuckOriginFileEndsWithItsHandshakeTime) {
  endpoints_test::stat_hold::Released released;
  start_with_stuck_origins_file("origins-held-long.json", 500ms);
  Knock knock(port_, "http://listed.example");
  EXPECT_EQ(knock.status(), "");  // closed unanswered
  EXPECT_TRUE(endpoints_test::eventually([&] { return server_->connection_count() == 0; }));
  EXPECT_GT(endpoints_test::stat_hold::calls(), 0u);
}

// Knocks that wait for a stuck origins file and reach their handshake time take their place in the
// look's queue with them (their origin texts, their timers) while the look is still stuck; the look,
// once back, answers nobody, and a later knock is looked up as before.
TEST_F(WsEndpoint, KnocksThatEndedLeaveNothingWaitingForAStuckOriginFile) {
  endpoints_test::stat_hold::Released released;
  start_with_stuck_origins_file("origins-held-knocks.json", 500ms);
  constexpr int kKnocks = 60;
  const std::string origin = "http://" + std::string(12000, 'o') + ".example";
  const std::int64_t before = unit_test::allocations::live_bytes();
  {
    std::vector<std::unique_ptr<Knock>> knocks;
    for (int i = 0; i < kKnocks; ++i) knocks.push_back(std::make_unique<Knock>(port_, origin));
    for (auto& knock : knocks) EXPECT_EQ(knock->status(), "");  // closed unanswered at its handshake time
  }
  EXPECT_TRUE(endpoints_test::eventually([&] {
    return server_->connection_count() == 0 && server_->origin_asks_waiting() == 0;
  })) << server_->origin_asks_waiting()
      << " knocks still wait for the look";
  const std::int64_t held = unit_test::allocations::live_bytes() - before;
  EXPECT_LT(held, static_cast<std::int64_t>(kKnocks * origin.size() / 4)) << "bytes still held after the knocks ended";
  EXPECT_EQ(endpoints_test::stat_hold::calls(), 1u);  // the one look, still stuck

  endpoints_test::stat_hold::release();
  Knock late(port_, "http://listed.example");
  EXPECT_EQ(late.status(), "HTTP/1.1 101 Switching Protocols");
}

// The looks' queue, its runner run by hand: one look at a time answers every ask made before it
// began and still waiting, an ask made during it is answered by a look of its own, and an ask that
// ended, was withdrawn or was replaced is released at once and never answered.
TEST(WsOrigin, ALookAnswersTheAsksStillWaitingAndAnEndedAskIsReleasedAtOnce) {
  using service::tcp::AllowedOrigins;
  const auto file = endpoints_test::temp_data_dir() / "origins-asks.json";
  utils::atomic_write(file, R"(["http://a.example"])");
  std::vector<std::function<void()>> jobs;
  int looks = 0;
  std::function<void()> during_look;
  AllowedOrigins origins(
      [&] {
        ++looks;
        if (auto f = std::exchange(during_look, nullptr)) f();
        return file;
      },
      [&](std::function<void()> job) { jobs.push_back(std::move(job)); });
  auto answered = std::make_shared<std::vector<int>>();
  const auto held = std::make_shared<int>(0);  // every waiting ask's answer holds it
  const auto ask = [&](int n) {
    return origins.look([answered, held, n](const AllowedOrigins::List& listed) {
      EXPECT_EQ(*listed, std::vector<std::string>{"http://a.example"});
      answered->push_back(n);
    });
  };
  auto first = ask(1);
  auto second = ask(2);
  { auto third = ask(3); }
  AllowedOrigins::Ask fourth = ask(4);
  AllowedOrigins::Ask moved = std::move(fourth);
  fourth = ask(5);
  auto replaced = ask(6);
  replaced = ask(7);
  second.withdraw();
  EXPECT_EQ(origins.asks_waiting(), 4u);  // 1, 4, 5 and 7
  EXPECT_EQ(held.use_count(), 1 + 4);
  AllowedOrigins::Ask during;
  during_look = [&] { during = ask(8); };
  ASSERT_EQ(jobs.size(), 1u);
  jobs[0]();
  EXPECT_EQ(*answered, (std::vector<int>{1, 4, 5, 7, 8}));
  EXPECT_EQ(looks, 2);
  EXPECT_EQ(origins.asks_waiting(), 0u);
  EXPECT_EQ(held.use_count(), 1);

  auto later = ask(9);  // once the looks are done, an ask starts another
  ASSERT_EQ(jobs.size(), 2u);
  jobs[1]();
  EXPECT_EQ(answered->back(), 9);
}

// An open or a read of the origins file that fails for a moment admits nothing further for that
// knock, and is not kept as the file's answer: the next knock, the file unchanged, reads it again
// and admits what it lists. A list read before is never admitted for a failed read of a changed
// file. Only a file that is not there means no file.
TEST(WsOrigin, AReadOfTheOriginFileThatFailsForAMomentIsTriedAgainAtTheNextKnock) {
  namespace faults = endpoints_test::open_faults;
  const auto file = endpoints_test::temp_data_dir() / "origins-faults.json";
  using List = std::vector<std::string>;
  enum class Fails { Open, Fstat, Read };
  struct Case {
    const char* what;
    Fails step;
    int error;
  };
  const Case cases[] = {
      {"out of descriptors", Fails::Open, EMFILE}, {"the system out of files", Fails::Open, ENFILE},
      {"open I/O error", Fails::Open, EIO},        {"open out of memory", Fails::Open, ENOMEM},
      {"fstat I/O error", Fails::Fstat, EIO},      {"read I/O error", Fails::Read, EIO},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    service::tcp::AllowedOrigins origins([file] { return file; });
    utils::atomic_write(file, R"(["http://a.example"])");
    EXPECT_EQ(*origins.current(), List{"http://a.example"});
    // A changed list whose read fails admits neither the old list nor the new one, until read.
    utils::atomic_write(file, R"(["http://bb.example"])");
    if (c.step == Fails::Open)
      faults::fail_opens(file, c.error);
    else if (c.step == Fails::Fstat)
      faults::fail_fstats(file, c.error);
    else
      faults::fail_reads(file, c.error);
    EXPECT_EQ(*origins.current(), List{});
    EXPECT_EQ(faults::pending(), 0) << "the fault did not happen";
    faults::clear();
    EXPECT_EQ(*origins.current(), List{"http://bb.example"});
    EXPECT_EQ(*origins.current(), List{"http://bb.example"});
  }
  // Gone between its stat and its open: no file, until it changes.
  service::tcp::AllowedOrigins origins([file] { return file; });
  faults::fail_opens(file, ENOENT);
  EXPECT_EQ(*origins.current(), List{});
  EXPECT_EQ(*origins.current(), List{});
  EXPECT_EQ(origins.reads(), 1u);
  faults::clear();
}

// A round of asks answered by one look: an ask withdrawn while an earlier one of the same round is
// answered is never answered; withdrawing an ask whose answer is running returns once it is done.
TEST(WsOrigin, AnAskWithdrawnWhileItsRoundIsAnsweredIsNeverAnswered) {
  using service::tcp::AllowedOrigins;
  const auto file = endpoints_test::temp_data_dir() / "origins-withdrawn.json";
  utils::atomic_write(file, R"(["http://a.example"])");
  std::vector<std::function<void()>> jobs;
  AllowedOrigins origins([&] { return file; }, [&](std::function<void()> job) { jobs.push_back(std::move(job)); });
  std::promise<void> entered, release;
  auto release_f = release.get_future().share();
  std::atomic<bool> first_done{false}, second_called{false};
  auto first = origins.look([&](const AllowedOrigins::List&) {
    entered.set_value();
    release_f.wait();
    first_done = true;
  });
  auto second = origins.look([&](const AllowedOrigins::List&) { second_called = true; });
  ASSERT_EQ(jobs.size(), 1u);
  std::thread look(jobs[0]);
  entered.get_future().wait();
  second.withdraw();
  std::thread withdrawing([&] {
    first.withdraw();
    EXPECT_TRUE(first_done.load()) << "withdraw returned while the answer still ran";
  });
  release.set_value();
  look.join();
  withdrawing.join();
  EXPECT_FALSE(second_called.load()) << "a withdrawn ask was answered";
}

TEST(WsOrigin, UnreadableOriginFileAdmitsNothingExtra) {
  endpoints_test::temp_data_dir();
  const auto file = endpoints_test::temp_data_dir() / "origins-bad.json";
  utils::atomic_write(file, R"({"not":"an array"})");
  EXPECT_TRUE(service::tcp::read_allowed_origins(file).empty());
  EXPECT_TRUE(service::tcp::read_allowed_origins(endpoints_test::temp_data_dir() / "missing.json").empty());
}

TEST(WsOrigin, OriginFileIsReadWhenItChangesAndEachFaultLoggedOncePerChange) {
  const auto file = endpoints_test::temp_data_dir() / "origins-cached.json";
  service::tcp::AllowedOrigins origins([file] { return file; });
  const auto log_start = endpoints_test::read_log().size();
  auto lines_since = [&](const std::string& what) {
    const std::string log = endpoints_test::read_log().substr(log_start);
    std::size_t n = 0;
    for (auto at = log.find(what); at != std::string::npos; at = log.find(what, at + 1)) ++n;
    return n;
  };
  using List = std::vector<std::string>;

  std::filesystem::remove(file);
  EXPECT_EQ(*origins.current(), List{});
  utils::atomic_write(file, R"(["http://a.example"])");
  for (int i = 0; i < 50; ++i) EXPECT_EQ(*origins.current(), List{"http://a.example"});
  EXPECT_EQ(origins.reads(), 1u);

  struct Case {
    const char* what;
    std::string content;
    List admitted;
    const char* warning;  // written once for the 50 asks below, nullptr: none
  };
  const Case cases[] = {
      {"another list", R"(["http://b.example","http://c.example"])", {"http://b.example", "http://c.example"}, nullptr},
      {"malformed", R"({"not":"an array"})", {}, "(a JSON array of origin texts is expected)"},
      {"too large",
       "[\"" + std::string(service::tcp::kMaxAllowedOriginsFileBytes, 'x') + "\"]",
       {},
       "more than the 65536"},
      {"null and file origins",
       R"(["null","file://","FILE:///home/u/page.html","http://d.example"," Null "])",
       {"http://d.example"},
       "Ignoring 4 entries of"},
  };
  std::uint64_t reads = origins.reads();
  for (const auto& c : cases) {
    utils::atomic_write(file, c.content);
    const auto warnings_before = c.warning ? lines_since(c.warning) : 0;
    for (int i = 0; i < 50; ++i) EXPECT_EQ(*origins.current(), c.admitted) << c.what;
    EXPECT_EQ(origins.reads(), ++reads) << c.what;
    if (c.warning) {
      EXPECT_EQ(lines_since(c.warning), warnings_before + 1) << c.what;
    }
  }
  EXPECT_TRUE(service::tcp::refused_origin_entry("null"));
  EXPECT_TRUE(service::tcp::refused_origin_entry("file://"));
  EXPECT_FALSE(service::tcp::refused_origin_entry("http://nullable.example"));
}

// The size bound of the origins file, at the bound and one byte past it: a list of exactly 64 KiB
// is read, one byte more and nothing of it is admitted.
TEST(WsOrigin, OriginFileOfExactly64KiBIsReadAndOneByteMoreIsRefused) {
  ASSERT_EQ(service::tcp::kMaxAllowedOriginsFileBytes, 65536u);
  const auto file = endpoints_test::temp_data_dir() / "origins-bound.json";
  service::tcp::AllowedOrigins origins([file] { return file; });
  struct Case {
    std::size_t bytes;
    bool read;
  };
  for (const Case c : {Case{65536, true}, Case{65537, false}}) {
    std::string text = R"(["http://a.example",")";
    text += std::string(c.bytes - text.size() - 2, 'x') + "\"]";
    ASSERT_EQ(text.size(), c.bytes);
    utils::atomic_write(file, text);
    const auto log_start = endpoints_test::read_log().size();
    const auto list = *origins.current();
    const std::string log = endpoints_test::read_log().substr(log_start);
    if (c.read) {
      ASSERT_EQ(list.size(), 2u) << c.bytes;
      EXPECT_EQ(list[0], "http://a.example");
      EXPECT_EQ(log.find(file.string()), std::string::npos) << log;
    } else {
      EXPECT_TRUE(list.empty()) << c.bytes;
      EXPECT_NE(log.find(file.string() + ": 65537 bytes, more than the 65536"), std::string::npos) << log;
    }
  }
}

TEST(WsBind, ListensOnLoopbackAndReportsAConflict) {
  endpoints_test::temp_data_dir();
  WsServer first("127.0.0.1:0", lib::Runtime::global().executor(), {});
  ASSERT_TRUE(first.run().ok());
  WsServer second("127.0.0.1:" + std::to_string(*first.local_port()), lib::Runtime::global().executor(), {});
  auto err = second.run();
  ASSERT_FALSE(err.ok());
  EXPECT_TRUE(second.bind_failed());
  EXPECT_EQ(service::tcp::GLOBAL_WS_CHANNEL().addr(), "127.0.0.1:40003");
}

}  // namespace

namespace {

TEST(WsBind, TwoRunsAtOnceBothSucceedWithOneListener) {
  endpoints_test::temp_data_dir();
  for (int round = 0; round < 50; ++round) {
    unsigned short port = 0;
    {
      asio::io_context io;
      asio::ip::tcp::acceptor free_port(io, {asio::ip::make_address("127.0.0.1"), 0});
      port = free_port.local_endpoint().port();
    }
    WsServer server("127.0.0.1:" + std::to_string(port), lib::Runtime::global().executor(), {});
    lib::Status other;
    std::thread second([&] { other = server.run(); });
    const auto first = server.run();
    second.join();
    ASSERT_TRUE(first.ok()) << first.error();
    ASSERT_TRUE(other.ok()) << other.error();
    EXPECT_FALSE(server.bind_failed());
  }
}

}  // namespace
