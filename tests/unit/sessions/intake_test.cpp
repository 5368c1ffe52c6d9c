// What reaches the session loop from the UDP endpoint: the peer's envelopes in a channel of their
// own, and of other senders' only the pairing handshake, so however much strangers send, a loop that
// falls behind never skips a message of the peer's. The real endpoint on loopback, the real loop.
#include <boost/asio/use_awaitable.hpp>

#include <atomic>

#include "fixture.h"
#include "lib/runtime.h"
#include "service/remote_desk/session/inline_reader.h"
#include "service/tcp/udp_server.h"
#include "types/udp_fast_path.h"
#include "unit/endpoints/support.h"
#include "utils/log.h"
#include "utils/sjson_limits.h"

namespace sessions_test {
namespace {

using namespace service::remote_desk;
using endpoints_test::RawUdp;

using Intake = SessionTest;

constexpr const char* kPeer = "127.0.0.1";

std::string envelope(const std::string& message) { return R"({"evt_type":"RemoteDesk","evt_data":)" + message + "}"; }

// A message of `kind` whose data is chains of one-member objects, as many as the value bound admits
// (each chain within the nesting bound): light on the wire, the heaviest a channel keeps (about
// 650 KB each once parsed).
std::string heavy(const std::string& kind) {
  constexpr int kChainLength = 120;
  const int chains = static_cast<int>((sjson::kMaxOutsideValues - 5) / kChainLength);
  std::string chain;
  for (int i = 1; i < kChainLength; ++i) chain += R"({"":)";
  chain += "{}" + std::string(kChainLength - 1, '}');
  std::string data = "[" + chain;
  for (int c = 1; c < chains; ++c) data += "," + chain;
  return envelope(msg(kind, data + "]"));
}

// A pairing request as this program writes it for a computer of `displays` displays, every
// optional field present, in its envelope.
std::string pair_request_of(std::uint64_t displays) {
  RdpRequestPairInfo pair;
  for (std::uint64_t i = 0; i < displays; ++i) pair.monitors.push_back(Monitor{3840, 2160, i == 0, i});
  pair.screen_resolution = ScreenResolution{3840, 2160};
  pair.os_info = "Debian GNU/Linux 12 (bookworm)";
  pair.name = "workstation";
  pair.device_id = "6f1c2a9e-4b7d-4e21-9a8f-0c3d5e7f9b12";
  pair.session_id = "48213-1734371234123456789";
  pair.trust_uuid = "d1e2f3a4-b5c6-4d7e-8f90-a1b2c3d4e5f6";
  pair.dir = RdpDir::Right;
  return session_datagram_text(sjson::encode(RdpNotifyOf<RdpRequestPairInfo>{RdpNotifyType::RequestPair, pair}));
}

// A message of `kind` whose data is empty objects, as many as a stranger's datagram may hold: the
// heaviest the strangers' filter lets through.
std::string heaviest_admitted(const std::string& kind) {
  return endpoints_test::message_of_empty_objects(kind, stranger_datagram_value_bound());
}

// The session's own endpoint, wired as the program wires it, with its loop running; the loop holds
// on the peer's FileName until release() (as a loop held by a pause or a slow handler).
class Wired {
 public:
  Wired() : server_("127.0.0.1:0", lib::Runtime::global().executor(), {}) {
    server_.set_receive_hook(note_peer_datagram);
    server_.set_stranger_filter(stranger_may_act);
    server_.set_stranger_text_filter(admit_stranger_text);
    server_.set_peer_source([] { return RDP_CONF().read([](const RdpConf& c) { return c.peer.addr; }); });
    SessionMessageHandlers h;
    h.file = [this](const RdpNotify& m, const std::string&) -> boost::asio::awaitable<void> {
      if (m.evt_type != RdpNotifyType::FileName) co_return;
      auto gate = gate_.subscribe();
      held_ = true;
      co_await gate.async_recv();
    };
    add_session_message_handlers(std::move(h));
    lib::Runtime::global().spawn(watch_udp_evt(server_.subscribe_peer(), server_.strangers_intake()),
                                 "test session loop");
  }
  ~Wired() {
    release();
    server_.stop();
  }
  bool run() { return server_.run().ok(); }
  unsigned short port() const { return server_.local_endpoint()->port(); }
  bool held() const { return held_.load(); }
  void release() {
    held_ = false;
    gate_.send(1);
  }
  std::size_t read_count() const { return server_.published_count(); }
  bool drained() { return server_.read_waiting(std::chrono::seconds(30)); }

 private:
  service::tcp::UdpServer server_;
  lib::BroadcastSender<int> gate_{4};
  std::atomic<bool> held_{false};
};

std::vector<std::string> trust_reports(const std::vector<sjson::Json>& reports) {
  std::vector<std::string> out;
  for (const auto& r : reports)
    if (r["evt_type"] == "TrustUpdate") out.push_back(r["evt_data"]["trust_uuid"].get<std::string>());
  return out;
}

// While the loop is held, strangers send heavy messages only the peer may act on, far more than the
// loop's channel keeps (64 of about 650 KB each, against 32 MiB), between two of the peer's
// TrustUpdates and after a newcomer's pairing request: once the loop goes on, both of the peer's are
// reported and the newcomer's request is read (the session is busy: it is refused).
TEST_F(Intake, StrangersHeavyMessagesNeverMakeTheLoopSkipThePeersNorARequest) {
  set_peer(kPeer);
  Wired wired;
  ASSERT_TRUE(wired.run());
  RawUdp peer(kPeer), newcomer("127.0.0.9");
  ASSERT_TRUE(peer.send_to(wired.port(), envelope(msg("FileName", R"(["f-1","a.txt",10])"))));
  ASSERT_TRUE(eventually([&] { return wired.held(); }));
  ASSERT_TRUE(peer.send_to(wired.port(), envelope(msg("TrustUpdate", R"({"addr":"","trust_uuid":"t-1"})"))));
  ASSERT_TRUE(newcomer.send_to(wired.port(), envelope(kPairRequest)));

  const std::vector<std::string> floods = {heavy("Heartbeat"), heavy("TrustUpdate"), heavy("RequestToC")};
  std::vector<std::unique_ptr<RawUdp>> strangers;
  for (int i = 2; i <= 5; ++i) strangers.push_back(std::make_unique<RawUdp>(("127.0.0." + std::to_string(i)).c_str()));
  ASSERT_TRUE(eventually([&] { return wired.read_count() >= 3; }));
  const std::size_t read_before = wired.read_count();
  for (std::size_t i = 0; i < 64; ++i)
    ASSERT_TRUE(strangers[i % strangers.size()]->send_to(wired.port(), floods[i % floods.size()]));
  ASSERT_TRUE(peer.send_to(wired.port(), envelope(msg("TrustUpdate", R"({"addr":"","trust_uuid":"t-2"})"))));
  ASSERT_TRUE(eventually([&] { return wired.read_count() >= read_before + 1; }));

  wired.release();
  EXPECT_TRUE(eventually([&] { return trust_reports(rdp_reports()).size() >= 2; }));
  EXPECT_EQ(trust_reports(rdp_reports()), (std::vector<std::string>{"t-1", "t-2"}));
  EXPECT_TRUE(eventually([&] {
    for (const auto& s : sent())
      if (s.dest == "127.0.0.9:40001" && s.message()["evt_type"] == "RequestReject") return true;
    return false;
  })) << ::testing::PrintToString(described(sent()));
}

// While the loop is held on the peer's message, a stranger sends many of one kind the loop takes from
// anyone, as heavy as a stranger's datagram may be or light, far more than the loop's intake holds,
// before and after an honest computer's pairing request. Once the loop goes on, the request is read
// and answered (the session is busy: refused): nothing the share admitted is skipped.
TEST_F(Intake, AHeldLoopReadsAnHonestRequestBehindAStrangersHandshakeFlood) {
  struct Case {
    const char* kind;
    bool heavy;
    int count;
  };
  set_peer(kPeer);
  Wired wired;
  ASSERT_TRUE(wired.run());
  RawUdp peer(kPeer), stranger("127.0.0.5"), honest("127.0.0.9");
  for (const Case& c :
       {Case{"PairCancel", true, 24}, Case{"RequestReject", true, 24}, Case{"Disconnect", true, 24},
        Case{"RequestPair", true, 24}, Case{"PairCancel", false, 300}, Case{"RequestReject", false, 300},
        Case{"Disconnect", false, 300}, Case{"RequestPair", false, 300}}) {
    SCOPED_TRACE(std::string(c.kind) + (c.heavy ? " heavy" : " light"));
    const std::size_t sent_before = sent().size();
    ASSERT_TRUE(peer.send_to(wired.port(), envelope(msg("FileName", R"(["f-1","a.txt",10])"))));
    ASSERT_TRUE(eventually([&] { return wired.held(); }));
    const std::string one = c.heavy ? heaviest_admitted(c.kind)
                                    : envelope(std::string(c.kind) == "RequestPair" ? kPairRequest : msg(c.kind));
    for (int i = 0; i < 2 * c.count; ++i) {
      if (i == c.count) ASSERT_TRUE(honest.send_to(wired.port(), envelope(kPairRequest)));
      ASSERT_TRUE(stranger.send_to(wired.port(), one));
    }
    ASSERT_TRUE(wired.drained());  // everything sent waits in the share or the intake
    wired.release();
    EXPECT_TRUE(eventually([&] {
      const auto all = sent();
      for (std::size_t i = sent_before; i < all.size(); ++i)
        if (all[i].dest == "127.0.0.9:40001" && all[i].message()["evt_type"] == "RequestReject") return true;
      return false;
    })) << ::testing::PrintToString(described(sent()));
  }
}

// A stranger's message only the peer may act on never reaches the loop; the handshake does.
TEST_F(Intake, OfAStrangersMessagesOnlyThePairingHandshakeReachesTheLoop) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"RequestPair", true},         {"RequestConfirm", true}, {"RequestReject", true}, {"PairCancel", true},
      {"Disconnect", true},          {"Heartbeat", false},     {"TrustUpdate", false},  {"RequestToC", false},
      {"LockScreen", false},         {"FileName", false},      {"FileResult", false},   {"ScreenPosition", false},
      {"FileTransferSwitch", false}, {"Discover", false},      {"NoSuchKind", false}};
  for (const auto& [kind, acts] : cases) {
    types::GlobalUdpEvent ev;
    ev.evt_data = sjson::parse_untyped(msg(kind));
    ev.source_addr = "10.0.0.7";
    EXPECT_EQ(stranger_may_act(ev), acts) << kind;
  }
  types::GlobalUdpEvent not_a_message;
  not_a_message.evt_data = sjson::parse_untyped("[1]");
  EXPECT_FALSE(stranger_may_act(not_a_message));
}

// The endpoint drops a stranger's datagram unread unless it is an envelope whose message's kind is
// one the loop takes from a stranger, within the values of the largest pairing request this program
// writes: read as the strict module reads it (the last of a repeated member, escapes, white space,
// nesting); whatever else the text holds decides nothing. Whatever the filter drops, the loop would
// have dropped too, except a handshake message heavier than the bound (a request of more displays
// than any computer this program pairs with, said in the log).
TEST_F(Intake, TheStrangerTextFilterDropsOnlyWhatTheLoopWouldDrop) {
  const auto deep = [](int levels) {
    return envelope(msg("PairCancel", std::string(levels - 2, '[') + std::string(levels - 2, ']')));
  };
  struct Case {
    std::string text;
    bool may_act;
    bool loop_acts = may_act;  // what the loop would do with it
    bool logged = false;       // a handshake message over the bound: said in the log
  };
  const std::vector<Case> cases = {
      {envelope(kPairRequest), true},
      {pair_request_of(0), true},
      {pair_request_of(kMaxHandshakeDisplays), true},
      {pair_request_of(kMaxHandshakeDisplays + 1), false, true, true},
      {envelope(msg("RequestConfirm")), true},
      {envelope(msg("RequestReject", R"({"reason":"busy"})")), true},
      {envelope(msg("PairCancel")), true},
      {envelope(msg("Disconnect")), true},
      {heaviest_admitted("PairCancel"), true},
      {heaviest_admitted("PairCancel").insert(1, R"("x":{},)"), false, true, true},  // values more
      // As many values as the bound, naming a kind without being one: no handshake, and not over it.
      {std::string(heaviest_admitted("PairCancel"))
           .replace(heaviest_admitted("PairCancel").find("\"evt_type\":\"Pair"), 10, "\"evt_typo\""),
       false},
      {heaviest_admitted("PairCancel").replace(heaviest_admitted("PairCancel").find("{}"), 2, "[]"), false, true, true},
      {" \t\r\n{ \"evt_type\" : \"RemoteDesk\" , \"evt_data\" :\n{ \"evt_type\" :\t\"PairCancel\" } }\n", true},
      {envelope(R"({"evt_type":"Pair\u0043ancel","evt_data":""})"), true},  // the kind escaped
      {envelope(R"({"evt_type":"PairCance\u006c"})"), true},                // to its last letter
      {envelope(R"({"evt_type":"PairCance\u006"})"), false},
      {envelope("{}"), false},
      {"{}", false},
      {envelope(R"({"evt_\u0074ype":"PairCancel","evt_data":""})"), true},  // the member's name escaped
      {R"({"evt_type":"RemoteDesk","evt_\u0064ata":{"evt_type":"PairCancel"}})", true},
      {envelope(R"({"evt_type":"Pair\"Cancel"})"), false},
      {envelope(R"({"evt_data":"\\","evt_type":"PairCancel","x":"\\\"\\"})"), true},  // escaped solidi, quotes
      {envelope(R"({"evt_type":"Pair"})"), false},
      {envelope(R"({"evt_type":"Heartbeat","evt_type":"PairCancel"})"), true},  // the last one counts
      {envelope(R"({"evt_type":"PairCancel","evt_type":"Heartbeat"})"), false},
      {envelope(R"({"evt_type":"PairCancel","evt_type":1})"), false},
      {envelope(R"({"evt_type":{"PairCancel":null}})"), false},  // a kind is a text
      {envelope(R"({"evt_type":"PairCancel ","evt_data":""})"), false},
      {envelope(R"({"evt_type":"pairCancel","evt_data":""})"), false},
      {envelope(R"({"evt_type":"Heartbeat","evt_data":"PairCancel"})"), false},  // named, not its kind
      {envelope(msg("Heartbeat", R"({"evt_type":"PairCancel"})")), false},
      {envelope(msg("Heartbeat", R"(["RequestPair"])")), false},
      {envelope(msg("TrustUpdate", R"({"addr":"","trust_uuid":"t"})")), false},
      {R"({"evt_type":"RemoteDesk","source_addr":"","evt_data":{"evt_data":[{"a":"}"}],"evt_type":"Disconnect"}})",
       true},
      {R"({"x":{"evt_data":{"evt_type":"PairCancel"}},"evt_type":"RemoteDesk","evt_data":""})", false},
      {envelope("[{},{},{}]"), false},
      {envelope(R"(["PairCancel",""])"), false},
      // The array form of an envelope: the endpoint reads none, from anyone.
      {R"(["RemoteDesk",{"evt_type":"PairCancel"},""])", false, true},
      {deep(sjson::kMaxDepth), true},
      {deep(sjson::kMaxDepth + 1), false},
      {"", false},
      {"{", false},
      {R"({"evt_type":"RemoteDesk","evt_data":{"evt_type":"PairCancel")", false},
      {R"({"evt_type":"RemoteDesk","evt_data":{"evt_type":"PairCancel"})", false},
  };
  // A paused clock an hour on at each case: every line the endpoint's filter logs gets through.
  std::chrono::steady_clock::time_point now{};
  utils::set_log_throttle_clock_for_tests([&now] { return now; });
  const auto lines = [] {
    const std::string log = endpoints_test::read_log();
    std::size_t n = 0;
    for (auto at = log.find("displays) from a computer that is not the peer"); at != std::string::npos;
         at = log.find("displays) from a computer that is not the peer", at + 1))
      ++n;
    return n;
  };
  for (const Case& c : cases) {
    EXPECT_EQ(stranger_text_may_act(c.text), c.may_act) << c.text;
    bool loop_acts = false;
    try {
      loop_acts = stranger_may_act(types::read_udp_datagram(c.text));
    } catch (const sjson::Error&) {
    }
    if (!c.may_act) EXPECT_EQ(loop_acts, c.loop_acts) << c.text;
    now += std::chrono::hours(1);
    const std::size_t before = lines();
    EXPECT_EQ(admit_stranger_text(c.text), c.may_act) << c.text;
    EXPECT_EQ(lines(), before + (c.logged ? 1 : 0)) << c.text;
  }
  utils::set_log_throttle_clock_for_tests(nullptr);
}

// Without a strangers' intake the loop reads the peer's channel alone, until it closes.
TEST_F(Intake, WithoutAStrangersIntakeTheLoopReadsThePeersAlone) {
  set_peer("10.0.0.2");
  lib::BroadcastSender<types::SharedUdpEvent> peer_tx(16);
  const auto ended = std::make_shared<std::atomic<bool>>(false);
  lib::Runtime::global().spawn(
      [](auto peer, std::shared_ptr<std::atomic<bool>> ended) -> boost::asio::awaitable<void> {
        co_await watch_udp_evt(std::move(peer));
        *ended = true;
      }(peer_tx.subscribe(), ended),
      "test session loop");
  types::GlobalUdpEvent ev;
  ev.evt_data = sjson::parse_untyped(msg("TrustUpdate", R"({"addr":"","trust_uuid":"t-5"})"));
  ev.source_addr = "10.0.0.2";
  ev.arrival_seq = 1;
  peer_tx.send(std::make_shared<const types::GlobalUdpEvent>(std::move(ev)));
  EXPECT_TRUE(eventually([&] { return trust_reports(rdp_reports()) == std::vector<std::string>{"t-5"}; }));
  EXPECT_FALSE(*ended);
  peer_tx.close();
  EXPECT_TRUE(eventually([&] { return ended->load(); }));
}

// The loop alone, on the two channels: an envelope is taken from either as soon as it is there, the
// one that arrived first of the two first, and the loop lives as long as the peer's channel (the
// strangers' may close before it).
TEST_F(Intake, TheLoopTakesBothChannelsInArrivalOrderUntilThePeersCloses) {
  lib::BroadcastSender<types::SharedUdpEvent> peer_tx(16);
  auto strangers_tx = std::make_shared<lib::Handoff<types::SharedUdpEvent>>(16, 1 << 20);
  const auto event = [](std::uint64_t seq, const char* source, const std::string& message) {
    types::GlobalUdpEvent ev;
    ev.evt_data = sjson::parse_untyped(message);
    ev.source_addr = source;
    ev.arrival_seq = seq;
    return std::make_shared<const types::GlobalUdpEvent>(std::move(ev));
  };
  const auto on = [&](const auto& tx, std::uint64_t seq, const char* source, const std::string& message) {
    if constexpr (std::is_same_v<std::decay_t<decltype(tx)>, lib::BroadcastSender<types::SharedUdpEvent>>) {
      tx.send(event(seq, source, message));
    } else {
      auto e = event(seq, source, message);
      ASSERT_TRUE(tx->push_within(e, 1, std::chrono::seconds(30)));
    }
  };
  const auto refused = [&](const std::string& dest) {
    for (const auto& s : sent())
      if (s.dest == dest && s.message()["evt_type"] == "RequestReject") return true;
    return false;
  };
  set_peer("10.0.0.2");
  auto peer_rx = peer_tx.subscribe();
  // A newcomer's request, then the peer's Disconnect: the request finds the session busy.
  on(strangers_tx, 1, "10.0.0.9", kPairRequest);
  on(peer_tx, 2, "10.0.0.2", msg("Disconnect"));
  const auto ended = std::make_shared<std::atomic<bool>>(false);
  lib::Runtime::global().spawn(
      [](auto peer, auto strangers, std::shared_ptr<std::atomic<bool>> ended) -> boost::asio::awaitable<void> {
        co_await watch_udp_evt(std::move(peer), std::move(strangers));
        *ended = true;
      }(std::move(peer_rx), strangers_tx, ended),
      "test session loop");
  EXPECT_TRUE(eventually([&] { return refused("10.0.0.9:40001"); })) << ::testing::PrintToString(described(sent()));
  EXPECT_TRUE(eventually([] { return RDP_CONF().snapshot().peer.addr.empty(); }));

  // A stranger's alone wakes the loop; while the loop handles it, none of the peer's datagrams is
  // read where it arrives, at whatever position.
  set_peer("10.0.0.2");
  SessionMessageHandlers takes_all;
  takes_all.file_inline = [](std::string_view, const std::string&, const SessionSendNow&) { return true; };
  add_session_message_handlers(std::move(takes_all));
  const auto read_inline = std::make_shared<std::atomic<bool>>(false);
  during_send([read_inline](const Sent&) {
    for (std::uint64_t at = 0; at < 8; ++at)
      *read_inline = *read_inline || read_datagram_inline("x", "10.0.0.2", at, {});
  });
  on(strangers_tx, 3, "10.0.0.8", kPairRequest);
  EXPECT_TRUE(eventually([&] { return refused("10.0.0.8:40001"); })) << ::testing::PrintToString(described(sent()));
  EXPECT_FALSE(*read_inline);
  during_send(nullptr);

  strangers_tx->close();
  on(peer_tx, 4, "10.0.0.2", msg("TrustUpdate", R"({"addr":"","trust_uuid":"t-4"})"));
  EXPECT_TRUE(eventually([&] { return trust_reports(rdp_reports()) == std::vector<std::string>{"t-4"}; }));
  EXPECT_FALSE(*ended);
  peer_tx.close();
  EXPECT_TRUE(eventually([&] { return ended->load(); }));
}

}  // namespace
}  // namespace sessions_test
