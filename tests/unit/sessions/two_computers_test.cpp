// Two computers' back ends in one process: each its own session, installed in turn; what one sends
// to the other is delivered there as it would arrive, and what each reports is read as its page
// reads it.
#include "fixture.h"

namespace sessions_test {
namespace {

using namespace service::remote_desk;

const char* kIdA = "67e55044-10b1-426f-9247-bb680e5fe0c8";

class TwoComputers : public SessionTest {
 protected:
  struct Computer {
    std::string addr;
    std::shared_ptr<Recorder> rec;
    std::shared_ptr<SessionState> session;
    std::size_t carried = 0;  // its sends delivered so far
  };
  static Computer computer(const std::string& addr) {
    auto rec = std::make_shared<Recorder>();
    return Computer{addr, rec, make_session(rec)};
  }
  // Makes `c` the back end that commands and deliveries reach.
  static void on(const Computer& c) { install_session(c.session); }
  // What `from` sent to `to` since the last carry arrives at `to`, in order; `to` stays on.
  static void carry(Computer& from, const Computer& to) {
    std::vector<Sent> s;
    {
      std::lock_guard lk(from.rec->m);
      s = from.rec->sent;
    }
    on(to);
    for (std::size_t i = from.carried; i < s.size(); ++i) {
      if (s[i].dest == to.addr + ":40001") deliver(from.addr, s[i].message().dump());
    }
    from.carried = s.size();
  }
  // The reports of one kind since `from` (either computer's: the shell is shared).
  std::vector<sjson::Json> reports_since(std::size_t from, const std::string& kind) const {
    const auto r = rdp_reports();
    std::vector<sjson::Json> out;
    for (std::size_t i = from; i < r.size(); ++i)
      if (r[i]["evt_type"] == kind) out.push_back(r[i]["evt_data"]);
    return out;
  }
};

// A refuses B's request because it is busy: B's page hears the refusal with reason "busy", which holds
// nothing there. When A's user (or its hold) refuses, the refusal says nothing more, as always.
TEST_F(TwoComputers, ABusyComputersRefusalSaysSoAndOnlyThat) {
  const struct Case {
    const char* name;
    std::function<void(Computer& a, Computer& b)> before;  // on A, before B asks
    std::function<void(Computer& a, Computer& b)> answer;  // A answers B's request
    bool busy;
  } cases[] = {
      {"A is in a session", [](Computer&, Computer&) { set_peer("10.0.0.9"); }, nullptr, true},
      {"A is asking another computer",
       [](Computer&, Computer&) { ASSERT_EQ(begin_pairing("10.0.0.9", true), BeginPairing::Started); }, nullptr, true},
      {"A is showing another computer's request", [](Computer&, Computer&) { deliver("10.0.0.9", kPairRequest); },
       nullptr, true},
      {"A asked B too: the requests cross",
       [](Computer&, Computer& b) {
         ASSERT_EQ(call("rdp_connect", R"({"addr":")" + b.addr + R"(","automatic":true})").body, "true");
       },
       nullptr, true},
      {"A's user refuses", nullptr,
       [](Computer&, Computer& b) {
         EXPECT_EQ(call("rdp_reject", R"({"addr":")" + b.addr + R"(","trustUuid":"t-b"})").body, "true");
       },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Computer a = computer("10.0.0.1"), b = computer("10.0.0.2");
    on(a);
    if (c.before) c.before(a, b);
    on(b);
    record_history(kIdA, a.addr, "t-b");  // B's credential from A, stored with A's address
    ASSERT_EQ(call("rdp_connect", R"({"addr":")" + a.addr + R"(","automatic":true,"trustUuid":"t-b"})").body, "true");
    const std::size_t mark = rdp_reports().size();
    carry(b, a);
    if (c.answer) c.answer(a, b);
    carry(a, b);
    const auto refusals = reports_since(mark, "RequestReject");
    ASSERT_EQ(refusals.size(), 1u);
    EXPECT_EQ(refusals[0]["addr"], a.addr);
    EXPECT_EQ(refusals[0]["trust_uuid"], "t-b");
    if (c.busy) {
      EXPECT_EQ(refusals[0]["reason"], "busy");
    } else {
      EXPECT_FALSE(refusals[0].contains("reason"));
    }
    EXPECT_FALSE(pending_pairing().has_value());  // B's request has ended
  }
}

// B accepted A's request, making a session, just as A stopped waiting: A's cancel tells B why. The
// user's own Cancel stays the other user's choice ("peer_disconnect"); a cancel nobody chose (the
// countdown ended, no address answered) ends B's session as "peer_pairing_expired", which holds
// nothing on B's page.
TEST_F(TwoComputers, ACancelNobodyChoseEndsTheAcceptedSessionAsNobodysChoice) {
  const struct Case {
    const char* reason_arg;
    const char* reported;
  } cases[] = {
      {"", "peer_disconnect"},
      {R"(,"reason":"user")", "peer_disconnect"},
      {R"(,"reason":"expired")", "peer_pairing_expired"},
      {R"(,"reason":"unreachable")", "peer_pairing_expired"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reported + std::string(c.reason_arg));
    Computer a = computer("10.0.0.1"), b = computer("10.0.0.2");
    on(a);
    ASSERT_EQ(call("rdp_connect", R"({"addr":")" + b.addr + R"(","automatic":true})").body, "true");
    carry(a, b);
    ASSERT_EQ(call("rdp_confirm", R"({"addr":")" + a.addr + R"(","dir":"Left"})").body, "true");
    ASSERT_EQ(RDP_CONF().snapshot().peer.addr, a.addr);
    on(a);
    (void)call("rdp_cancel_pairing", R"({"addr":")" + b.addr + R"(")" + c.reason_arg + "}");
    const std::size_t mark = rdp_reports().size();
    carry(a, b);
    const auto ends = reports_since(mark, "PeerDisconnected");
    ASSERT_EQ(ends.size(), 1u);
    EXPECT_EQ(ends[0], c.reported);
    EXPECT_EQ(RDP_CONF().snapshot().peer.addr, "");
  }
}

// The cancel's word goes as often as every end's: three Disconnects, so B hears why its session
// ended though the first two are lost on the way (and the PairCancel with them), whether or not A
// had heard B's acceptance before its page withdrew the request.
TEST_F(TwoComputers, ACancelsEndReachesTheAcceptingComputerThoughTwoDisconnectsAreLost) {
  const struct Case {
    const char* name;
    bool acceptance_heard;
    std::vector<std::string> told;
  } cases[] = {
      {"A heard the acceptance", true, std::vector<std::string>(3, "Disconnect 10.0.0.2:40001 pairing_expired")},
      {"the acceptance still on its way",
       false,
       {"PairCancel 10.0.0.2:40001 ", "Disconnect 10.0.0.2:40001 pairing_expired",
        "Disconnect 10.0.0.2:40001 pairing_expired", "Disconnect 10.0.0.2:40001 pairing_expired"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Computer a = computer("10.0.0.1"), b = computer("10.0.0.2");
    on(a);
    ASSERT_EQ(call("rdp_connect", R"({"addr":")" + b.addr + R"(","automatic":true})").body, "true");
    carry(a, b);
    ASSERT_EQ(call("rdp_confirm", R"({"addr":")" + a.addr + R"(","dir":"Left"})").body, "true");
    if (c.acceptance_heard) {
      carry(b, a);
      ASSERT_EQ(accepted_by(), std::optional<std::string>(b.addr));
    }
    on(a);
    const std::size_t before = a.carried;
    (void)call("rdp_cancel_pairing", R"({"addr":")" + b.addr + R"(","reason":"expired"})");
    std::vector<Sent> told;
    {
      std::lock_guard lk(a.rec->m);
      told.assign(a.rec->sent.begin() + static_cast<std::ptrdiff_t>(before), a.rec->sent.end());
    }
    EXPECT_EQ(described(told), c.told);
    // What leaves up to the second Disconnect is lost.
    std::size_t lost = 0;
    for (int disconnects = 0; lost < told.size() && disconnects < 2; ++lost) {
      if (told[lost].message()["evt_type"] == "Disconnect") ++disconnects;
    }
    a.carried = before + lost;
    const std::size_t mark = rdp_reports().size();
    carry(a, b);
    const auto ends = reports_since(mark, "PeerDisconnected");
    ASSERT_EQ(ends.size(), 1u);
    EXPECT_EQ(ends[0], "peer_pairing_expired");
    EXPECT_EQ(RDP_CONF().snapshot().peer.addr, "");
  }
}

}  // namespace
}  // namespace sessions_test
