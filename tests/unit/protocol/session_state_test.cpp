// Session record, pairing attempt with its 65-second life, peer contact, give-back gate and the
// automatic-connection tie-break. Timing runs on the settable clock.
#include <gtest/gtest.h>

#include <chrono>

#include "service/remote_desk/session/session.h"
#include "service/remote_desk/session/state.h"
#include "unit/protocol/test_env.h"

namespace rd = service::remote_desk;
using namespace std::chrono_literals;
using rd::BeginPairing;

namespace {

class SessionState : public ::testing::Test {
 protected:
  void SetUp() override {
    rd::install_session(std::make_shared<rd::SessionState>());
    rd::set_fake_clock(rd::MonoInstant(1000s));
  }
};

TEST_F(SessionState, StartsAsMasterIdleWithoutPeerFacingLeft) {
  auto c = rd::RDP_CONF().snapshot();
  EXPECT_TRUE(c.peer.addr.empty());
  EXPECT_EQ(c.dir, rd::RdpDir::Left);
  EXPECT_EQ(rd::get_current_state(), rd::RemoteState::MasterIdle);

  const std::pair<rd::RemoteRole, bool> combos[] = {
      {rd::RemoteRole::Master, true}, {rd::RemoteRole::Slave, false}, {rd::RemoteRole::Slave, true}};
  const rd::RemoteState expected[] = {rd::RemoteState::MasterControl, rd::RemoteState::SlaveIdle,
                                      rd::RemoteState::SlaveControlled};
  for (int i = 0; i < 3; ++i) {
    rd::RDP_CONF().write([&](rd::RdpConf& c) {
      c.role = combos[i].first;
      c.active = combos[i].second;
    });
    EXPECT_EQ(rd::get_current_state(), expected[i]);
  }
}

TEST_F(SessionState, PairingAttemptLifecycle) {
  EXPECT_EQ(rd::begin_pairing("10.0.0.2", true), BeginPairing::Started);
  // Another address, or the same one the other way, is busy and leaves the attempt alone.
  EXPECT_EQ(rd::begin_pairing("10.0.0.3", true), BeginPairing::Busy);
  EXPECT_EQ(rd::begin_pairing("10.0.0.2", false), BeginPairing::Busy);
  EXPECT_TRUE(rd::is_pairing("10.0.0.2", true));
  EXPECT_FALSE(rd::is_pairing("10.0.0.2", false));

  // Refreshed at 64 s, alive 65 s after the refresh, replaced just past it.
  rd::advance_fake_clock(64s);
  EXPECT_EQ(rd::begin_pairing("10.0.0.2", true), BeginPairing::Refreshed);
  rd::advance_fake_clock(65s);
  EXPECT_EQ(rd::begin_pairing("10.0.0.3", false), BeginPairing::Busy);  // exactly 65 s: not expired
  rd::advance_fake_clock(1ns);
  EXPECT_EQ(rd::begin_pairing("10.0.0.3", false), BeginPairing::Started);  // expired: replaced
  EXPECT_FALSE(rd::is_pairing("10.0.0.2", true));

  // An expired attempt still matches is_pairing and finish_pairing.
  rd::advance_fake_clock(10min);
  EXPECT_TRUE(rd::is_pairing("10.0.0.3", false));
  EXPECT_FALSE(rd::finish_pairing("10.0.0.3", true));  // wrong direction keeps it
  EXPECT_FALSE(rd::finish_pairing("10.0.0.30", false));
  EXPECT_TRUE(rd::finish_pairing("10.0.0.3", false));
  EXPECT_FALSE(rd::pending_pairing());

  // The same address and direction after expiry starts afresh.
  EXPECT_EQ(rd::begin_pairing("10.0.0.4", true), BeginPairing::Started);
  rd::advance_fake_clock(66s);
  EXPECT_EQ(rd::begin_pairing("10.0.0.4", true), BeginPairing::Started);
  rd::clear_pairing();
  EXPECT_FALSE(rd::is_pairing("10.0.0.4", true));
}

TEST_F(SessionState, BeginPairingIsBusyDuringASession) {
  rd::RDP_CONF().write([](rd::RdpConf& c) { c.peer.addr = "10.0.0.9"; });
  EXPECT_EQ(rd::begin_pairing("10.0.0.2", true), BeginPairing::Busy);
  EXPECT_FALSE(rd::pending_pairing());
}

TEST_F(SessionState, CompleteConnectionRecordsPeerAndKeepsRole) {
  rd::RDP_CONF().write([](rd::RdpConf& c) {
    c.role = rd::RemoteRole::Master;
    c.dir = rd::RdpDir::Top;
  });
  rd::begin_pairing("192.168.1.9", true);
  EXPECT_TRUE(rd::rdp_complete_connection("192.168.1.9", std::nullopt, std::nullopt));
  auto c = rd::RDP_CONF().snapshot();
  EXPECT_EQ(c.peer.addr, "192.168.1.9");
  EXPECT_EQ(c.peer.name, "");
  EXPECT_EQ(c.peer.os_info, "");
  EXPECT_FALSE(c.peer.device_id);
  EXPECT_EQ(c.role, rd::RemoteRole::Master);
  EXPECT_EQ(c.dir, rd::RdpDir::Top);
  EXPECT_FALSE(rd::pending_pairing());
  EXPECT_EQ(rd::last_peer_contact(), rd::mono_now());

  // The same peer may be completed again (names refreshed); another address never takes over.
  EXPECT_TRUE(rd::rdp_complete_connection("192.168.1.9", std::string("id"), std::string("desk")));
  EXPECT_EQ(rd::RDP_CONF().snapshot().peer.name, "desk");
  rd::begin_pairing("192.168.1.10", true);  // busy: a session exists, nothing stored
  EXPECT_FALSE(rd::rdp_complete_connection("192.168.1.10", std::string("other"), std::string("x")));
  EXPECT_EQ(rd::RDP_CONF().snapshot().peer.addr, "192.168.1.9");
  EXPECT_EQ(rd::RDP_CONF().snapshot().peer.device_id, "id");
}

TEST_F(SessionState, CompleteConnectionRefusesAddressesThatAreNotIpv4) {
  for (const char* bad : {"", "fe80::1", "host.local", "10.0.0.1:40001"}) {
    EXPECT_FALSE(rd::rdp_complete_connection(bad, std::nullopt, std::nullopt)) << bad;
    EXPECT_TRUE(rd::RDP_CONF().snapshot().peer.addr.empty()) << bad;
  }
  EXPECT_FALSE(rd::last_peer_contact());
}

TEST_F(SessionState, PeerContactFollowsTheClock) {
  EXPECT_FALSE(rd::last_peer_contact());
  rd::update_peer_contact();
  auto first = rd::last_peer_contact();
  rd::advance_fake_clock(2s);
  rd::update_peer_contact();
  EXPECT_EQ(*rd::last_peer_contact() - *first, 2s);
  rd::clear_peer_contact();
  EXPECT_FALSE(rd::last_peer_contact());
}

TEST_F(SessionState, GiveBackGate) {
  // Armed: the answer is the argument.
  EXPECT_TRUE(rd::should_give_back_control(true));
  EXPECT_FALSE(rd::should_give_back_control(false));

  // Disarmed: at the edge within 500 ms holds; past 500 ms re-arms without giving back.
  rd::disarm_give_back();
  EXPECT_FALSE(rd::should_give_back_control(true));
  rd::advance_fake_clock(500ms);
  EXPECT_FALSE(rd::should_give_back_control(true));  // exactly 500 ms: still held
  rd::advance_fake_clock(100ms);
  EXPECT_FALSE(rd::should_give_back_control(true));  // re-arms
  EXPECT_TRUE(rd::should_give_back_control(true));

  // Disarmed: a call away from the edge re-arms at once.
  rd::disarm_give_back();
  EXPECT_FALSE(rd::should_give_back_control(false));
  EXPECT_TRUE(rd::should_give_back_control(true));
}

std::vector<rd::IpInfo> addrs(std::initializer_list<const char*> ips) {
  std::vector<rd::IpInfo> out;
  for (auto ip : ips) out.push_back({ip, "eth0"});
  return out;
}

TEST(TieBreak, NearestLocalAddressDecides) {
  struct Case {
    std::vector<rd::IpInfo> local;
    const char* peer;
    const char* chosen;  // nullptr: none
    bool initiates;
  };
  const Case cases[] = {
      {addrs({"127.0.0.1", "192.168.1.7", "10.0.0.3"}), "192.168.1.9", "192.168.1.7", true},
      {addrs({"127.0.0.1", "192.168.1.12", "10.0.0.3"}), "192.168.1.9", "192.168.1.12", false},
      {addrs({"127.0.0.1", "10.0.0.5", "192.168.1.5"}), "192.168.1.9", "192.168.1.5", true},
      {addrs({"192.168.1.20"}), "192.168.1.9", "192.168.1.20", false},
      {addrs({"10.0.0.6", "10.0.0.7"}), "10.0.0.4", "10.0.0.7", false},  // equal prefixes: later wins
      {addrs({"10.0.0.3", "10.0.0.5"}), "10.0.0.4", "10.0.0.5", false},  // 29 vs 31 bits
      {addrs({"10.0.0.7", "10.0.0.6"}), "10.0.0.4", "10.0.0.6", false},  // 30 bits each: later wins
      {addrs({"10.0.0.1", "10.0.0.3"}), "10.0.0.2", "10.0.0.3", false},  // 30 vs 31 bits
      {addrs({"10.0.0.3", "10.0.0.1"}), "10.0.0.2", "10.0.0.3", false},  // longer prefix wins in any order
      {addrs({"172.16.0.9", "10.0.0.1", "10.0.0.0"}), "10.0.0.2", "10.0.0.0", true},
      {addrs({"10.0.0.4"}), "10.0.0.4", "10.0.0.4", false},  // equal to the peer
      {addrs({"127.0.0.1"}), "10.0.0.4", nullptr, false},
      {addrs({"not-an-ip", "fe80::1", "127.1.2.3"}), "10.0.0.4", nullptr, false},
      {addrs({"0.0.0.0"}), "10.0.0.4", "0.0.0.0", true},
  };
  for (const auto& c : cases) {
    auto peer = rd::parse_ipv4(c.peer);
    ASSERT_TRUE(peer);
    auto got = rd::nearest_local_ipv4(*peer, c.local);
    if (c.chosen) {
      ASSERT_TRUE(got) << c.peer;
      EXPECT_EQ(rd::ipv4_text(*got), c.chosen) << c.peer;
    } else {
      EXPECT_FALSE(got) << c.peer;
    }
    EXPECT_EQ(rd::should_initiate_automatic_with(c.peer, c.local), c.initiates) << c.peer;
  }
  // The two sides of one subnet agree.
  EXPECT_NE(rd::should_initiate_automatic_with("192.168.1.9", addrs({"192.168.1.7"})),
            rd::should_initiate_automatic_with("192.168.1.7", addrs({"192.168.1.9"})));
  // A peer address that is not dotted IPv4 never initiates.
  for (const char* peer : {"fe80::1", "", "desk.local", "192.168.1.09", "192.168.1", "256.1.1.1"})
    EXPECT_FALSE(rd::should_initiate_automatic_with(peer, addrs({"10.0.0.1"}))) << peer;
  EXPECT_FALSE(rd::should_initiate_automatic("fe80::1"));
}

TEST(TieBreak, PeerDestination) {
  EXPECT_EQ(rd::get_peer_dest("10.0.0.5"), "10.0.0.5:40001");
  EXPECT_EQ(rd::get_peer_dest("192.168.1.20"), "192.168.1.20:40001");
}

}  // namespace
