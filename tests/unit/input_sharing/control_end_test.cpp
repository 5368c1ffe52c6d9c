// The end of control on the controlled computer: whatever way it ends, nothing the peer pressed
// stays down, a release held back by a full queue is not lost at a reset, a move read before a
// give-back never lands after the park; and on the controlling side, control leaves only once a
// pin already decided has landed.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "env.h"
#include "platform/fake/fake_injector.h"
#include "service/remote_desk/input/handover.h"
#include "service/remote_desk/input/injection.h"
#include "service/remote_desk/input/input_sharing.h"
#include "service/remote_desk/input/keycodes.h"
#include "service/remote_desk/session/geometry.h"
#include "unit/sessions/fixture.h"

namespace {

using namespace service::remote_desk;
using sessions_test::SessionTest;
using namespace std::chrono_literals;

// A recording injector whose wheel waits while its gate is closed: the test holds the injection
// thread there to fill the queue behind it.
class GatedInjector : public platform::fake::RecordingInjector {
 public:
  void wheel(int v, int h) override {
    {
      std::unique_lock lk(gate_m_);
      ++entered_;
      gate_cv_.notify_all();
      gate_cv_.wait(lk, [&] { return open_; });
    }
    RecordingInjector::wheel(v, h);
  }
  void close_gate() {
    std::lock_guard lk(gate_m_);
    open_ = false;
  }
  void open_gate() {
    std::lock_guard lk(gate_m_);
    open_ = true;
    gate_cv_.notify_all();
  }
  bool wait_entered(int n) {
    std::unique_lock lk(gate_m_);
    return gate_cv_.wait_for(lk, 30s, [&] { return entered_ >= n; });
  }

 private:
  std::mutex gate_m_;
  std::condition_variable gate_cv_;
  bool open_ = true;
  int entered_ = 0;
};

std::string key_call(std::uint16_t mac, bool down) {
  return "key " + std::to_string(*x11_from_mac_keycode(mac)) + (down ? " down" : " up");
}

// This computer controlled by the peer 10.9.0.2 (edge Right), with an injection engine and the
// input service's reset hooks.
class ControlEndTest : public SessionTest {
 protected:
  void SetUp() override {
    SessionTest::SetUp();
    add_reset_hooks(input_reset_hooks());
    input_sharing_test::cursor()->set_position(std::pair{1919.0, 540.0});
    injector = std::make_shared<GatedInjector>();
    engine.start(injector);
    set_input_engine_for_tests(&engine);
    controlled();
  }
  void TearDown() override {
    set_after_state_check_hook_for_tests(nullptr);
    injector->open_gate();
    set_input_engine_for_tests(nullptr);
    engine.stop();
    for (int i = 0; i < 3000 && handover_messages_in_flight() > 0; ++i) std::this_thread::sleep_for(10ms);
    RDP_CONF().write([](RdpConf& c) { c = RdpConf{}; });
    SessionTest::TearDown();
  }
  static void controlled() {
    RDP_CONF().write([](RdpConf& c) {
      c.peer.addr = "10.9.0.2";
      c.dir = RdpDir::Right;
      c.role = RemoteRole::Slave;
      c.active = true;
    });
  }
  // Waits until the injection thread has executed everything queued so far (a warp to 7,7 last).
  std::vector<std::string> drained() {
    engine.push(inject::Warp{7, 7});
    for (int i = 0; i < 3000; ++i) {
      auto calls = injector->calls();
      if (!calls.empty() && calls.back() == "warp 7 7") {
        calls.pop_back();
        return calls;
      }
      std::this_thread::sleep_for(10ms);
    }
    ADD_FAILURE() << "the injection thread did not drain";
    return injector->calls();
  }

  std::shared_ptr<GatedInjector> injector;
  InjectionEngine engine;
};

TEST_F(ControlEndTest, EveryWayControlEndsReleasesWhatThePeerStillHoldsDown) {
  struct Way {
    const char* name;
    std::function<void()> end;
    std::vector<std::string> after;  // what follows the releases
  };
  const Way ways[] = {
      // The pointer the peer drives reaches this screen's edge: released where it is, then parked.
      {"give-back", [] { slave_give_control_back(); }, {"warp 1880 540"}},
      // The peer's Release (a Release is taken while this side drives the peer): released before
      // the pointer goes to its entry point.
      {"Release",
       [] {
         RDP_CONF().write([](RdpConf& c) { c.role = RemoteRole::Master; });
         handle_toc(toc::Release{0.0f, 0.5f});
       },
       {"abs 1880 540"}},
      {"session end", [] { end_session_by_peer(PeerEnd::Silence, pairing_generation()); }, {}},
  };
  for (const auto& way : ways) {
    SCOPED_TRACE(way.name);
    controlled();
    injector->clear();
    handle_toc(toc::MouseClick{MouseAction::Left, InputState::Press});
    handle_toc(toc::Keyboard{InputState::Press, 0x41, types::GlobalPlat::Windows});  // A
    handle_toc(toc::Keyboard{InputState::Press, 0xA0, types::GlobalPlat::Windows});  // left Shift
    handle_toc(toc::Keyboard{InputState::Release, 0xA0, types::GlobalPlat::Windows});
    ASSERT_TRUE(injector->wait_calls(4));  // a drag, a key held: executed before control ends
    way.end();
    std::vector<std::string> want{"button L down",       key_call(0x00, true),  key_call(0x38, true),
                                  key_call(0x38, false), key_call(0x00, false), "button L up"};
    want.insert(want.end(), way.after.begin(), way.after.end());
    EXPECT_EQ(drained(), want);
    EXPECT_EQ(engine.modifier_flags(), 0u);
  }
}

// On arrival the release finds the queue full and is left for the loop; the session ends before
// the loop gets to it, and the loop then drops it (no peer any more). The button still goes up.
TEST_F(ControlEndTest, AReleaseLeftForTheLoopByAFullQueueIsNotLostWhenTheSessionEnds) {
  const RdpTocType press = toc::MouseClick{MouseAction::Left, InputState::Press};
  const RdpTocType release = toc::MouseClick{MouseAction::Left, InputState::Release};
  ASSERT_TRUE(handle_toc_on_arrival(press));
  ASSERT_TRUE(injector->wait_calls(1));
  injector->close_gate();
  ASSERT_TRUE(engine.push(inject::Scroll{0, -1}));
  ASSERT_TRUE(injector->wait_entered(1));
  while (engine.try_push(inject::Scroll{0, 0})) {
  }
  EXPECT_FALSE(handle_toc_on_arrival(release));  // full: the loop's
  std::thread reset([] { reset_session_for_tests(kReasonLocalDisconnect); });
  injector->open_gate();
  reset.join();
  handle_toc(release);  // the loop, after the reset: dropped
  EXPECT_EQ(drained(), (std::vector<std::string>{"button L down", "wheel 1 0", "button L up"}));
}

// A give-back lands after the move found this computer controlled and before it is queued: the
// move carries the generation read before the check, so it is not executed after the park warp,
// on either path (where the datagram is read, the loop).
TEST_F(ControlEndTest, AMoveReadAroundAGiveBackNeverLandsAfterThePark) {
  const std::function<void(const RdpTocType&)> paths[] = {
      [](const RdpTocType& m) { (void)handle_toc_on_arrival(m); },
      [](const RdpTocType& m) { handle_toc(m); },
  };
  for (const auto& path : paths) {
    controlled();
    injector->clear();
    set_after_state_check_hook_for_tests([] { slave_give_control_back(); });
    path(toc::MouseMove{5, 0});
    set_after_state_check_hook_for_tests(nullptr);
    EXPECT_EQ(drained(), std::vector<std::string>{"warp 1880 540"});
  }
}

// A cursor whose next warp waits until the test lets it go; every association change since then is
// recorded with the control state at that moment.
class BlockingCursor : public platform::Cursor {
 public:
  std::optional<std::pair<double, double>> position() override { return std::pair{1919.0, 540.0}; }
  void warp(double, double) override {
    std::unique_lock lk(m_);
    if (!block_) return;
    entered_ = true;
    cv_.notify_all();
    cv_.wait(lk, [&] { return !block_; });
  }
  void associate(bool associated) override {
    const std::string state = remote_state_name(get_current_state());
    std::lock_guard lk(m_);
    log_.push_back((associated ? "associate in " : "dissociate in ") + state);
  }
  void block_next_warp() {
    std::lock_guard lk(m_);
    block_ = true;
    entered_ = false;
    log_.clear();
  }
  bool wait_entered() {
    std::unique_lock lk(m_);
    return cv_.wait_for(lk, 30s, [&] { return entered_; });
  }
  void let_go() {
    std::lock_guard lk(m_);
    block_ = false;
    cv_.notify_all();
  }
  std::vector<std::string> log() {
    std::lock_guard lk(m_);
    return log_;
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  bool block_ = false;
  bool entered_ = false;
  std::vector<std::string> log_;
};

// This computer drives the peer; a pin has passed its check and waits in its warp while `leave`
// (the peer crossing in, the peer's Release, the session's end) runs on another thread. `leave` is
// given a generous while to finish before the pin goes on: an unguarded one finishes in it and the
// pin then lands after it.
class PinRaceTest : public SessionTest {
 protected:
  void SetUp() override {
    SessionTest::SetUp();
    set_input_engine_for_tests(nullptr);
    add_reset_hooks(input_reset_hooks());
    platform::set_cursor(cursor);
    RDP_CONF().write([](RdpConf& c) {
      c.peer.addr = "10.9.0.2";
      c.dir = RdpDir::Right;
      c.role = RemoteRole::Master;
      c.active = true;
    });
    set_lock_anchor(PointF{1919, 540});
  }
  void TearDown() override {
    cursor->let_go();
    platform::set_cursor(input_sharing_test::cursor());
    STRICT_LOCK_ENGAGED().store(false);
    RDP_CONF().write([](RdpConf& c) { c = RdpConf{}; });
    SessionTest::TearDown();
  }
  void race_a_pin_with(const std::function<void()>& leave) {
    cursor->block_next_warp();
    std::thread pin([] { EXPECT_TRUE(pin_cursor_while_controlling()); });
    ASSERT_TRUE(cursor->wait_entered());
    std::mutex m;
    std::condition_variable cv;
    bool left = false;
    std::thread leaving([&] {
      leave();
      std::lock_guard lk(m);
      left = true;
      cv.notify_all();
    });
    {
      std::unique_lock lk(m);
      cv.wait_for(lk, 500ms, [&] { return left; });
    }
    cursor->let_go();
    pin.join();
    leaving.join();
  }
  std::shared_ptr<BlockingCursor> cursor = std::make_shared<BlockingCursor>();
};

TEST_F(PinRaceTest, ControlLeavesOnlyAfterAPinInProgressHasLanded) {
  const std::pair<const char*, std::function<void()>> ways[] = {
      {"the peer crosses in", [] { become_controlled(0.0f, 0.5f); }},
      {"session end", [] { end_session_by_peer(PeerEnd::Disconnect, pairing_generation()); }},
      {"the peer's Release",
       [] {
         handle_toc(toc::Release{0.0f, 0.5f});
       }},
  };
  for (const auto& [name, leave] : ways) {
    SCOPED_TRACE(name);
    RDP_CONF().write([](RdpConf& c) {
      c.peer.addr = "10.9.0.2";
      c.role = RemoteRole::Master;
      c.active = true;
    });
    race_a_pin_with(leave);
    const auto log = cursor->log();
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log.front(), "dissociate in MasterControl");  // the pin, before control left
    EXPECT_EQ(log.back().rfind("associate in ", 0), 0u);    // then free again
    EXPECT_FALSE(STRICT_LOCK_ENGAGED().load());
    EXPECT_NE(get_current_state(), RemoteState::MasterControl);
  }
}

// Ending the strict lock (the reset's step) while a pin is under way: the mouse ends up free and
// the strict lock off, whichever thread gets there first.
TEST_F(PinRaceTest, EndingTheStrictLockWaitsForAPinInProgress) {
  race_a_pin_with([] { disable_strict_mouse_lock(); });
  const auto log = cursor->log();
  EXPECT_EQ(log, (std::vector<std::string>{"dissociate in MasterControl", "associate in MasterControl"}));
  EXPECT_FALSE(STRICT_LOCK_ENGAGED().load());
}

}  // namespace
