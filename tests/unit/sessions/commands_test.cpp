// The pairing and session commands, driven through the dispatcher as the interface calls them.
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <thread>

#include "commands/dispatcher.h"
#include "fixture.h"
#include "service/remote_desk/session/session_commands.h"
#include "service/tcp/ws_server.h"

namespace sessions_test {
namespace {

using namespace service::remote_desk;

using SessionCommands = SessionTest;

const char* kPair =
    R"({"monitors":[],"os_info":"Linux","addr":"10.0.0.7","name":"a peer with a long host name","device_id":"0b6f5a52-1f7e-4a61-9a43-5d3f1f0e0c11","dir":"Top","trust_uuid":"pair-token-longer-than-sso","automatic":false})";

// After the page reloads it resets the back end, which ends as the user's disconnect does: a
// request of ours still pending is withdrawn (PairCancel) and the peer, or the computer we asked,
// is told (three Disconnect datagrams; one that accepted meanwhile drops its session), then the
// reset reports "frontend_reload".
TEST_F(SessionCommands, TheReloadResetWithdrawsOurRequestAndTellsThePeer) {
  struct Case {
    const char* name;
    std::function<void()> before;
    std::vector<std::string> kinds;
  };
  const Case cases[] = {
      {"a session this side drives",
       [] {
         RDP_CONF().write([](RdpConf& c) {
           c.peer.addr = "10.0.0.2";
           c.role = RemoteRole::Master;
           c.active = true;
         });
       },
       {"Disconnect", "Disconnect", "Disconnect"}},
      {"our request pending",
       [] { ASSERT_EQ(call("rdp_connect", R"({"addr":"10.0.0.2"})").body, "true"); },
       {"PairCancel", "Disconnect", "Disconnect", "Disconnect"}},
      {"nothing", [] {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.before();
    const std::size_t before = sent().size();
    EXPECT_EQ(call("rdp_reset_stale_pairing_state").body, "true");
    const auto s = sent();
    std::vector<std::string> kinds;
    for (std::size_t i = before; i < s.size(); ++i) {
      EXPECT_EQ(s[i].dest, "10.0.0.2:40001");
      kinds.push_back(s[i].message()["evt_type"].get<std::string>());
    }
    EXPECT_EQ(kinds, c.kinds);
    EXPECT_FALSE(pending_pairing().has_value());
    EXPECT_EQ(RDP_CONF().snapshot().peer.addr, "");
    EXPECT_EQ(rdp_reports().back()["evt_data"], "frontend_reload");
  }
}

TEST_F(SessionCommands, ConnectSendsTheOppositeEdgeAndBecomesInitiator) {
  struct Case {
    const char* args;
    RdpDir stored;
    const char* sent_dir;
  } cases[] = {{R"({"addr":"10.0.0.2","dir":"Left"})", RdpDir::Left, "Right"},
               {R"({"addr":"10.0.0.2"})", RdpDir::Bottom, "Top"},
               {R"({"addr":"10.0.0.2","dir":"Off"})", RdpDir::Off, "Off"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    clear_pairing();
    RDP_CONF().write([](RdpConf& conf) { conf.dir = RdpDir::Bottom; });
    const size_t before = sent().size();
    EXPECT_EQ(call("rdp_connect", c.args).body, "true");
    auto s = sent();
    ASSERT_EQ(s.size(), before + 1);
    auto m = s.back().message();
    EXPECT_EQ(s.back().dest, "10.0.0.2:40001");
    EXPECT_EQ(m["evt_type"], "RequestPair");
    EXPECT_EQ(m["evt_data"]["dir"], c.sent_dir);
    EXPECT_EQ(m["evt_data"]["automatic"], false);
    EXPECT_FALSE(m["evt_data"].contains("trust_uuid"));
    EXPECT_EQ(m["evt_data"]["addr"], "");
    EXPECT_EQ(RDP_CONF().snapshot().dir, c.stored);
    EXPECT_TRUE(INITIATOR().load());
    EXPECT_TRUE(is_pairing("10.0.0.2", true));
  }
  // A repeated connect to the same peer sends again; another peer meanwhile is busy.
  EXPECT_EQ(call("rdp_connect", R"({"addr":"10.0.0.2"})").body, "true");
  EXPECT_EQ(call("rdp_connect", R"({"addr":"10.0.0.3","dir":"Top"})").body, "false");
  EXPECT_EQ(RDP_CONF().snapshot().dir, RdpDir::Off);
}

TEST_F(SessionCommands, ConnectWhileConnectedOrFailingLeavesNoAttempt) {
  set_peer("10.0.0.9");
  EXPECT_EQ(call("rdp_connect", R"({"addr":"10.0.0.2","dir":"Top"})").body, "false");
  EXPECT_EQ(RDP_CONF().snapshot().dir, RdpDir::Left);
  EXPECT_TRUE(sent().empty());

  set_peer("");
  fail_sends(true);
  EXPECT_EQ(call("rdp_connect", R"({"addr":"10.0.0.2","dir":"Top"})").body, "false");
  EXPECT_FALSE(pending_pairing().has_value());
  EXPECT_EQ(RDP_CONF().snapshot().dir, RdpDir::Top);  // the given edge stays stored
  EXPECT_FALSE(INITIATOR().load());
}

// The credential another computer issued to this one goes only to the address stored with it in
// the connection history; to any other address (whatever announced the device's id there), and for
// a token the history does not hold as a credential, rdp_connect refuses: nothing is sent, no
// attempt begins. A request without a credential goes anywhere.
TEST_F(SessionCommands, ACredentialGoesOnlyToTheAddressStoredWithIt) {
  const char* kPeer = "0b6f5a52-1f7e-4a61-9a43-5d3f1f0e0c11";
  const char* kOther = "67e55044-10b1-426f-9247-bb680e5fe0c8";
  record_history(kPeer, "10.0.0.2", "cred-from-peer-longer-than-sso");
  record_history(kPeer, "10.0.0.2", "issued-here-longer-than-sso", "passive");
  record_history(kOther, "10.0.0.5", "");  // a record without a credential
  const struct Case {
    const char* args;
    bool sent;
  } cases[] = {
      {R"({"addr":"10.0.0.2","trustUuid":"cred-from-peer-longer-than-sso","automatic":true})", true},
      {R"({"addr":"10.0.0.9","trustUuid":"cred-from-peer-longer-than-sso","automatic":true})", false},
      {R"({"addr":"10.0.0.9","trustUuid":"cred-from-peer-longer-than-sso"})", false},
      {R"({"addr":"10.0.0.2","trustUuid":"a-token-nobody-issued"})", false},
      {R"({"addr":"10.0.0.2","trustUuid":"issued-here-longer-than-sso"})", false},  // ours, not a credential
      {R"({"addr":"10.0.0.5","trustUuid":""})", false},
      {R"({"addr":"10.0.0.9"})", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    clear_pairing();
    INITIATOR().store(false);
    const std::size_t before = sent().size();
    const auto r = call("rdp_connect", c.args);
    if (c.sent) {
      EXPECT_EQ(r.body, "true");
      ASSERT_EQ(sent().size(), before + 1);
      EXPECT_EQ(sent().back().message()["evt_type"], "RequestPair");
    } else {
      EXPECT_FALSE(r.ok);
      EXPECT_EQ(r.body, kCredentialElsewhereText);
      EXPECT_EQ(sent().size(), before);
      EXPECT_FALSE(pending_pairing().has_value());
      EXPECT_FALSE(INITIATOR().load());
    }
  }
  // The token travels only in the one request to its own address.
  for (const auto& s : sent()) {
    const auto m = s.message()["evt_data"];
    EXPECT_EQ(m.contains("trust_uuid"), s.dest == "10.0.0.2:40001") << s.datagram;
  }

  // The pair met at another address with the token's proof: the page stores the credential with
  // the new address, which is then the only one it goes to.
  record_history(kPeer, "10.0.0.3", "cred-from-peer-longer-than-sso");
  clear_pairing();
  EXPECT_FALSE(call("rdp_connect", R"({"addr":"10.0.0.2","trustUuid":"cred-from-peer-longer-than-sso"})").ok);
  clear_pairing();
  EXPECT_EQ(call("rdp_connect", R"({"addr":"10.0.0.3","trustUuid":"cred-from-peer-longer-than-sso"})").body, "true");

  // A history whose lock is broken (a writer failed inside it) holds no credential either.
  EXPECT_THROW(commands::rdp_history::run_locked_for_tests([] { throw std::runtime_error("writer failed"); }),
               std::runtime_error);
  clear_pairing();
  EXPECT_FALSE(call("rdp_connect", R"({"addr":"10.0.0.3","trustUuid":"cred-from-peer-longer-than-sso"})").ok);
  commands::rdp_history::reset_lock_for_tests();

  // A history that is no history holds no credential for any address.
  clear_pairing();
  const auto history = data_root() / "data" / "rdp_history.json";
  std::filesystem::create_directories(history.parent_path());
  { std::ofstream(history, std::ios::trunc) << "[{not json"; }
  EXPECT_EQ(call("rdp_connect", R"({"addr":"10.0.0.3","trustUuid":"cred-from-peer-longer-than-sso"})").body,
            kCredentialElsewhereText);
  // One that cannot be read (here a folder in its place) says so: nothing is known of the credential.
  clear_pairing();
  std::filesystem::remove(history);
  std::filesystem::create_directory(history);
  const auto unread = call("rdp_connect", R"({"addr":"10.0.0.3","trustUuid":"cred-from-peer-longer-than-sso"})");
  EXPECT_FALSE(unread.ok);
  EXPECT_EQ(unread.body, "Is a directory (os error 21)");
  EXPECT_FALSE(pending_pairing().has_value());
}

// rdp_connect looks the credential up in the history, which may wait for the history's lock behind
// a write. A cancel made meanwhile (the user's, or the countdown's end) ends the request: once the
// lookup is done it does not go out, also when the user asked the same computer again meanwhile (only
// that new request goes), and no attempt is left of it.
TEST_F(SessionCommands, ARequestCancelledWhileTheCredentialIsLookedUpNeverGoesOut) {
  record_history("0b6f5a52-1f7e-4a61-9a43-5d3f1f0e0c11", "10.0.0.2", "cred-from-peer-longer-than-sso");
  const char* kConnect = R"({"addr":"10.0.0.2","trustUuid":"cred-from-peer-longer-than-sso"})";
  const struct Case {
    const char* cancel;
    bool asked_again;
  } cases[] = {{R"({"addr":"10.0.0.2"})", false},
               {R"({"addr":"10.0.0.2","reason":"expired"})", false},
               {R"({"addr":"10.0.0.2"})", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.cancel) + (c.asked_again ? ", asked again" : ""));
    clear_pairing();
    INITIATOR().store(false);
    const std::size_t before = sent().size();
    std::promise<void> locked, release;
    auto released = release.get_future().share();
    std::thread holder([&] {
      commands::rdp_history::run_locked_for_tests([&] {
        locked.set_value();
        released.wait();
      });
    });
    locked.get_future().wait();
    // Each connect answers on a thread of its own: its lookup waits for the lock held above.
    std::vector<std::string> answers(c.asked_again ? 2 : 1);
    std::vector<std::thread> connects;
    const auto connect = [&](std::size_t i) {
      connects.emplace_back([&, i] {
        try {
          answers[i] = call("rdp_connect", kConnect).body;
        } catch (const std::exception& e) {
          answers[i] = e.what();
        }
      });
    };
    connect(0);
    EXPECT_TRUE(eventually([] { return pending_pairing().has_value(); }))
        << "the request is not pending while the history is read";
    call("rdp_cancel_pairing", c.cancel);
    if (c.asked_again) {
      connect(1);
      EXPECT_TRUE(eventually([] { return pending_pairing().has_value(); }));
    }
    release.set_value();
    holder.join();
    for (auto& t : connects) t.join();
    EXPECT_EQ(answers[0], "false");
    std::size_t requests = 0;
    for (std::size_t i = before; i < sent().size(); ++i) requests += sent()[i].message()["evt_type"] == "RequestPair";
    EXPECT_EQ(requests, c.asked_again ? 1u : 0u);
    EXPECT_EQ(pending_pairing().has_value(), c.asked_again);
    EXPECT_EQ(INITIATOR().load(), c.asked_again);
  }
}

TEST_F(SessionCommands, ConfirmAnswersWhetherTheSessionWasRecorded) {
  EXPECT_EQ(call("rdp_confirm", R"({"addr":"10.0.0.7","dir":"Right"})").body, "false");
  EXPECT_TRUE(sent().empty());
  auto w = window_calls();
  EXPECT_NE(std::find(w.begin(), w.end(), "hide:pair-confirm"), w.end());

  ASSERT_EQ(begin_pairing("10.0.0.7", false), BeginPairing::Started);
  EXPECT_EQ(
      call(
          "rdp_confirm",
          R"({"addr":"10.0.0.7","dir":"Right","deviceId":"0b6f5a52-1f7e-4a61-9a43-5d3f1f0e0c11","trustUuid":"a-trust-token-longer-than-sso"})")
          .body,
      "true");
  const RdpConf c = RDP_CONF().snapshot();
  EXPECT_EQ(c.peer.addr, "10.0.0.7");
  EXPECT_EQ(c.peer.name, "");
  EXPECT_EQ(c.role, RemoteRole::Slave);
  EXPECT_EQ(c.dir, RdpDir::Right);
  EXPECT_EQ(sent().back().message()["evt_type"], "RequestConfirm");
  EXPECT_EQ(sent().back().message()["evt_data"]["trust_uuid"], "a-trust-token-longer-than-sso");
  EXPECT_EQ(discovery_switches().back(), false);
}

TEST_F(SessionCommands, DialogConfirmReportsAcceptanceOnlyOnSuccess) {
  const std::string args = std::string(R"({"pair":)") + kPair + R"(,"trusted":true})";
  EXPECT_EQ(call("rdp_confirm_dialog", args).body, "false");  // nothing pending
  EXPECT_TRUE(rdp_reports().empty());
  auto w = window_calls();
  EXPECT_EQ(std::count(w.begin(), w.end(), "hide:pair-confirm"), 0);

  ASSERT_EQ(begin_pairing("10.0.0.7", false), BeginPairing::Started);
  EXPECT_EQ(call("rdp_confirm_dialog", args).body, "true");
  auto r = rdp_reports();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0]["evt_type"], "LocalPairAccepted");
  EXPECT_TRUE(r[0]["evt_data"]["trust_uuid"].is_null());  // the argument's, not the pair's
  EXPECT_EQ(r[0]["evt_data"]["trusted"], true);
  EXPECT_EQ(RDP_CONF().snapshot().dir, RdpDir::Top);
  EXPECT_EQ(RDP_CONF().snapshot().peer.name, "a peer with a long host name");
  w = window_calls();
  EXPECT_NE(std::find(w.begin(), w.end(), "hide:pair-confirm"), w.end());
}

// A request accepted in the window makes a session whose peer carries the id the request names
// only when the computer proved it is that device (the token of this computer's trust in it, or an
// address the device's trust is stored with; a device without trust has nothing to prove): the
// file history of the session is kept by that id, and a stranger's transfers never go to it. The
// trust of another device, or a trust withdrawn, proves nothing; a history that is no history
// proves nothing at all.
TEST_F(SessionCommands, DialogConfirmGivesThePeerTheNamedIdOnlyWhenItWasProved) {
  const char* kPeer = "0b6f5a52-1f7e-4a61-9a43-5d3f1f0e0c11";
  const char* kFree = "67e55044-10b1-426f-9247-bb680e5fe0c8";
  const char* kWithdrawn = "5f0c2a9e-8d47-4b1e-9c3a-2e6b7d1f4a08";
  record_history(kPeer, "10.0.0.2", "issued-here-longer-than-sso", "passive");
  record_history(kPeer, "10.0.0.3", "cred-from-peer-longer-than-sso");
  record_history(kFree, "10.0.0.5", "", "active");
  record_history("9a1d3c7e-2b4f-4e8a-b6d0-7c5e3f2a1b09", "10.0.0.8", "cred-of-another-longer-than-sso");
  const char* kTrustsUs = "3c9e1f27-6a4b-4d08-8e15-0b7a2c4d9f36";  // only its credential is stored
  record_history(kTrustsUs, "10.0.0.6", "cred-of-one-that-trusts-us-longer-than-sso");
  commands::rdp_history::ConnectionHistoryDevice withdrawn;  // this computer's trust in it withdrawn
  withdrawn.device_id = kWithdrawn;
  withdrawn.name = "peer";
  withdrawn.addr = "10.0.0.4";
  withdrawn.trust_uuid = "withdrawn-here-longer-than-sso";
  withdrawn.connection_type = "passive";
  ASSERT_TRUE(commands::rdp_history::record_connection(withdrawn).ok);
  const auto confirm = [&](const char* addr, const char* device_id, const char* token) {
    RDP_CONF().write([](RdpConf& conf) { conf.peer = PeerClient{}; });
    std::string pair = std::string(R"({"monitors":[],"os_info":"Linux","addr":")") + addr +
                       R"(","name":"peer","device_id":")" + device_id + R"(","dir":"Top","automatic":false)" +
                       (token ? std::string(R"(,"trust_uuid":")") + token + "\"" : std::string()) + "}";
    EXPECT_EQ(begin_pairing(addr, false), BeginPairing::Started);
    EXPECT_EQ(call("rdp_confirm_dialog", R"({"pair":)" + pair + R"(,"trusted":false})").body, "true");
    const auto peer = RDP_CONF().snapshot().peer;
    EXPECT_EQ(peer.addr, addr);
    return peer.device_id;
  };
  const struct Case {
    const char* addr;
    const char* device_id;
    const char* token;  // nullptr: none
    bool proved;
  } cases[] = {
      {"10.0.0.2", kPeer, nullptr, true},                            // the trust's address
      {"10.0.0.3", kPeer, nullptr, true},                            // the credential's address
      {"10.0.0.7", kPeer, nullptr, false},                           // anywhere else
      {"10.0.0.8", kPeer, nullptr, false},                           // another device's trusted address
      {"10.0.0.7", kPeer, "issued-here-longer-than-sso", true},      // our token
      {"10.0.0.7", kPeer, "cred-from-peer-longer-than-sso", false},  // its credential is no proof
      {"10.0.0.7", kFree, nullptr, true},                            // no trust to prove
      {"10.0.0.7", kWithdrawn, nullptr, true},                       // its trust withdrawn: none to prove
      {"10.0.0.7", kTrustsUs, nullptr, true},                        // not trusted here: its credential proves nothing
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.addr) + " " + c.device_id + " " + (c.token ? c.token : "-"));
    EXPECT_EQ(confirm(c.addr, c.device_id, c.token), c.proved ? std::optional<std::string>(c.device_id) : std::nullopt);
  }
  { std::ofstream(data_root() / "data" / "rdp_history.json", std::ios::trunc) << "[{not json"; }
  EXPECT_EQ(confirm("10.0.0.2", kPeer, nullptr), std::nullopt);
}

TEST_F(SessionCommands, DialogRejectReportsEvenWhenTheSendFails) {
  ASSERT_EQ(begin_pairing("10.0.0.7", false), BeginPairing::Started);
  fail_sends(true);
  EXPECT_EQ(call("rdp_reject_dialog", std::string(R"({"pair":)") + kPair + "}").body, "false");
  auto r = rdp_reports();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0]["evt_type"], "LocalPairRejected");
  EXPECT_EQ(r[0]["evt_data"], "10.0.0.7");
  EXPECT_FALSE(pending_pairing().has_value());
  EXPECT_EQ(sent().back().message()["evt_data"]["trust_uuid"], "pair-token-longer-than-sso");
}

// The cancel withdraws only its own attempt (PairCancel) and tells the computer with three
// Disconnects, as every end does; once the page asked that computer again meanwhile, the rest of
// them would withdraw the new request there and are not sent.
TEST_F(SessionCommands, CancelSendsPairCancelOnlyForItsOwnAttemptAndThreeDisconnects) {
  const std::vector<std::string> three(3, "Disconnect 10.0.0.2:40001 ");
  EXPECT_EQ(call("rdp_cancel_pairing", R"({"addr":"10.0.0.2"})").body, "false");
  EXPECT_EQ(described(sent()), three);

  ASSERT_EQ(begin_pairing("10.0.0.2", true), BeginPairing::Started);
  std::size_t before = sent().size();
  EXPECT_EQ(call("rdp_cancel_pairing", R"({"addr":"10.0.0.2"})").body, "true");
  auto s = sent();
  std::vector<std::string> want{"PairCancel 10.0.0.2:40001 "};
  want.insert(want.end(), three.begin(), three.end());
  EXPECT_EQ(described({s.begin() + static_cast<std::ptrdiff_t>(before), s.end()}), want);
  EXPECT_FALSE(pending_pairing().has_value());

  ASSERT_EQ(begin_pairing("10.0.0.2", true), BeginPairing::Started);
  before = sent().size();
  during_send([](const Sent& d) {
    if (d.message()["evt_type"] == "Disconnect") {
      EXPECT_EQ(begin_pairing("10.0.0.2", true), BeginPairing::Started);
    }
  });
  EXPECT_EQ(call("rdp_cancel_pairing", R"({"addr":"10.0.0.2"})").body, "true");
  during_send(nullptr);
  s = sent();
  EXPECT_EQ(described({s.begin() + static_cast<std::ptrdiff_t>(before), s.end()}),
            (std::vector<std::string>{"PairCancel 10.0.0.2:40001 ", "Disconnect 10.0.0.2:40001 "}));
  EXPECT_TRUE(is_pairing("10.0.0.2", true));  // the new request stands
}

// The page withdraws our request to a computer just as that computer's own request arrives and is
// accepted here (each send of the cancel may wait on a full socket buffer): the Disconnects still to
// leave would end the session just formed there, and stop.
TEST_F(SessionCommands, ACancelsDisconnectsStopOnceASessionWithThatComputerForms) {
  const struct Case {
    const char* name;
    int forms_during;  // this send of the cancel
    std::vector<std::string> sent;
  } cases[] = {
      {"during the PairCancel", 1, {"PairCancel", "RequestConfirm"}},
      {"during the first Disconnect", 2, {"PairCancel", "Disconnect", "RequestConfirm"}},
      {"during the last Disconnect", 4, {"PairCancel", "Disconnect", "Disconnect", "Disconnect", "RequestConfirm"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(begin_pairing("10.0.0.2", true), BeginPairing::Started);
    const std::size_t before = sent().size();
    int sends = 0;
    during_send([&](const Sent&) {
      if (++sends != c.forms_during) return;
      deliver("10.0.0.2", kPairRequest);
      boost::asio::io_context io;
      auto accepted = boost::asio::co_spawn(
          io, rdp_confirm("10.0.0.2", std::nullopt, std::nullopt, std::nullopt, RdpDir::Left), boost::asio::use_future);
      io.run();
      EXPECT_TRUE(accepted.get());
    });
    EXPECT_EQ(call("rdp_cancel_pairing", R"({"addr":"10.0.0.2","reason":"expired"})").body, "true");
    during_send(nullptr);
    std::vector<std::string> kinds;
    const auto s = sent();
    for (auto it = s.begin() + static_cast<std::ptrdiff_t>(before); it != s.end(); ++it)
      kinds.push_back(it->message()["evt_type"].get<std::string>());
    EXPECT_EQ(kinds, c.sent);
    EXPECT_EQ(RDP_CONF().snapshot().peer.addr, "10.0.0.2");  // the session stands
    reset_session_for_tests("test");
  }
  // A session with another computer stops nothing: that computer accepted our request, and the
  // session it made ends.
  ASSERT_EQ(call("rdp_connect", R"({"addr":"10.0.0.2","automatic":true})").body, "true");
  deliver("10.0.0.2", msg("RequestConfirm", "{}"));
  ASSERT_EQ(accepted_by(), std::optional<std::string>("10.0.0.2"));
  deliver("10.0.0.7", kPairRequest);
  ASSERT_EQ(call("rdp_confirm", R"({"addr":"10.0.0.7","dir":"Left"})").body, "true");
  const std::size_t before = sent().size();
  (void)call("rdp_cancel_pairing", R"({"addr":"10.0.0.2","reason":"expired"})");
  const auto s = sent();
  EXPECT_EQ(described({s.begin() + static_cast<std::ptrdiff_t>(before), s.end()}),
            std::vector<std::string>(3, "Disconnect 10.0.0.2:40001 pairing_expired"));
  EXPECT_EQ(RDP_CONF().snapshot().peer.addr, "10.0.0.7");
}

// The cancel says which it is: the user's own Cancel (no reason, or "user") sends the Disconnect
// with nothing in it, as always; a cancel nobody chose (the countdown ended, no address answered)
// sends "pairing_expired". A reason it does not know fails the call and sends nothing.
TEST_F(SessionCommands, CancelTellsThePeerWhetherTheUserChoseIt) {
  const struct Case {
    const char* args;
    const char* disconnect;  // the Disconnect's payload; null: the call fails
  } cases[] = {
      {R"({"addr":"10.0.0.2"})", ""},
      {R"({"addr":"10.0.0.2","reason":null})", ""},
      {R"({"addr":"10.0.0.2","reason":"user"})", ""},
      {R"({"addr":"10.0.0.2","reason":"expired"})", "pairing_expired"},
      {R"({"addr":"10.0.0.2","reason":"unreachable"})", "pairing_expired"},
      {R"({"addr":"10.0.0.2","reason":"pairing_expired"})", nullptr},
      {R"({"addr":"10.0.0.2","reason":"Expired"})", nullptr},
      {R"({"addr":"10.0.0.2","reason":""})", nullptr},
      {R"({"addr":"10.0.0.2","reason":7})", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    ASSERT_EQ(begin_pairing("10.0.0.2", true), BeginPairing::Started);
    const std::size_t before = sent().size();
    const auto r = call("rdp_cancel_pairing", c.args);
    const auto s = sent();
    const std::vector<Sent> now(s.begin() + static_cast<std::ptrdiff_t>(before), s.end());
    if (!c.disconnect) {
      EXPECT_FALSE(r.ok);
      EXPECT_NE(r.body.find("reason"), std::string::npos) << r.body;
      EXPECT_TRUE(now.empty());
      EXPECT_TRUE(is_pairing("10.0.0.2", true));  // the request still stands
      clear_pairing();
      continue;
    }
    EXPECT_EQ(r.body, "true");
    const std::string told = std::string("Disconnect 10.0.0.2:40001 ") + c.disconnect;
    EXPECT_EQ(described(now), (std::vector<std::string>{"PairCancel 10.0.0.2:40001 ", told, told, told}));
    EXPECT_FALSE(pending_pairing().has_value());
  }
}

// The computer we asked accepted just before the page withdrew the request (the RequestConfirm was
// on its way): the cancel's Disconnect ends the session it made, and the acceptance is forgotten, so a
// later end of a session with another computer tells only that one.
TEST_F(SessionCommands, ACancelForgetsAnAcceptanceItOvertook) {
  ASSERT_EQ(call("rdp_connect", R"({"addr":"10.0.0.2","automatic":true})").body, "true");
  deliver("10.0.0.2", msg("RequestConfirm", "{}"));
  ASSERT_EQ(accepted_by(), std::optional<std::string>("10.0.0.2"));
  EXPECT_EQ(call("rdp_cancel_pairing", R"({"addr":"10.0.0.2","reason":"expired"})").body, "false");
  EXPECT_EQ(described({sent().back()}), std::vector<std::string>{"Disconnect 10.0.0.2:40001 pairing_expired"});
  EXPECT_FALSE(accepted_by().has_value());

  set_peer("10.0.0.3");
  const std::size_t before = sent().size();
  EXPECT_EQ(call("rdp_disconnect").body, "true");
  const auto s = sent();
  EXPECT_EQ(described({s.begin() + static_cast<std::ptrdiff_t>(before), s.end()}),
            (std::vector<std::string>(3, "Disconnect 10.0.0.3:40001 local_disconnect")));
}

TEST_F(SessionCommands, SessionControlNeedsAPeerToSend) {
  EXPECT_EQ(call("rdp_trust_current_peer", R"({"trustUuid":"t"})").body, "false");
  EXPECT_EQ(call("rdp_update_screen_position", R"({"dir":"Top"})").body, "false");
  EXPECT_EQ(RDP_CONF().snapshot().dir, RdpDir::Top);
  EXPECT_TRUE(sent().empty());
  EXPECT_FALSE(call("rdp_trust_current_peer", R"({"trustUuid":null})").ok);
  EXPECT_FALSE(call("rdp_trust_current_peer").ok);

  set_peer("10.0.0.2");
  EXPECT_EQ(call("rdp_update_screen_position", R"({"dir":"Top"})").body, "true");
  EXPECT_EQ(sent().back().message()["evt_data"], "Bottom");
  EXPECT_EQ(call("rdp_trust_current_peer", R"({"trustUuid":"trust-token-longer-than-sso"})").body, "true");
  auto trust = sent().back().message();
  EXPECT_EQ(trust["evt_type"], "TrustUpdate");
  EXPECT_EQ(trust["evt_data"]["trust_uuid"], "trust-token-longer-than-sso");
  EXPECT_EQ(trust["evt_data"]["addr"], "");
}

TEST_F(SessionCommands, ResetScanAndDisconnectAnswers) {
  set_peer("10.0.0.2");
  EXPECT_EQ(call("rdp_reset_stale_pairing_state").body, "true");
  EXPECT_EQ(rdp_reports().back()["evt_data"], "frontend_reload");
  EXPECT_EQ(call("rdp_disconnect").body, "true");
  EXPECT_EQ(rdp_reports().back()["evt_data"], "local_disconnect");
  EXPECT_EQ(call("switch_rdp_scan", R"({"flag":false})").body, "true");
  EXPECT_EQ(discovery_switches(), (std::vector<bool>{true, true, false}));
  EXPECT_FALSE(call("switch_rdp_scan", R"({"flag":"yes"})").ok);
}

// The interface's cross-screen state is relayed as a free JSON value (keys in ascending order at
// every depth, a repeated key keeping its last value; null and arrays as they are) and kept for
// the next client of the configurator endpoint, even while no client is connected.
TEST_F(SessionCommands, WebStateIsRelayedNormalisedAndKeptForTheNextClient) {
  auto& ws = service::tcp::GLOBAL_WS_CHANNEL();
  struct Case {
    const char* args;
    const char* cached;
  } cases[] = {
      {R"({"state":{"b":1,"a":[true,"x"]}})", R"({"evt_type":"CrossScreen","evt_data":{"a":[true,"x"],"b":1}})"},
      {R"({"state":{"z":{"y":1,"x":[{"k":1,"j":2}]},"a":0,"z":{"q":3,"p":4}}})",
       R"({"evt_type":"CrossScreen","evt_data":{"a":0,"z":{"p":4,"q":3}}})"},
      {R"({"state":[3,{"b":2,"b":1,"B":0}]})", R"({"evt_type":"CrossScreen","evt_data":[3,{"B":0,"b":1}]})"},
      {R"({"state":null})", R"({"evt_type":"CrossScreen","evt_data":null})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    EXPECT_EQ(call("sync_rdp_web_state", c.args).body, "true");
    EXPECT_EQ(ws.last_cross_screen(), std::optional<std::string>(c.cached));
  }
  EXPECT_FALSE(call("sync_rdp_web_state").ok);
  EXPECT_EQ(ws.last_cross_screen(), std::optional<std::string>(std::end(cases)[-1].cached));
}

}  // namespace
}  // namespace sessions_test
