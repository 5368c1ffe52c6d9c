// The UDP endpoint on real loopback sockets, the datagram envelope and the port probe.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <atomic>
#include <condition_variable>
#include <future>
#include <map>
#include <set>
#include <thread>

#include "commands/dispatcher.h"
#include "lib/runtime.h"
#include "service/tcp/port_probe.h"
#include "service/tcp/udp_server.h"
#include "types/udp_event.h"
#include "unit/endpoints/support.h"

namespace {

using endpoints_test::RawUdp;
using service::tcp::UdpServer;
namespace asio = boost::asio;

// --- envelope ----------------------------------------------------------------------------------

TEST(UdpEnvelope, ReadFormTable) {
  struct Case {
    const char* text;
    bool valid;
    const char* source_addr;  // expected when valid
  };
  const Case cases[] = {
      {R"({"evt_type":"RemoteDesk","evt_data":{"a":1},"source_addr":"1.2.3.4"})", true, "1.2.3.4"},
      {R"({"evt_type":"RemoteDesk","evt_data":{"a":1}})", true, ""},
      {R"({"evt_type":"RemoteDesk","evt_data":null,"source_addr":""})", true, ""},
      {R"({"evt_type":"RemoteDesk","evt_data":1,"extra":true}  )", true, ""},
      {R"(["RemoteDesk",{"a":1},"9.9.9.9"])", true, "9.9.9.9"},
      {R"({"evt_type":"remotedesk","evt_data":1})", false, ""},
      {R"({"evt_type":"Other","evt_data":1})", false, ""},
      {R"({"evt_data":1})", false, ""},
      {R"({"evt_type":"RemoteDesk"})", false, ""},
      {R"({"evt_type":"RemoteDesk","evt_data":1,"source_addr":5})", false, ""},
      {R"({"evt_type":"RemoteDesk","evt_data":1,"source_addr":null})", false, ""},
      {R"({"evt_type":"RemoteDesk","evt_data":1,"evt_data":2})", false, ""},
      {R"({"evt_type":"RemoteDesk","evt_data":1} x)", false, ""},
      {"", false, ""},
      {"   ", false, ""},
      {"[1,2]", false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    if (c.valid) {
      auto e = types::parse_udp_event(c.text);
      EXPECT_EQ(e.source_addr, c.source_addr);
    } else {
      EXPECT_THROW(types::parse_udp_event(c.text), sjson::Error);
    }
  }
}

TEST(UdpEnvelope, WrittenFormIsCompactWithEmptySource) {
  sjson::OJson msg = sjson::OJson::object();
  msg["evt_type"] = "Heartbeat";
  msg["evt_data"] = nullptr;
  EXPECT_EQ(types::udp_event_text(msg),
            R"({"evt_type":"RemoteDesk","evt_data":{"evt_type":"Heartbeat","evt_data":null},"source_addr":""})");
}

TEST(UdpDestination, OnlyDottedIpv4WithPort) {
  EXPECT_TRUE(service::tcp::parse_ipv4_destination("192.168.1.20:40001"));
  EXPECT_TRUE(service::tcp::parse_ipv4_destination("127.0.0.1:1"));
  for (const char* bad :
       {"", ":40001", "127.0.0.1", "127.0.0.1:", "localhost:40001", "127.1:40001", "1.2.3.4:0", "1.2.3.4:65536",
        "1.2.3.4:4a", " 1.2.3.4:5", "1.2.3.4:5 ", "[::1]:5", "1.2.3.4.5:6", "0x7f.0.0.1:5"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(service::tcp::parse_ipv4_destination(bad));
  }
}

// --- receive path ------------------------------------------------------------------------------

class UdpEndpoint : public ::testing::Test {
 protected:
  void SetUp() override { endpoints_test::temp_data_dir(); }

  std::unique_ptr<UdpServer> start(UdpServer::Options opt = {}) {
    auto s = std::make_unique<UdpServer>("127.0.0.1:0", lib::Runtime::global().executor(), opt);
    EXPECT_TRUE(s->run().ok());
    EXPECT_TRUE(s->listening());
    return s;
  }
  static unsigned short port_of(const UdpServer& s) { return s.local_endpoint()->port(); }

  static types::GlobalUdpEvent next(lib::BroadcastReceiver<types::SharedUdpEvent>& rx) {
    auto r = rx.recv_for(std::chrono::seconds(30));
    EXPECT_TRUE(r.has_value()) << "nothing published";
    return r.has_value() && *r.value ? **r.value : types::GlobalUdpEvent{};
  }
};

TEST_F(UdpEndpoint, BadDatagramsAreSkippedAndTheLoopGoesOn) {
  UdpServer::Options opt;
  opt.max_datagram = 1024;  // "oversized" is anything above the endpoint's limit
  auto server = start(opt);
  auto rx = server->subscribe();
  RawUdp peer;
  const auto port = port_of(*server);

  const std::string good = R"({"evt_type":"RemoteDesk","evt_data":{"n":1},"source_addr":"10.9.8.7"})";
  std::string oversized = R"({"evt_type":"RemoteDesk","evt_data":")" + std::string(1500, 'x') + R"("})";
  ASSERT_TRUE(peer.send_to(port, "not json at all"));
  ASSERT_TRUE(peer.send_to(port, oversized));
  ASSERT_TRUE(peer.send_to(port, ""));
  ASSERT_TRUE(peer.send_to(port, R"({"evt_type":"REMOTEDESK","evt_data":1})"));
  ASSERT_TRUE(peer.send_to(port, R"({"evt_type":"RemoteDesk","evt_data":1,"evt_data":2})"));
  // A NUL byte does not end the text early, whatever follows it; a leading BOM is no white space.
  using namespace std::string_literals;
  ASSERT_TRUE(
      peer.send_to(port, R"({"evt_type":"RemoteDesk","evt_data":{"evt_type":"RequestPair"}})"s + "\0\xff junk"s));
  ASSERT_TRUE(peer.send_to(port,
                           "\xEF\xBB\xBF"
                           R"({"evt_type":"RemoteDesk","evt_data":1})"));
  ASSERT_TRUE(peer.send_to(port, good));

  // The first thing published is the good datagram, stamped with the real sender.
  auto e = next(rx);
  EXPECT_EQ(e.evt_data, sjson::Json::parse(R"({"n":1})"));
  EXPECT_EQ(e.source_addr, "127.0.0.1");
  EXPECT_EQ(server->published_count(), 1u);

  // Still serving: a later datagram arrives too, null payload and invalid UTF-8 included.
  ASSERT_TRUE(peer.send_to(port, "{\"evt_type\":\"RemoteDesk\",\"evt_data\":\"a\xff\"}"));
  ASSERT_TRUE(peer.send_to(port, R"({"evt_type":"RemoteDesk","evt_data":null})"));
  e = next(rx);
  EXPECT_EQ(e.evt_data.get<std::string>(), "a\xEF\xBF\xBD");
  e = next(rx);
  EXPECT_TRUE(e.evt_data.is_null());
}

TEST_F(UdpEndpoint, SourceAddressIsStampedOverWhateverTheSenderWrote) {
  auto server = start();
  auto rx = server->subscribe();
  std::vector<std::string> hooked;
  std::mutex hm;
  server->set_receive_hook([&](const types::GlobalUdpEvent& e) {
    std::lock_guard lk(hm);
    hooked.push_back(e.source_addr);
  });
  RawUdp peer;
  for (const char* claimed : {R"("source_addr":"192.168.77.5")", R"("source_addr":"")", R"("other":1)"}) {
    ASSERT_TRUE(
        peer.send_to(port_of(*server), std::string(R"({"evt_type":"RemoteDesk","evt_data":{},)") + claimed + "}"));
    EXPECT_EQ(next(rx).source_addr, "127.0.0.1") << claimed;
  }
  std::lock_guard lk(hm);
  EXPECT_EQ(hooked, (std::vector<std::string>{"127.0.0.1", "127.0.0.1", "127.0.0.1"}));
}

TEST_F(UdpEndpoint, LargestDatagramIsReceivedWhole) {
  auto server = start();
  auto rx = server->subscribe();
  const std::string head = R"({"evt_type":"RemoteDesk","evt_data":")";
  const std::string tail = R"("})";
  const std::string text = head + std::string(service::tcp::kMaxDatagram - head.size() - tail.size(), 'y') + tail;
  ASSERT_EQ(text.size(), 65507u);
  RawUdp peer;
  ASSERT_TRUE(peer.send_to(port_of(*server), text));
  auto e = next(rx);
  EXPECT_EQ(e.evt_data.get<std::string>().size(), 65507u - head.size() - tail.size());
}

TEST_F(UdpEndpoint, BindConflictIsReportedAndNothingListens) {
  RawUdp holder;
  UdpServer server("127.0.0.1:" + std::to_string(holder.port()), lib::Runtime::global().executor(), {});
  auto err = server.run();
  ASSERT_FALSE(err.ok());
  EXPECT_NE(err.error().find("in use"), std::string::npos) << err.error();
  EXPECT_FALSE(server.listening());
  EXPECT_TRUE(server.bind_failed());

  UdpServer nowhere("no-port-here", lib::Runtime::global().executor(), {});
  EXPECT_FALSE(nowhere.run().ok());
}

// The inline reader is told the channel position each datagram would be published at: the session
// reads a datagram inline only when its loop stands exactly there, so a position behind the
// datagrams queued before it in the same recvmmsg batch would let it overtake them. The reader
// takes "hold" (keeping the receive thread while four more arrive, so they come in one batch) and
// "third", and refuses the rest; each refused datagram must reach a subscriber at the position the
// reader was told, and the reader must have been told the next position for the next one.
TEST_F(UdpEndpoint, InlineReaderIsToldThePositionEachDatagramIsPublishedAt) {
  const std::vector<std::string> names = {"first", "second", "third", "fourth"};
  const auto envelope = [](const std::string& name) {
    return R"({"evt_type":"RemoteDesk","evt_data":")" + name + R"("})";
  };
  // Shared with the receive thread, which may outlive an attempt's locals.
  struct Reading : endpoints_test::ReceiveHold {
    bool one_batch = true;
    std::map<std::string, std::uint64_t> told;
    lib::BroadcastReceiver<types::SharedUdpEvent> probe;  // read on the receive thread only
  };
  bool one_batch_seen = false;
  for (int attempt = 0; attempt < 20 && !one_batch_seen; ++attempt) {
    SCOPED_TRACE("attempt " + std::to_string(attempt));
    auto server = start();
    server->set_peer_source([] { return std::string("127.0.0.1"); });  // positions are the peer channel's
    auto rx = server->subscribe_peer();
    auto st = std::make_shared<Reading>();
    st->probe = server->subscribe_peer();
    server->set_inline_reader([st, names](std::string_view datagram, const std::string&, std::uint64_t position) {
      std::unique_lock lk(st->m);
      if (st->hold_here(lk, datagram)) return true;
      for (const auto& n : names) {
        if (datagram.find('"' + n + '"') != std::string_view::npos) st->told[n] = position;
      }
      // Anything published already: the four did not all come in one batch.
      if (st->probe.try_recv().status != lib::RecvStatus::Empty) st->one_batch = false;
      return datagram.find("\"third\"") != std::string_view::npos;
    });
    RawUdp peer;
    const auto port = port_of(*server);
    ASSERT_TRUE(st->hold(peer, port));
    for (const auto& n : names) ASSERT_TRUE(peer.send_to(port, envelope(n)));
    st->release();
    for (const char* expected : {"first", "second", "fourth"}) {
      const std::uint64_t at = rx.position();
      const auto e = next(rx);
      ASSERT_EQ(e.evt_data, sjson::Json(expected));
      std::lock_guard lk(st->m);
      EXPECT_EQ(st->told[expected], at) << expected << " was read inline as if at another position";
    }
    std::lock_guard lk(st->m);
    EXPECT_EQ(st->told["first"], 0u) << "the held datagram was taken: nothing was published before";
    EXPECT_EQ(st->told["third"], st->told["second"] + 1) << "the datagram after one queued for the loop";
    one_batch_seen = st->one_batch;
  }
  EXPECT_TRUE(one_batch_seen) << "the four datagrams never came in one batch";
}

// What the session reads: the peer's address's envelopes on the peer's channel, of every other
// sender's only what the filter lets through, in the strangers' intake (a filter that throws lets
// nothing through; a text filter that says no drops a datagram unread); the channel of all has
// every one read.
TEST_F(UdpEndpoint, ThePeersChannelAndTheStrangersIntakeSplitByAddressAndFilter) {
  auto server = start();
  server->set_peer_source([] { return std::string("127.0.0.1"); });
  server->set_stranger_filter([](const types::GlobalUdpEvent& e) {
    if (e.evt_data == sjson::Json("throw")) throw std::runtime_error("unreadable");
    return e.evt_data == sjson::Json("let");
  });
  server->set_stranger_text_filter([](std::string_view datagram) {
    if (datagram.find("\"throw text\"") != std::string_view::npos) throw std::runtime_error("unreadable");
    return datagram.find("unread") == std::string_view::npos;
  });
  auto all = server->subscribe();
  auto peer_rx = server->subscribe_peer();
  auto intake = server->strangers_intake();
  const auto next_taken = [&] {
    std::optional<types::SharedUdpEvent> e;
    endpoints_test::eventually([&] { return (e = intake->try_take()).has_value(); });
    return e ? (*e)->evt_data : sjson::Json();
  };
  const auto envelope = [](const std::string& name) {
    return R"({"evt_type":"RemoteDesk","evt_data":")" + name + R"("})";
  };
  RawUdp peer, stranger("127.0.0.2");
  const auto port = port_of(*server);
  for (const char* name : {"drop", "unread", "throw", "throw text", "let"})
    ASSERT_TRUE(stranger.send_to(port, envelope(name)));
  ASSERT_TRUE(peer.send_to(port, envelope("peer unread")));
  EXPECT_EQ(next(peer_rx).evt_data, sjson::Json("peer unread"));
  EXPECT_EQ(next_taken(), sjson::Json("let"));
  std::multiset<std::string> every;
  for (int i = 0; i < 5; ++i) every.insert(next(all).evt_data.dump());
  EXPECT_EQ(every,
            (std::multiset<std::string>{R"("drop")", R"("let")", R"("peer unread")", R"("throw")", R"("throw text")"}));
  EXPECT_EQ(peer_rx.try_recv().status, lib::RecvStatus::Empty);
  EXPECT_FALSE(intake->try_take());

  // Without filters every stranger's envelope goes to the intake.
  server->set_stranger_filter(nullptr);
  server->set_stranger_text_filter(nullptr);
  ASSERT_TRUE(stranger.send_to(port, envelope("unread, unfiltered")));
  EXPECT_EQ(next_taken(), sjson::Json("unread, unfiltered"));
  EXPECT_EQ(peer_rx.try_recv().status, lib::RecvStatus::Empty);

  // They end with the endpoint.
  server.reset();
  EXPECT_TRUE(peer_rx.recv_for(std::chrono::seconds(30)).closed());
  EXPECT_TRUE(intake->finished());
}

// --- send path ---------------------------------------------------------------------------------

// Envelopes published while nobody subscribes are kept by nobody and move no position: the inline
// reader is told, for the next datagram, the position a subscriber that came since receives it at.
TEST_F(UdpEndpoint, EnvelopesNobodyKeptMoveNoPosition) {
  auto server = start();
  server->set_peer_source([] { return std::string("127.0.0.1"); });  // positions are the peer channel's
  struct Told {
    std::mutex m;
    std::map<std::string, std::uint64_t> at;
  };
  auto told = std::make_shared<Told>();  // shared with the receive thread
  server->set_inline_reader([told](std::string_view datagram, const std::string&, std::uint64_t position) {
    std::lock_guard lk(told->m);
    told->at[std::string(datagram)] = position;
    return false;
  });
  RawUdp peer;
  const auto port = port_of(*server);
  const auto envelope = [](const std::string& name) {
    return R"({"evt_type":"RemoteDesk","evt_data":")" + name + R"("})";
  };
  for (const char* unkept : {"a", "b", "c"}) ASSERT_TRUE(peer.send_to(port, envelope(unkept)));
  ASSERT_TRUE(endpoints_test::eventually([&] { return server->published_count() == 3; }));
  auto rx = server->subscribe_peer();
  const std::uint64_t at = rx.position();
  ASSERT_TRUE(peer.send_to(port, envelope("kept")));
  ASSERT_EQ(next(rx).evt_data, sjson::Json("kept"));
  std::lock_guard lk(told->m);
  EXPECT_EQ(told->at[envelope("kept")], at);
}

template <class F>
auto run_co(F f) {
  return asio::co_spawn(lib::Runtime::global().executor(), f(), asio::use_future).get();
}

TEST_F(UdpEndpoint, SendWrapsTheMessageAndUsesOneEphemeralSocket) {
  // Sending works without the endpoint ever listening.
  UdpServer server("127.0.0.1:0", lib::Runtime::global().executor(), {});
  RawUdp receiver;
  const std::string dest = "127.0.0.1:" + std::to_string(receiver.port());

  // Two tasks racing for the first send create one socket between them.
  sjson::OJson msg = sjson::OJson::object();
  msg["evt_type"] = "Heartbeat";
  msg["evt_data"] = nullptr;
  auto a = asio::co_spawn(lib::Runtime::global().executor(), server.send_to(dest, msg), asio::use_future);
  auto b = asio::co_spawn(lib::Runtime::global().executor(), server.send_to(dest, msg), asio::use_future);
  EXPECT_TRUE(a.get().ok());
  EXPECT_TRUE(b.get().ok());
  auto d1 = receiver.recv();
  auto d2 = receiver.recv();
  ASSERT_TRUE(d1 && d2);
  EXPECT_EQ(d1->first,
            R"({"evt_type":"RemoteDesk","evt_data":{"evt_type":"Heartbeat","evt_data":null},"source_addr":""})");
  EXPECT_EQ(d1->second, d2->second);
  ASSERT_TRUE(server.send_port());
  EXPECT_EQ(*server.send_port(), d1->second);
  EXPECT_NE(d1->second, 40001);

  // The non-waiting form shares the same socket.
  EXPECT_TRUE(server.send_str_to_now(dest, "x").ok());
  EXPECT_EQ(receiver.recv()->second, d1->second);
}

TEST_F(UdpEndpoint, BadDestinationsFailWithoutSendingAndLeaveTheEndpointUsable) {
  UdpServer server("127.0.0.1:0", lib::Runtime::global().executor(), {});
  RawUdp receiver;
  for (const char* dest : {"", "localhost:40001", "127.0.0.1", "peer.example:40001"}) {
    auto r = run_co([&] { return server.send_str_to(dest, "x"); });
    EXPECT_EQ(r.error(), "no addresses to send data to") << dest;
    EXPECT_EQ(server.send_str_to_now(dest, "x").error(), "no addresses to send data to") << dest;
  }
  // Too long for one datagram: the system's error, and the next send still works.
  auto r = run_co(
      [&] { return server.send_str_to("127.0.0.1:" + std::to_string(receiver.port()), std::string(70000, 'z')); });
  EXPECT_FALSE(r.ok());
  r = run_co([&] { return server.send_str_to("127.0.0.1:" + std::to_string(receiver.port()), "fine"); });
  EXPECT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(receiver.recv()->first, "fine");
}

TEST_F(UdpEndpoint, EndToEndBetweenTwoEndpoints) {
  auto server = start();
  auto rx = server->subscribe();
  UdpServer other("127.0.0.1:0", lib::Runtime::global().executor(), {});
  sjson::OJson msg = sjson::OJson::object();
  msg["evt_type"] = "RequestPair";
  msg["evt_data"] = sjson::OJson{{"addr", ""}};
  auto r = run_co([&] { return other.send_to("127.0.0.1:" + std::to_string(port_of(*server)), msg); });
  ASSERT_TRUE(r.ok()) << r.error();
  auto e = next(rx);
  EXPECT_EQ(e.source_addr, "127.0.0.1");
  EXPECT_EQ(e.evt_data["evt_type"], "RequestPair");
}

// --- port probe --------------------------------------------------------------------------------

TEST(PortProbe, FlagsFollowWhatCanBeBoundAndTheEndpointsState) {
  RawUdp holder;  // bound to 127.0.0.1: a bind of 0.0.0.0 on the same port fails
  const std::string taken = std::to_string(holder.port());
  std::string free_port;
  {
    RawUdp t;
    free_port = std::to_string(t.port());
  }
  using service::tcp::PortProbeInput;
  auto s = service::tcp::probe_ports(PortProbeInput{taken, true, false});
  EXPECT_FALSE(s.discover_port);
  EXPECT_TRUE(s.global_udp_channel);
  EXPECT_TRUE(s.global_ws_channel);

  // The UDP endpoint cannot listen; the WebSocket endpoint failed to bind.
  s = service::tcp::probe_ports(PortProbeInput{free_port, false, true});
  EXPECT_TRUE(s.discover_port);
  EXPECT_FALSE(s.global_udp_channel);
  EXPECT_FALSE(s.global_ws_channel);

  EXPECT_EQ(sjson::to_string(service::tcp::PortStatus{true, false, true}),
            R"({"discover_port":true,"global_udp_channel":false,"global_ws_channel":true})");
}

TEST(PortProbe, UdpEndpointIsUsableWhenItListensOrItsPortIsFree) {
  endpoints_test::temp_data_dir();
  RawUdp holder;
  UdpServer held("127.0.0.1:" + std::to_string(holder.port()), lib::Runtime::global().executor(), {});
  EXPECT_FALSE(held.listening_or_bindable());

  std::string free_port;
  {
    RawUdp t;
    free_port = std::to_string(t.port());
  }
  UdpServer server("127.0.0.1:" + free_port, lib::Runtime::global().executor(), {});
  EXPECT_TRUE(server.listening_or_bindable());
  ASSERT_TRUE(server.run().ok()) << "the test bind left the port taken";
  EXPECT_TRUE(server.listening_or_bindable());  // its own socket holds the port: still usable
  server.stop();
}

// The interface polls the probe at any time; its test bind must never make the endpoint's own bind
// fail when both happen at the same moment.
TEST(PortProbe, ProbeRacingTheEndpointStartNeverMakesItFail) {
  endpoints_test::temp_data_dir();
  for (int round = 0; round < 100; ++round) {
    std::string port;
    {
      RawUdp t;
      port = std::to_string(t.port());
    }
    UdpServer server("127.0.0.1:" + port, lib::Runtime::global().executor(), {});
    std::atomic<bool> done{false};
    std::thread prober([&] {
      while (!done.load()) (void)server.listening_or_bindable();
    });
    std::this_thread::yield();
    const auto err = server.run();
    done = true;
    prober.join();
    ASSERT_TRUE(err.ok()) << "round " << round << ": " << err.error();
    server.stop();
  }
}

TEST(UdpStart, TwoRunsAtOnceBothSucceedWithOneSocket) {
  endpoints_test::temp_data_dir();
  for (int round = 0; round < 50; ++round) {
    std::string port;
    {
      RawUdp t;
      port = std::to_string(t.port());
    }
    UdpServer server("127.0.0.1:" + port, lib::Runtime::global().executor(), {});
    lib::Status other;
    std::thread second([&] { other = server.run(); });
    const auto first = server.run();
    second.join();
    ASSERT_TRUE(first.ok()) << first.error();
    ASSERT_TRUE(other.ok()) << other.error();
    EXPECT_FALSE(server.bind_failed());
    server.stop();
  }
}

TEST(PortProbe, CommandAnswersThreeFlagsInOrder) {
  endpoints_test::temp_data_dir();
  service::tcp::register_endpoint_commands();
  std::promise<commands::CommandResult> p;
  ASSERT_TRUE(commands::command_dispatcher("validate_port_status", sjson::OJson::object(),
                                           [&](commands::CommandResult r) { p.set_value(std::move(r)); }));
  auto r = p.get_future().get();
  ASSERT_TRUE(r.ok) << r.body;
  auto raw = sjson::parse_raw(r.body);
  ASSERT_TRUE(raw.is_object());
  std::vector<std::string> keys;
  for (auto& [k, v] : raw.items()) {
    keys.push_back(k);
    EXPECT_TRUE(v.is_boolean()) << k;
  }
  EXPECT_EQ(keys, (std::vector<std::string>{"discover_port", "global_udp_channel", "global_ws_channel"}));
}

}  // namespace
