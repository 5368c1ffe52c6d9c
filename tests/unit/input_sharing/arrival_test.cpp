// Forwarded input acted on where the datagram is read: taken only when the session loop has
// handled every datagram before it, never Init or Release, never from another address; what is
// taken is not handled a second time by the loop.
#include <gtest/gtest.h>

#include "platform/fake/fake_injector.h"
#include "service/remote_desk/input/injection.h"
#include "service/remote_desk/input/input_sharing.h"
#include "unit/sessions/fixture.h"

namespace {

using namespace service::remote_desk;
using sessions_test::SessionTest;

std::string toc_msg(const std::string& payload) { return R"({"evt_type":"RequestToC","evt_data":)" + payload + "}"; }

class ArrivalTest : public SessionTest {
 protected:
  void SetUp() override {
    SessionTest::SetUp();
    SessionMessageHandlers h;
    h.input = handle_input_message;
    h.input_on_arrival = take_input_on_arrival;
    add_session_message_handlers(std::move(h));
    set_peer("10.9.0.2");
    RDP_CONF().write([](RdpConf& c) {
      c.dir = RdpDir::Left;
      c.role = RemoteRole::Slave;
      c.active = true;
    });
    injector = std::make_shared<platform::fake::RecordingInjector>();
    engine.start(injector);
    set_input_engine_for_tests(&engine);
    // Whatever earlier tests left numbered: the loop has handled it.
    types::GlobalUdpEvent caught_up = arrive("10.9.0.2", R"({"evt_type":"Heartbeat","evt_data":""})");
    loop_done(caught_up);
  }
  void TearDown() override {
    set_input_engine_for_tests(nullptr);
    engine.stop();
    RDP_CONF().write([](RdpConf& c) {
      c.peer.addr.clear();
      c.active = false;
      c.role = RemoteRole::Master;
    });
    SessionTest::TearDown();
  }
  // As the endpoint: the datagram read and stamped, then the receive hook.
  static types::GlobalUdpEvent arrive(const std::string& source, const std::string& message_json) {
    types::GlobalUdpEvent ev;
    ev.evt_data = sjson::parse_untyped(message_json);
    ev.source_addr = source;
    note_peer_datagram(ev);
    return ev;
  }
  // As the loop: handles the envelope, then notes it done.
  static void loop_handles(const types::GlobalUdpEvent& ev) {
    boost::asio::io_context io;
    boost::asio::co_spawn(io, handle_udp_event(ev), boost::asio::detached);
    io.run();
    loop_done(ev);
  }
  static void loop_done(const types::GlobalUdpEvent& ev) { note_loop_handled(ev); }

  std::shared_ptr<platform::fake::RecordingInjector> injector;
  InjectionEngine engine;
};

TEST_F(ArrivalTest, InputIsTakenOnlyWhenTheLoopHasHandledWhatCameBefore) {
  // A datagram the loop has not handled yet holds up the input behind it.
  const auto beat = arrive("10.9.0.2", R"({"evt_type":"Heartbeat","evt_data":""})");
  const auto held = arrive("10.9.0.2", toc_msg(R"({"MouseMove":[4,0]})"));
  EXPECT_FALSE(held.taken_on_arrival);
  loop_handles(beat);
  loop_handles(held);
  ASSERT_TRUE(injector->wait_calls(1));
  // Now nothing is ahead of it: taken at once, and the loop does not inject it again.
  const auto taken = arrive("10.9.0.2", toc_msg(R"({"MouseMove":[0,6]})"));
  EXPECT_TRUE(taken.taken_on_arrival);
  ASSERT_TRUE(injector->wait_calls(2));
  loop_handles(taken);
  const auto click = arrive("10.9.0.2", toc_msg(R"({"MouseClick":["Left","Press"]})"));
  EXPECT_TRUE(click.taken_on_arrival);
  loop_handles(click);
  const auto key = arrive("10.9.0.2", toc_msg(R"({"Keyboard":["Press",65,"Windows"]})"));
  EXPECT_TRUE(key.taken_on_arrival);
  loop_handles(key);
  ASSERT_TRUE(injector->wait_calls(4));
  const auto calls = injector->calls();
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_EQ(calls[0], "rel 4 0");
  EXPECT_EQ(calls[1], "rel 0 6");
  EXPECT_EQ(calls[2], "button L down");
  EXPECT_EQ(calls[3].rfind("key ", 0), 0u);
}

TEST_F(ArrivalTest, HandOverOtherSendersAndOtherStatesStayWithTheLoopRules) {
  RDP_CONF().write([](RdpConf& c) { c.active = false; });  // SlaveIdle: the peer's Init is taken
  // Init and Release change the state: always the loop's.
  const auto init = arrive("10.9.0.2", toc_msg(R"({"Init":[0.0,0.5]})"));
  EXPECT_FALSE(init.taken_on_arrival);
  // Input queued behind it waits for the loop too, and follows it.
  const auto move = arrive("10.9.0.2", toc_msg(R"({"MouseMove":[1,1]})"));
  EXPECT_FALSE(move.taken_on_arrival);
  loop_handles(init);
  loop_handles(move);
  ASSERT_TRUE(injector->wait_calls(2));
  EXPECT_EQ(injector->calls()[0].rfind("abs ", 0), 0u);  // the entry point first
  EXPECT_EQ(injector->calls()[1], "rel 1 1");
  // Another address: neither taken nor injected by the loop.
  const auto stranger = arrive("10.9.0.9", toc_msg(R"({"MouseMove":[2,2]})"));
  EXPECT_FALSE(stranger.taken_on_arrival);
  loop_handles(stranger);
  // Not controlled: taken and dropped, as the loop drops it.
  RDP_CONF().write([](RdpConf& c) { c.active = false; });
  const auto idle = arrive("10.9.0.2", toc_msg(R"({"MouseMove":[3,3]})"));
  EXPECT_TRUE(idle.taken_on_arrival);
  loop_handles(idle);
  // A MacOS-tagged key while controlled: taken, nothing injected.
  RDP_CONF().write([](RdpConf& c) { c.active = true; });
  const auto mac_key = arrive("10.9.0.2", toc_msg(R"({"Keyboard":["Press",0,"MacOS"]})"));
  EXPECT_TRUE(mac_key.taken_on_arrival);
  loop_handles(mac_key);
  const auto last = arrive("10.9.0.2", toc_msg(R"({"MouseMove":[5,0]})"));
  loop_handles(last);
  ASSERT_TRUE(injector->wait_calls(3));
  EXPECT_EQ(injector->calls().back(), "rel 5 0");
  EXPECT_EQ(injector->calls().size(), 3u);
}

// Of another address's datagrams only what the loop acts on (the pairing handshake) holds the peer's
// input back: the rest never reaches the loop, which would never mark it handled. The loop may
// finish a later envelope before an earlier one (one of its two channels skipped); what it has
// finished stays finished.
TEST_F(ArrivalTest, OnlyWhatTheLoopActsOnFromAnotherAddressHoldsInputBack) {
  arrive("10.9.0.9", R"({"evt_type":"Heartbeat","evt_data":""})");
  const auto first = arrive("10.9.0.2", toc_msg(R"({"MouseMove":[1,0]})"));
  EXPECT_TRUE(first.taken_on_arrival);
  const auto request = arrive("10.9.0.9", sessions_test::kPairRequest);
  const auto held = arrive("10.9.0.2", toc_msg(R"({"MouseMove":[2,0]})"));
  EXPECT_FALSE(held.taken_on_arrival);
  ASSERT_TRUE(injector->wait_calls(1));
  loop_handles(held);
  ASSERT_TRUE(injector->wait_calls(2));  // injected before the next move, not merged with it
  loop_done(request);
  const auto after = arrive("10.9.0.2", toc_msg(R"({"MouseMove":[3,0]})"));
  EXPECT_TRUE(after.taken_on_arrival);
  ASSERT_TRUE(injector->wait_calls(3)) << ::testing::PrintToString(injector->calls());
  EXPECT_EQ(injector->calls(), (std::vector<std::string>{"rel 1 0", "rel 2 0", "rel 3 0"}));
}

}  // namespace
