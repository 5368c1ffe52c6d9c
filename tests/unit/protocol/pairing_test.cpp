// Accepting and refusing pairing requests through a recording session sender.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <mutex>
#include <vector>

#include "global/globals.h"
#include "service/remote_desk/session/identity.h"
#include "service/remote_desk/session/pairing.h"
#include "service/remote_desk/session/session.h"
#include "service/remote_desk/session/state.h"
#include "unit/protocol/test_env.h"

namespace rd = service::remote_desk;
namespace asio = boost::asio;

namespace {

template <class T>
T run(asio::awaitable<T> a) {
  asio::io_context io;
  auto f = asio::co_spawn(io, std::move(a), asio::use_future);
  io.run();
  return f.get();
}

struct Sent {
  std::string dest;
  std::string text;
};

class Pairing : public ::testing::Test {
 protected:
  // A fresh session whose sender records and whose discovery stop counts.
  void SetUp() override {
    // Each test gets a fresh session with three seams. `sender` is the awaitable path to the peer
    // and `answer` the synchronous path to non-peers; both record what they get and fail together
    // whenever `fail` is set. `stop_discovery` only counts its calls.
    rd::SessionSeams seams;
    seams.sender = [this](std::string dest, std::string text) -> asio::awaitable<lib::Status> {
      sent.push_back({dest, text});
      co_return fail ? lib::fail("unreachable") : lib::Status{};
    };
    seams.answer = [this](std::string_view dest, std::string_view text) -> lib::Status {
      answered.push_back({std::string(dest), std::string(text)});
      return fail ? lib::fail("unreachable") : lib::Status{};
    };
    seams.stop_discovery = [this]() -> asio::awaitable<void> {
      ++discovery_stops;
      co_return;
    };
    rd::install_session(std::make_shared<rd::SessionState>(std::move(seams)));
    // The clock is pinned so that recorded peer contact and attempt times are deterministic.
    rd::set_fake_clock(rd::MonoInstant(std::chrono::hours(1)));
  }

  std::vector<Sent> sent;      // by the session's sender (the peer's way)
  std::vector<Sent> answered;  // by the answer seam (the strangers' way)
  // This is read on every send, so a test can flip it between calls.
  bool fail = false;
  int discovery_stops = 0;
};

TEST_F(Pairing, ConfirmSendsAcceptanceRecordsSlaveSessionAndStopsDiscovery) {
  // `INITIATOR` is set beforehand so the test can show that a successful confirm clears it. A
  // second argument of false marks an incoming attempt, which is what `rdp_confirm` requires for
  // the same address.
  rd::INITIATOR().store(true);
  ASSERT_EQ(rd::begin_pairing("10.0.0.7", false), rd::BeginPairing::Started);
  EXPECT_TRUE(run(rd::rdp_confirm("10.0.0.7", std::nullopt, std::string("dev-7"), std::nullopt, rd::RdpDir::Bottom)));

  ASSERT_EQ(sent.size(), 1u);
  // The peer's address gains port 40001 as the destination.
  EXPECT_EQ(sent[0].dest, "10.0.0.7:40001");
  // Our own identity, no trust_uuid key when none was given, the run's session id.
  rd::RdpConfirmInfo expected;
  expected.device_id = global::DEVICE_ID();
  expected.name = global::HOST_NAME();
  expected.os_info = global::OS_INFO();
  expected.session_id = rd::PROCESS_SESSION_ID();
  expected.screen_resolution = rd::ScreenResolution{1440, 900};
  EXPECT_EQ(sent[0].text, rd::session_datagram_text(rd::rdp_notify_value(rd::RdpNotifyType::RequestConfirm, expected)));
  EXPECT_EQ(sent[0].text.find("trust_uuid"), std::string::npos);

  // A successful confirm makes us the inactive slave, facing the direction that was passed in. It
  // keeps the peer's name empty because none was given, stamps peer contact, ends the attempt and
  // stops discovery once.
  auto c = rd::RDP_CONF().snapshot();
  EXPECT_EQ(c.peer.addr, "10.0.0.7");
  EXPECT_EQ(c.peer.device_id, "dev-7");
  EXPECT_EQ(c.peer.name, "");
  EXPECT_EQ(c.role, rd::RemoteRole::Slave);
  EXPECT_FALSE(c.active);
  EXPECT_EQ(c.dir, rd::RdpDir::Bottom);
  EXPECT_EQ(rd::get_current_state(), rd::RemoteState::SlaveIdle);
  EXPECT_TRUE(rd::last_peer_contact());
  EXPECT_FALSE(rd::pending_pairing());
  EXPECT_FALSE(rd::INITIATOR().load());
  EXPECT_EQ(discovery_stops, 1);
}

TEST_F(Pairing, ConfirmWithoutMatchingIncomingAttemptSendsNothing) {
  // With no attempt at all, and then with only an outgoing one, the confirm is refused before
  // anything is sent.
  EXPECT_FALSE(run(rd::rdp_confirm("10.0.0.7", std::nullopt, std::nullopt, std::nullopt, rd::RdpDir::Left)));
  rd::begin_pairing("10.0.0.7", true);  // our own outgoing attempt does not count
  EXPECT_FALSE(run(rd::rdp_confirm("10.0.0.7", std::nullopt, std::nullopt, std::nullopt, rd::RdpDir::Left)));
  EXPECT_TRUE(sent.empty());
  EXPECT_TRUE(rd::RDP_CONF().snapshot().peer.addr.empty());
  EXPECT_EQ(discovery_stops, 0);
}

TEST_F(Pairing, ConfirmSendFailureEndsAttemptAndRecordsNothing) {
  fail = true;
  rd::begin_pairing("10.0.0.7", false);
  // A failed send returns false. The trust token still went out in the datagram, yet the attempt
  // is ended, no peer or contact is stored and discovery keeps running.
  EXPECT_FALSE(run(rd::rdp_confirm("10.0.0.7", std::string("tok"), std::nullopt, std::string("n"), rd::RdpDir::Left)));
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_NE(sent[0].text.find(R"("trust_uuid":"tok")"), std::string::npos);
  EXPECT_TRUE(rd::RDP_CONF().snapshot().peer.addr.empty());
  EXPECT_FALSE(rd::pending_pairing());
  EXPECT_FALSE(rd::last_peer_contact());
  EXPECT_EQ(discovery_stops, 0);
}

// Refusals answer a computer that is no peer: they go the strangers' way, never the peer's.
TEST_F(Pairing, RejectSendsRefusalAndEndsAttemptEvenWhenTheSendFails) {
  rd::begin_pairing("10.0.0.8", false);
  // The refusal goes through the `answer` seam to port 40001 as a fixed JSON envelope whose `addr`
  // and `source_addr` fields are empty. The attempt is ended whether the answer succeeds or fails.
  EXPECT_TRUE(run(rd::rdp_reject("10.0.0.8", std::string("u"))));
  ASSERT_EQ(answered.size(), 1u);
  EXPECT_EQ(answered[0].dest, "10.0.0.8:40001");
  EXPECT_EQ(
      answered[0].text,
      R"({"evt_type":"RemoteDesk","evt_data":{"evt_type":"RequestReject","evt_data":{"addr":"","trust_uuid":"u"}},"source_addr":""})");
  EXPECT_FALSE(rd::pending_pairing());

  fail = true;
  rd::begin_pairing("10.0.0.8", false);
  EXPECT_FALSE(run(rd::rdp_reject("10.0.0.8", std::nullopt)));
  EXPECT_FALSE(rd::pending_pairing());

  // The busy answer touches no attempt.
  fail = false;
  rd::begin_pairing("10.0.0.9", false);
  EXPECT_TRUE(rd::send_pair_reject_message("10.0.0.8", std::nullopt));
  EXPECT_TRUE(rd::is_pairing("10.0.0.9", false));
  EXPECT_EQ(answered.size(), 3u);
  EXPECT_NE(answered[2].text.find(R"("reason":"busy")"), std::string::npos);
  EXPECT_TRUE(sent.empty());
  EXPECT_FALSE(rd::send_pair_reject_message("10.0.0.8:1", std::nullopt));  // no numeric destination
  EXPECT_EQ(answered.size(), 3u);

  // A session without the answer seam never claims a refusal left, nor sends it the peer's way.
  rd::SessionSeams only_sender;
  only_sender.sender = [this](std::string dest, std::string text) -> asio::awaitable<lib::Status> {
    sent.push_back({dest, text});
    co_return lib::Status{};
  };
  rd::install_session(std::make_shared<rd::SessionState>(std::move(only_sender)));
  EXPECT_FALSE(rd::send_pair_reject_message("10.0.0.8", std::nullopt));
  EXPECT_TRUE(sent.empty());
}

TEST_F(Pairing, DestinationsMustBeNumericIpv4) {
  // An empty or non-numeric peer address never reaches the sender.
  for (const char* addr : {"", "localhost", "fe80::1", "10.0.0.256", "10.0.0.1 "}) {
    // Each bad address fails with the same message, and `sent` stays empty.
    auto out = run(rd::send_rdp_notify(addr, rd::RdpNotifyType::Heartbeat, std::string()));
    EXPECT_FALSE(out.ok()) << addr;
    EXPECT_EQ(out.error(), "no addresses to send data to") << addr;
  }
  EXPECT_TRUE(sent.empty());
  // A destination must be host:port with a non-empty host and a port from 1 to 65535. A bare
  // address fails.
  EXPECT_TRUE(rd::is_numeric_ipv4_dest("10.0.0.1:40001"));
  EXPECT_FALSE(rd::is_numeric_ipv4_dest("10.0.0.1"));
  EXPECT_FALSE(rd::is_numeric_ipv4_dest("10.0.0.1:0"));
  EXPECT_FALSE(rd::is_numeric_ipv4_dest("10.0.0.1:65536"));
  EXPECT_FALSE(rd::is_numeric_ipv4_dest(":40001"));

  // Without a wired sender every send fails.
  rd::set_session_sender(nullptr);
  EXPECT_FALSE(run(rd::send_rdp_notify("10.0.0.1", rd::RdpNotifyType::Heartbeat, std::string())).ok());
}

}  // namespace
