// The session event loop: pairing handshake, the current-peer guard, contact refresh, reports.

#include "fixture.h"
#include "service/remote_desk/session/lock_screen.h"

namespace sessions_test {
namespace {

using namespace service::remote_desk;

using EventLoop = SessionTest;

// Handlers of the input and file messages only.
SessionMessageHandlers input_and_file(SessionMessageHandler input, SessionMessageHandler file = nullptr) {
  // Every other handler in the set stays default-constructed, so only input and file messages
  // reach these callbacks; with `file` left null, this set gives file messages no handler.
  SessionMessageHandlers h;
  h.input = std::move(input);
  h.file = std::move(file);
  return h;
}

TEST_F(EventLoop, NewPairRequestShowsWindowOnceAndReportsWithSenderAddress) {
  deliver("10.0.0.7", kPairRequest);
  deliver("10.0.0.7", kPairRequest);  // the same request again only refreshes the attempt

  auto reports = rdp_reports();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0]["evt_type"], "RequestPair");
  EXPECT_EQ(reports[0]["evt_data"]["addr"], "10.0.0.7");
  EXPECT_EQ(reports[0]["evt_data"]["dir"], "Right");
  auto calls = window_calls();
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "show:pair-confirm"), 1);
  // False marks the attempt as incoming, the counterpart of the true that begin_pairing uses for
  // this computer's own requests.
  EXPECT_TRUE(is_pairing("10.0.0.7", false));
  // Nothing is answered yet: an incoming request waits for the user's choice in the confirm
  // window.
  EXPECT_TRUE(sent().empty());
}

TEST_F(EventLoop, AutomaticRequestIsReportedWithoutWindow) {
  std::string automatic = kPairRequest;
  // 17 is the length of the text `"automatic":false`, so exactly that field is swapped and the
  // rest of the request stays as kPairRequest has it.
  automatic.replace(automatic.find("\"automatic\":false"), 17, "\"automatic\":true");
  deliver("10.0.0.7", automatic);
  ASSERT_EQ(rdp_reports().size(), 1u);
  auto calls = window_calls();
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "show:pair-confirm"), 0);
}

TEST_F(EventLoop, RequestWhileBusyIsRefusedWithItsTrustTokenAndNotReported) {
  // With a peer already set, this computer counts as busy for any other requester.
  set_peer("10.0.0.2");
  deliver("10.0.0.7", kPairRequest);
  EXPECT_TRUE(rdp_reports().empty());
  auto s = sent();
  ASSERT_EQ(s.size(), 1u);
  // deliver gives only the host, yet the refusal is addressed with port 40001 appended.
  EXPECT_EQ(s[0].dest, "10.0.0.7:40001");
  auto m = s[0].message();
  EXPECT_EQ(m["evt_type"], "RequestReject");
  // The refusal leaves addr empty but carries back the trust_uuid "t-9" taken from the request.
  EXPECT_EQ(m["evt_data"]["addr"], "");
  EXPECT_EQ(m["evt_data"]["trust_uuid"], "t-9");
  EXPECT_EQ(m["evt_data"]["reason"], "busy");
  // The strangers' way: the answer never waits on, nor fills, the socket of the peer's messages.
  ASSERT_EQ(stranger_answers().size(), 1u);
  EXPECT_EQ(stranger_answers()[0].datagram, s[0].datagram);
}

// The peer's refusal reaches the page with `reason` "busy" only when the peer said exactly that; any
// other reason it gives goes no further, and costs nothing else of the refusal.
TEST_F(EventLoop, ARefusalIsReportedBusyOnlyWhenThePeerSaysExactlyThat) {
  const struct Case {
    const char* payload;
    bool busy;
    const char* trust_uuid;  // null: reported without one
  } cases[] = {
      {R"({"addr":"","trust_uuid":"t","reason":"busy"})", true, "t"},
      {R"({"addr":"","trust_uuid":"t"})", false, "t"},
      {R"({"addr":"","trust_uuid":"t","reason":"Busy"})", false, "t"},
      {R"({"addr":"","trust_uuid":"t","reason":"busy "})", false, "t"},
      {R"({"addr":"","trust_uuid":"t","reason":"user"})", false, "t"},
      {R"({"addr":"","trust_uuid":"t","reason":7})", false, "t"},
      {R"({"addr":"","trust_uuid":"t","reason":null})", false, "t"},
      {R"({"addr":"","trust_uuid":"t","reason":["busy"]})", false, "t"},
      {R"({"addr":7,"reason":"busy"})", true, nullptr},
      {R"("busy")", false, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.payload);
    // Each case starts a fresh outgoing attempt, because the previous case's refusal ended the
    // last one (checked at the end of the loop).
    ASSERT_EQ(begin_pairing("10.0.0.9", true), BeginPairing::Started);
    const std::size_t before = rdp_reports().size();
    deliver("10.0.0.9", msg("RequestReject", c.payload));
    const auto r = rdp_reports();
    ASSERT_EQ(r.size(), before + 1);
    EXPECT_EQ(r.back()["evt_type"], "RequestReject");
    const auto& info = r.back()["evt_data"];
    // The reported addr is always the sender, even when the payload's addr is the number 7 or the
    // payload is a bare string.
    EXPECT_EQ(info["addr"], "10.0.0.9");
    if (c.busy) {
      EXPECT_EQ(info["reason"], "busy");
    } else {
      EXPECT_FALSE(info.contains("reason"));
    }
    if (c.trust_uuid) {
      EXPECT_EQ(info["trust_uuid"], c.trust_uuid);
    } else {
      // Payloads without a text trust_uuid (a numeric addr case, a bare string) are still
      // reported, only without the field.
      EXPECT_FALSE(info.contains("trust_uuid"));
    }
    // Whatever the payload, a refusal from the attempt's address ends the attempt.
    EXPECT_FALSE(pending_pairing().has_value());
  }
}

TEST_F(EventLoop, UnreadablePairRequestIsDropped) {
  // A name given as a number makes the request unreadable: no report is made and no attempt is
  // kept.
  deliver("10.0.0.7", msg("RequestPair", "{\"name\":1}"));
  EXPECT_TRUE(rdp_reports().empty());
  EXPECT_FALSE(pending_pairing().has_value());
}

TEST_F(EventLoop, ConfirmOnlyFromTheAddressOfThePendingOutgoingAttempt) {
  deliver("10.0.0.9", msg("RequestConfirm", "{}"));  // nothing pending
  EXPECT_TRUE(rdp_reports().empty());
  EXPECT_TRUE(window_calls().empty());

  ASSERT_EQ(begin_pairing("10.0.0.9", true), BeginPairing::Started);
  deliver("10.0.0.8", msg("RequestConfirm", "{}"));  // someone else answering our request
  EXPECT_TRUE(rdp_reports().empty());
  EXPECT_TRUE(is_pairing("10.0.0.9", true));

  deliver("10.0.0.9", msg("RequestConfirm", "42"));  // unreadable payload: an empty record
  auto reports = rdp_reports();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0]["evt_type"], "RequestConfirm");
  EXPECT_EQ(reports[0]["evt_data"]["addr"], "10.0.0.9");
  // The empty record reports an empty name rather than dropping the confirmation.
  EXPECT_EQ(reports[0]["evt_data"]["name"], "");
  EXPECT_FALSE(pending_pairing().has_value());
  auto calls = window_calls();
  // A confirmed pairing brings up the main window.
  EXPECT_NE(std::find(calls.begin(), calls.end(), "show:main"), calls.end());
  // The single false comes from the stop_discovery seam, which calls broadcast(false), and that
  // call is recorded through the fixture's discovery override.
  EXPECT_EQ(discovery_switches(), std::vector<bool>{false});
}

TEST_F(EventLoop, RejectAndCancelEndOnlyTheirMatchingAttempt) {
  ASSERT_EQ(begin_pairing("10.0.0.9", true), BeginPairing::Started);
  deliver("10.0.0.9", msg("PairCancel"));  // wrong direction: nothing
  EXPECT_TRUE(rdp_reports().empty());
  // The addr the payload claims is ignored; the report names the attempt's address.
  deliver("10.0.0.9", msg("RequestReject", R"({"addr":"6.6.6.6","trust_uuid":"t"})"));
  auto reports = rdp_reports();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0]["evt_data"]["addr"], "10.0.0.9");

  // This incoming request adds the second report (RequestPair), and its cancel adds the third.
  deliver("10.0.0.7", kPairRequest);
  deliver("10.0.0.7", msg("PairCancel"));
  reports = rdp_reports();
  // Three reports: the earlier RequestReject, this RequestPair and the LocalPairRejected for the
  // cancel.
  ASSERT_EQ(reports.size(), 3u);
  EXPECT_EQ(reports[2]["evt_type"], "LocalPairRejected");
  // For a cancel, evt_data is the bare sender address, not an object.
  EXPECT_EQ(reports[2]["evt_data"], "10.0.0.7");
  auto calls = window_calls();
  EXPECT_NE(std::find(calls.begin(), calls.end(), "hide:pair-confirm"), calls.end());
}

// Kinds that act only for the current peer: from anyone else they change nothing and are not
// contact; from the peer each refreshes the contact time.
TEST_F(EventLoop, PeerOnlyKindsAreIgnoredFromOtherAddresses) {
  std::vector<std::string> handled;
  add_session_message_handlers(input_and_file(
      [&](const RdpNotify& m, const std::string& from) -> boost::asio::awaitable<void> {
        handled.push_back("input:" + from);
        co_return;
      },
      [&](const RdpNotify& m, const std::string& from) -> boost::asio::awaitable<void> {
        handled.push_back("file:" + from);
        co_return;
      }));
  set_peer("10.0.0.2");
  struct Case {
    const char* kind;
    const char* payload;
  } cases[] = {{"TrustUpdate", R"({"addr":"","trust_uuid":"t"})"},
               {"ScreenPosition", R"("Top")"},
               {"FileTransferSwitch", "false"},
               {"LockScreen", R"("")"},
               {"Disconnect", R"("")"},
               {"Heartbeat", R"("")"},
               {"RequestToC", R"({"MouseMove":[1,2]})"},
               {"FileName", R"("a.txt")"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    deliver("10.0.0.66", msg(c.kind, c.payload));
  }
  EXPECT_TRUE(rdp_reports().empty());
  EXPECT_EQ(RDP_CONF().snapshot().peer.addr, "10.0.0.2");
  // The stranger's ScreenPosition "Top" leaves dir at Left.
  EXPECT_EQ(RDP_CONF().snapshot().dir, RdpDir::Left);
  EXPECT_FALSE(last_peer_contact().has_value());
  EXPECT_EQ(screen_locks(), 0);
  EXPECT_TRUE(handled.empty());

  // The default payload is the empty text; from the peer, this LockScreen both locks the screen
  // and counts as contact.
  deliver("10.0.0.2", msg("LockScreen"));
  EXPECT_EQ(screen_locks(), 1);
  EXPECT_TRUE(last_peer_contact().has_value());
}

// Several services may handle the kinds of other services: each handler added runs, in order.
TEST_F(EventLoop, EveryAddedHandlerGetsThePeersMessagesInOrder) {
  std::vector<std::string> handled;
  auto handler = [&](std::string name) {
    // handled is captured by reference and name by value, so each returned handler keeps its own
    // label after handler() returns.
    return [&handled, name](const RdpNotify& m, const std::string& from) -> boost::asio::awaitable<void> {
      handled.push_back(name + ":" + std::string(sjson::enum_name(m.evt_type)) + ":" + from);
      co_return;
    };
  };
  add_session_message_handlers(input_and_file(handler("input-1"), handler("file-1")));
  add_session_message_handlers(input_and_file(handler("input-2")));
  set_peer("10.0.0.2");
  deliver("10.0.0.2", msg("RequestToC", R"({"MouseMove":[1,2]})"));
  deliver("10.0.0.2", msg("FileResult", "true"));
  // Both input handlers run, in the order their sets were added. FileResult reaches only file-1,
  // since the second set has no file handler.
  EXPECT_EQ(handled, (std::vector<std::string>{"input-1:RequestToC:10.0.0.2", "input-2:RequestToC:10.0.0.2",
                                               "file-1:FileResult:10.0.0.2"}));
}

TEST_F(EventLoop, PeerMessagesActAndReport) {
  set_peer("10.0.0.2");
  deliver("10.0.0.2", msg("TrustUpdate", R"({"addr":"9.9.9.9","trust_uuid":"t-1"})"));
  deliver("10.0.0.2", msg("ScreenPosition", R"("Bottom")"));
  // The text "yes" is reported as true (r[2]), not dropped as unreadable.
  deliver("10.0.0.2", msg("FileTransferSwitch", R"("yes")"));
  deliver("10.0.0.2", msg("FileTransferSwitch", "false"));
  deliver("10.0.0.2", msg("TrustUpdate", "7"));  // unreadable: nothing

  auto r = rdp_reports();
  ASSERT_EQ(r.size(), 4u);
  EXPECT_EQ(r[0]["evt_type"], "TrustUpdate");
  EXPECT_EQ(r[0]["evt_data"]["addr"], "10.0.0.2");
  EXPECT_EQ(r[0]["evt_data"]["trust_uuid"], "t-1");
  EXPECT_EQ(r[1]["evt_data"], "Bottom");
  // A ScreenPosition from the peer both reports the side and stores it as dir.
  EXPECT_EQ(RDP_CONF().snapshot().dir, RdpDir::Bottom);
  EXPECT_EQ(r[2]["evt_data"], true);
  EXPECT_EQ(r[3]["evt_data"], false);
}

TEST_F(EventLoop, ContactRefreshFollowsKindAndSender) {
  // With the fake clock fixed at 100 s, a refreshed contact time must equal exactly that instant.
  set_fake_clock(MonoInstant(std::chrono::seconds(100)));
  set_peer("10.0.0.2");
  deliver("10.0.0.2", kPairRequest);  // pairing kinds are not contact
  deliver("10.0.0.2", msg("PairCancel"));
  EXPECT_FALSE(last_peer_contact().has_value());
  deliver("10.0.0.2", msg("Heartbeat"));
  EXPECT_EQ(last_peer_contact(), MonoInstant(std::chrono::seconds(100)));

  // The endpoint hook notes the same contact before the loop sees the datagram.
  clear_peer_contact();
  types::GlobalUdpEvent ev;
  ev.evt_data = sjson::parse_untyped(msg("Heartbeat"));
  ev.source_addr = "10.0.0.3";
  note_peer_datagram(ev);
  EXPECT_FALSE(last_peer_contact().has_value());
  ev.source_addr = "10.0.0.2";
  note_peer_datagram(ev);
  EXPECT_TRUE(last_peer_contact().has_value());
}

TEST_F(EventLoop, DisconnectFromPeerResetsOnce) {
  set_peer("10.0.0.2");
  // dir is set to Top before the disconnect so the test can show the reset leaves it untouched.
  RDP_CONF().write([](RdpConf& c) { c.dir = RdpDir::Top; });
  deliver("10.0.0.2", msg("Disconnect"));
  // The first Disconnect already cleared the peer, so this copy is not from the peer and adds
  // nothing.
  deliver("10.0.0.2", msg("Disconnect"));  // the second of the three copies: no peer any more
  auto r = rdp_reports();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0]["evt_type"], "PeerDisconnected");
  EXPECT_EQ(r[0]["evt_data"], "peer_disconnect");
  EXPECT_EQ(RDP_CONF().snapshot().peer.addr, "");
  EXPECT_EQ(RDP_CONF().snapshot().dir, RdpDir::Top);
  // The reset turns discovery back on exactly once.
  EXPECT_EQ(discovery_switches(), std::vector<bool>{true});
}

// The peer's Disconnect says which end it is; the reason reported here is one of a fixed set,
// whatever the text: only the exact texts of an end the peer's program made name it, and anything
// else (nothing, as an older peer sends, words of its own, not a text) is the other user's choice.
TEST_F(EventLoop, ThePeersDisconnectIsReportedWithTheReasonItGives) {
  const struct Case {
    std::string payload;
    const char* reported;
  } cases[] = {
      {R"("")", "peer_disconnect"},
      {R"("local_disconnect")", "peer_disconnect"},
      {R"("program_quit")", "peer_program_quit"},
      {R"("frontend_reload")", "peer_frontend_reload"},
      {R"("input_stalled")", "peer_input_stalled"},
      {R"("pairing_expired")", "peer_pairing_expired"},
      {R"("peer_pairing_expired")", "peer_disconnect"},
      {R"("Pairing_Expired")", "peer_disconnect"},
      {R"("peer_program_quit")", "peer_disconnect"},
      {R"("network_timeout")", "peer_disconnect"},
      {R"("Program_Quit")", "peer_disconnect"},
      {R"("program_quit ")", "peer_disconnect"},
      {"\"" + std::string(5000, 'x') + "\"", "peer_disconnect"},
      {"null", "peer_disconnect"},
      {"7", "peer_disconnect"},
      {R"(["program_quit"])", "peer_disconnect"},
      {R"({"reason":"program_quit"})", "peer_disconnect"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.payload.substr(0, 40));
    // The peer is set again in each case because the previous case's Disconnect cleared it.
    set_peer("10.0.0.2");
    const std::size_t before = rdp_reports().size();
    deliver("10.0.0.2", msg("Disconnect", c.payload));
    const auto r = rdp_reports();
    ASSERT_EQ(r.size(), before + 1);
    EXPECT_EQ(r.back()["evt_type"], "PeerDisconnected");
    // Only the exact lowercase texts program_quit, frontend_reload, input_stalled and
    // pairing_expired gain the peer_ prefix. Every other payload, local_disconnect included, is
    // reported as peer_disconnect.
    EXPECT_EQ(r.back()["evt_data"], c.reported);
    EXPECT_EQ(RDP_CONF().snapshot().peer.addr, "");
  }
}

TEST_F(EventLoop, UnreadableEnvelopesAndInterfaceOnlyKindsAreIgnored) {
  set_peer("10.0.0.2");
  for (const char* text :
       {R"("text")", R"({"evt_type":"Nope","evt_data":""})", R"({"evt_data":""})",
        R"({"evt_type":"Discover","evt_data":{}})", R"({"evt_type":"PeerDisconnected","evt_data":"x"})",
        R"({"evt_type":"LocalPairAccepted","evt_data":{}})"}) {
    SCOPED_TRACE(text);
    // These are a bare string, an unknown kind, a missing evt_type, and kinds (Discover,
    // PeerDisconnected, LocalPairAccepted) that the loop does not act on even from the peer.
    deliver("10.0.0.2", text);
  }
  EXPECT_TRUE(rdp_reports().empty());
  // None of these envelopes ends the session: the peer is still set afterwards.
  EXPECT_EQ(RDP_CONF().snapshot().peer.addr, "10.0.0.2");
}

}  // namespace
}  // namespace sessions_test
