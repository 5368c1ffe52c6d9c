// One control period through the capture loop over a scripted source and the program's own input
// sender (make_input_sender, over a recorder): what the period forwarded goes up on the peer when a
// chord fires and at every end of control, before an end this side makes tells the peer; the
// period's state starts fresh at the next crossing; a full queue ends the session here at once
// with its own reason; and a crossing whose control ended before its Init left sends nothing.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "capture_rig.h"
#include "commands/dispatcher.h"
#include "env.h"
#include "platform/fake/fake_capture.h"
#include "service/init/install.h"
#include "service/remote_desk/files/events.h"
#include "service/remote_desk/files/history.h"
#include "service/remote_desk/input/capture.h"
#include "service/remote_desk/input/chords.h"
#include "service/remote_desk/input/handover.h"
#include "service/remote_desk/input/input_sharing.h"
#include "service/remote_desk/input/keycodes.h"
#include "service/remote_desk/session/session_commands.h"
#include "unit/sessions/fixture.h"

namespace {

using namespace service::remote_desk;
using namespace input_sharing_test;
using sessions_test::SessionTest;

constexpr std::uint16_t kShift = 0x38, kControl = 0x3B, kA = 0x00, kC = 0x08, kL = 0x25, kD = 0x02;

RdpTocType kb(InputState s, std::int64_t code) { return toc::Keyboard{s, code, types::GlobalPlat::MacOS}; }
RdpTocType down(std::int64_t code) { return kb(InputState::Press, code); }
RdpTocType up(std::int64_t code) { return kb(InputState::Release, code); }
const RdpTocType kLeftDown = toc::MouseClick{MouseAction::Left, InputState::Press};
const RdpTocType kLeftUp = toc::MouseClick{MouseAction::Left, InputState::Release};
const RdpTocType kWheel = toc::MouseScroll{0, -1};

// This computer paired with 10.9.0.2 (edge Right), the capture loop running over a scripted
// source, the program's input sender recording what it sends, the input service's reset hooks.
class ControlPeriodTest : public SessionTest {
 protected:
  void SetUp() override {
    SessionTest::SetUp();
    add_reset_hooks(input_reset_hooks());
    set_input_engine_for_tests(nullptr);
    pair_again();
    sender = std::make_unique<InstalledSender>(make_input_sender(peer.sink()));
    src = std::make_shared<platform::fake::FakeCaptureSource>();
    set_capture_wake([s = src] { s->wake(); });
    loop = std::thread([this] { run_capture_loop(*src, stop); });
  }
  void TearDown() override {
    stop.store(true);
    src->wake();
    loop.join();
    set_capture_wake(nullptr);
    set_control_period_releasing_hook_for_tests(nullptr);
    sender.reset();
    (void)set_system_lock_shortcut(std::nullopt);
    (void)set_disconnect_shortcut(std::nullopt);
    RDP_CONF().write([](RdpConf& c) { c = RdpConf{}; });
    INITIATOR().store(false);
    SessionTest::TearDown();
  }
  static void pair_again() {
    RDP_CONF().write([](RdpConf& c) {
      c.peer.addr = "10.9.0.2";
      c.dir = RdpDir::Right;
      c.role = RemoteRole::Master;
      c.active = false;
    });
  }
  // The loop has handled everything pushed, and looked at the control after it.
  void settle() { ASSERT_TRUE(src->wait_handled()); }
  void push_key(std::uint16_t mac, bool press) {
    platform::CaptureEvent e;
    e.kind = platform::CaptureEvent::Kind::Key;
    e.keycode = *x11_from_mac_keycode(mac);
    e.press = press;
    src->push(e);
  }
  void push_button(int b, bool press) {
    platform::CaptureEvent e;
    e.kind = platform::CaptureEvent::Kind::Button;
    e.button = b;
    e.press = press;
    src->push(e);
  }
  // The pointer at the right edge moves on: the crossing.
  void cross() {
    input_sharing_test::cursor()->set_position(std::pair{1919.0, 540.0});
    platform::CaptureEvent e;
    e.dx = 4;
    src->push(e);
    settle();
    ASSERT_EQ(get_current_state(), RemoteState::MasterControl);
    ASSERT_TRUE(src->grabbed());
  }
  std::size_t inits_sent() const { return sent_of("RequestToC").size(); }
  std::vector<sessions_test::Sent> sent_of(const std::string& kind) const {
    std::vector<sessions_test::Sent> out;
    for (const auto& s : sent())
      if (s.message()["evt_type"] == kind) out.push_back(s);
    return out;
  }
  // Waits (up to 30 s: a busy machine) until `n` Init messages have gone out.
  bool wait_inits(std::size_t n) const {
    for (int i = 0; i < 3000; ++i) {
      if (inits_sent() >= n) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
  // What the peer got, once a wheel step pushed last has reached it (order is kept: everything
  // captured before it is in), without that step.
  std::vector<RdpTocType> peer_got_through_marker() {
    push_button(4, true);
    for (int i = 0; i < 3000; ++i) {
      auto got = peer.now();
      if (!got.empty() && got.back() == kWheel) {
        got.pop_back();
        return got;
      }
      std::this_thread::sleep_for(10ms);
    }
    ADD_FAILURE() << "the marker never reached the peer";
    return peer.now();
  }
  void wake_loop_on_control_change(bool on) {
    if (on) {
      set_capture_wake([s = src] { s->wake(); });
    } else {
      set_capture_wake(nullptr);
    }
  }
  static bool session_over() {
    for (int i = 0; i < 3000 && RDP_CONF().read([](const RdpConf& c) { return !c.peer.addr.empty(); }); ++i)
      std::this_thread::sleep_for(10ms);
    return RDP_CONF().read([](const RdpConf& c) { return c.peer.addr.empty(); });
  }
  // Paired again, nothing recorded at the peer, a crossing whose Init (the `inits`-th, counted
  // on) has gone out.
  bool cross_afresh(std::size_t& inits) {
    pair_again();
    peer.clear();
    cross();
    return !::testing::Test::HasFatalFailure() && wait_inits(++inits);
  }
  bool wait_no_handover_in_flight() {
    for (int i = 0; i < 3000 && handover_messages_in_flight() > 0; ++i) std::this_thread::sleep_for(10ms);
    return handover_messages_in_flight() == 0;
  }

  SentInput peer;
  std::unique_ptr<InstalledSender> sender;
  std::shared_ptr<platform::fake::FakeCaptureSource> src;
  std::atomic<bool> stop{false};
  std::thread loop;
};

// The lock chord keeps control: the chord's Shift and Escape, a Control held with them and a drag
// under way go up on the peer before the peer locks, and none of their later releases follows.
TEST_F(ControlPeriodTest, TheLockChordLeavesNothingDownOnThePeer) {
  ASSERT_TRUE(set_system_lock_shortcut("L"));
  cross();
  ASSERT_TRUE(wait_inits(1));
  push_button(1, true);
  push_key(kControl, true);
  push_key(kShift, true);
  push_key(kMacEscape, true);
  push_key(kL, true);
  for (const auto key : {kL, kMacEscape, kShift, kControl}) push_key(key, false);
  push_button(1, false);
  push_key(kA, true);  // typed next on the peer's lock screen: no Shift held there
  push_key(kA, false);
  EXPECT_EQ(peer_got_through_marker(),
            (std::vector<RdpTocType>{kLeftDown, down(kControl), down(kShift), down(kMacEscape), kLeftUp, up(kMacEscape),
                                     up(kShift), up(kControl), down(kA), up(kA)}));
  EXPECT_EQ(get_current_state(), RemoteState::MasterControl);
  for (int i = 0; i < 3000 && sent_of("LockScreen").empty(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(sent_of("LockScreen").size(), 1u);
}

// The disconnect chord and the Shift+Escape exit end the session: what they forwarded goes up on
// the peer first.
TEST_F(ControlPeriodTest, TheExitsReleaseWhatTheyForwardedBeforeTheSessionEnds) {
  struct Way {
    const char* name;
    std::function<void()> keys;
    std::vector<RdpTocType> want;
  };
  const Way ways[] = {
      {"disconnect chord",
       [this] {
         ASSERT_TRUE(set_disconnect_shortcut("D"));
         push_key(kShift, true);
         push_key(kMacEscape, true);
         push_key(kD, true);
       },
       {down(kShift), down(kMacEscape), up(kMacEscape), up(kShift)}},
      {"Shift+Escape three times",
       [this] {
         push_key(kShift, true);
         for (int i = 0; i < 3; ++i) {
           push_key(kMacEscape, true);
           if (i < 2) push_key(kMacEscape, false);
         }
       },
       {down(kShift), down(kMacEscape), up(kMacEscape), down(kMacEscape), up(kMacEscape), up(kShift)}},
  };
  std::size_t inits = 0;  // what was sent is kept across the ways: each crossing waits for its own
  for (const auto& way : ways) {
    SCOPED_TRACE(way.name);
    ASSERT_TRUE(cross_afresh(inits));
    way.keys();
    settle();
    for (int i = 0; i < 3000 && RDP_CONF().read([](const RdpConf& c) { return !c.peer.addr.empty(); }); ++i)
      std::this_thread::sleep_for(10ms);
    ASSERT_EQ(get_current_state(), RemoteState::MasterIdle);
    for (const auto key : {kD, kMacEscape, kShift}) push_key(key, false);
    settle();
    EXPECT_EQ(peer.wait_for(way.want.size()), way.want);
    EXPECT_FALSE(src->grabbed());
  }
}

// However control ends, the record of what was forwarded ends with it: released on the peer where
// the session lives on, forgotten either way, so the next crossing's first Control press goes out
// (Control+C is not a bare "c"). A key pressed before a crossing and let go during it sends nothing.
TEST_F(ControlPeriodTest, EveryEndOfControlEmptiesTheRecordForTheNextCrossing) {
  struct Way {
    const char* name;
    std::function<void()> end;
    bool session_lives;
  };
  const Way ways[] = {
      {"the peer's Release",
       [] {
         handle_toc(toc::Release{0.0f, 0.5f});
       },
       true},
      {"the peer crosses in",
       [] {
         handle_toc(toc::Init{0.0f, 0.5f});
       },
       true},
      {"the peer's Disconnect", [] { end_session_by_peer(PeerEnd::Disconnect, pairing_generation()); }, false},
      {"the watchdog", [] { end_session_by_peer(PeerEnd::Silence, pairing_generation()); }, false},
  };
  std::size_t inits = 0;
  for (const auto& way : ways) {
    SCOPED_TRACE(way.name);
    pair_again();
    peer.clear();
    push_key(kA, true);  // before the crossing
    cross();
    ASSERT_TRUE(wait_inits(++inits));
    push_key(kA, false);  // no lone release
    push_key(kControl, true);
    settle();
    way.end();
    settle();
    EXPECT_FALSE(src->grabbed());
    push_key(kControl, false);  // let go after control ended
    settle();
    const std::vector<RdpTocType> first = way.session_lives ? std::vector<RdpTocType>{down(kControl), up(kControl)}
                                                            : std::vector<RdpTocType>{down(kControl)};
    EXPECT_EQ(peer.wait_for(first.size()), first);

    pair_again();
    cross();
    ASSERT_TRUE(wait_inits(++inits));
    for (const auto& [key, press] :
         std::vector<std::pair<std::uint16_t, bool>>{{kControl, true}, {kC, true}, {kC, false}, {kControl, false}})
      push_key(key, press);
    auto got = peer_got_through_marker();
    ASSERT_GE(got.size(), first.size());
    got.erase(got.begin(), got.begin() + static_cast<std::ptrdiff_t>(first.size()));
    EXPECT_EQ(got, (std::vector<RdpTocType>{down(kControl), down(kC), up(kC), up(kControl)}));
    reset_session_for_tests(kReasonLocalDisconnect);
    settle();
  }
}

// Buttons and keys captured while the crossing's Init is held up fill the queue: the session ends
// here before anything else is captured, with its own reason, through the program's own full-queue
// action; the grab goes at once, and neither the held Init nor anything captured is sent; the peer
// is told once the runtime runs again.
TEST_F(ControlPeriodTest, AFullQueueEndsTheSessionHereAtOnceWithItsOwnReason) {
  RuntimeWorkersHeld held;
  ASSERT_TRUE(held.all_held());
  cross();
  for (std::size_t i = 0; i <= kInputQueueCapacity; ++i) push_button(1, i % 2 == 0);
  push_button(3, true);  // captured after the overflow
  push_button(3, false);
  settle();
  EXPECT_EQ(get_current_state(), RemoteState::MasterIdle);
  EXPECT_TRUE(RDP_CONF().read([](const RdpConf& c) { return c.peer.addr.empty(); }));
  EXPECT_FALSE(src->grabbed());
  EXPECT_FALSE(controls_peer_with_grab());
  const auto reports = rdp_reports();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0]["evt_type"], "PeerDisconnected");
  EXPECT_EQ(reports[0]["evt_data"], kReasonInputStalled);

  held.release();
  ASSERT_TRUE(wait_no_handover_in_flight());
  for (int i = 0; i < 3000 && sent_of("Disconnect").size() < 3; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(sent_of("Disconnect").size(), 3u);
  EXPECT_EQ(sent_of("Disconnect")[0].dest, "10.9.0.2:40001");
  EXPECT_EQ(inits_sent(), 0u);
  EXPECT_TRUE(peer.now().empty());
}

// The peer's Release comes while the crossing's Init is held up: control ended here, so that Init
// and what was captured behind it are dropped. A second crossing made meanwhile keeps its own.
TEST_F(ControlPeriodTest, ControlEndingBeforeTheInitLeftDropsWhatWasHeldForThatCrossing) {
  RuntimeWorkersHeld held;
  ASSERT_TRUE(held.all_held());
  cross();
  push_button(1, true);
  push_key(kA, true);
  settle();
  handle_toc(toc::Release{0.0f, 0.5f});
  settle();
  EXPECT_FALSE(src->grabbed());
  cross();  // again, its Init held up as well
  push_key(kC, true);
  settle();
  held.release();
  ASSERT_TRUE(wait_no_handover_in_flight());
  EXPECT_EQ(inits_sent(), 1u);
  push_key(kC, false);
  EXPECT_EQ(peer_got_through_marker(), (std::vector<RdpTocType>{down(kC), up(kC)}));
}

// The ends this side makes go the user's disconnect's way: what the period forwarded goes up on
// the peer while the session is still there, then three Disconnect datagrams tell the peer, then
// the reset reports the end's own reason.
TEST_F(ControlPeriodTest, TheEndsThisSideMakesReleaseOnThePeerAndTellIt) {
  static const bool registered = [] {
    register_session_commands();
    return true;
  }();
  (void)registered;
  const auto command = [](const char* name) {
    return [name] {
      const auto r = commands::invoke_blocking(name, sjson::parse_raw("{}"));
      ASSERT_TRUE(r);
      EXPECT_EQ(r->body, "true");
    };
  };
  struct Way {
    const char* name;
    std::function<void()> end;
    const char* reason;
  };
  const Way ways[] = {
      {"the page's reload", command("rdp_reset_stale_pairing_state"), kReasonFrontendReload},
      {"the user's disconnect", command("rdp_disconnect"), kReasonLocalDisconnect},
      {"the program's end",
       [] {
         service::init::shutdown_services();
         reopen_file_transfers_for_tests();
         reopen_file_transfer_history_writer_for_tests();
       },
       kReasonProgramQuit},
  };
  std::size_t inits = 0;
  for (const auto& way : ways) {
    SCOPED_TRACE(way.name);
    ASSERT_TRUE(cross_afresh(inits));
    push_key(kControl, true);
    push_button(1, true);  // a drag under way
    settle();
    const std::size_t disconnects = sent_of("Disconnect").size();
    way.end();
    ASSERT_TRUE(session_over());
    EXPECT_EQ(peer.wait_for(4), (std::vector<RdpTocType>{down(kControl), kLeftDown, kLeftUp, up(kControl)}));
    const auto told = sent_of("Disconnect");
    ASSERT_EQ(told.size(), disconnects + 3);
    EXPECT_EQ(told.back().dest, "10.9.0.2:40001");
    const auto reports = rdp_reports();
    ASSERT_FALSE(reports.empty());
    EXPECT_EQ(reports.back()["evt_data"], way.reason);
    settle();
    EXPECT_FALSE(src->grabbed());
    push_button(1, false);
    push_key(kControl, false);
    settle();
  }
}

// An end this side makes waits on the period before it tells the peer (a bounded wait): at the step
// between the grab going and the releases being queued, the period still says it is open.
TEST_F(ControlPeriodTest, AnEndWaitsUntilThePeriodsReleasesAreQueued) {
  static const bool registered = [] {
    register_session_commands();
    return true;
  }();
  (void)registered;
  struct Seen {
    std::atomic<bool> reached{false}, open{false};
  };
  auto seen = std::make_shared<Seen>();
  set_control_period_releasing_hook_for_tests([seen] {
    bool open = false;
    for (const auto& h : reset_hooks()) open = open || (h.control_period_open && h.control_period_open());
    seen->open.store(open);
    seen->reached.store(true);
  });
  cross();
  ASSERT_TRUE(wait_inits(1));
  push_key(kControl, true);
  settle();
  const auto r = commands::invoke_blocking("rdp_disconnect", sjson::parse_raw("{}"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "true");
  ASSERT_TRUE(seen->reached.load());
  EXPECT_TRUE(seen->open.load()) << "the period said it was over before its releases were queued";
  EXPECT_EQ(peer.wait_for(2), (std::vector<RdpTocType>{down(kControl), up(kControl)}));
  EXPECT_EQ(sent_of("Disconnect").size(), 3u);
}

// Shift+Escape counted in one period does not carry into the next: two in the first, control
// given back, a new crossing at the same instant, and one more Shift+Escape is typed on the peer.
TEST_F(ControlPeriodTest, TheEscapeCountStartsAfreshAtEachCrossing) {
  set_fake_clock(MonoInstant(std::chrono::seconds(1000)));
  cross();
  ASSERT_TRUE(wait_inits(1));
  push_key(kShift, true);
  for (int i = 0; i < 2; ++i) {
    push_key(kMacEscape, true);
    push_key(kMacEscape, false);
  }
  settle();
  handle_toc(toc::Release{0.0f, 0.5f});
  settle();
  cross();
  ASSERT_TRUE(wait_inits(2));
  push_key(kMacEscape, true);
  push_key(kMacEscape, false);
  push_key(kShift, false);
  settle();
  EXPECT_EQ(get_current_state(), RemoteState::MasterControl);
  EXPECT_EQ(peer_got_through_marker(),
            (std::vector<RdpTocType>{down(kShift), down(kMacEscape), up(kMacEscape), down(kMacEscape), up(kMacEscape),
                                     up(kShift), down(kMacEscape), up(kMacEscape)}));
}

// The peer's Release lands while the loop takes the user's next motion, the cursor still at the
// edge point: that motion does not cross again, and the period ends with its releases.
TEST_F(ControlPeriodTest, AMotionInTheLookThatSeesControlEndDoesNotCross) {
  cross();
  ASSERT_TRUE(wait_inits(1));
  push_key(kControl, true);
  settle();
  wake_loop_on_control_change(false);  // the loop learns of the Release only with the motion
  handle_toc(toc::Release{0.0f, 0.5f});
  input_sharing_test::cursor()->set_position(std::pair{1919.0, 540.0});
  platform::CaptureEvent motion;
  motion.dx = 4;
  src->push(motion);
  settle();
  wake_loop_on_control_change(true);
  EXPECT_EQ(get_current_state(), RemoteState::MasterIdle);
  EXPECT_FALSE(src->grabbed());
  EXPECT_EQ(peer.wait_for(2), (std::vector<RdpTocType>{down(kControl), up(kControl)}));
  EXPECT_EQ(inits_sent(), 1u);
}

// The peer's Release comes before the crossing's Init task runs: the Init stays unsent, and what
// was pressed behind it is neither sent nor released later, whether the loop ends the period
// before the task drops the Init or after.
TEST_F(ControlPeriodTest, AReleaseBeforeTheInitLeftDropsItAndForgetsWhatWasBehindIt) {
  for (const bool loop_looks_first : {true, false}) {
    SCOPED_TRACE(loop_looks_first ? "the loop ends the period first" : "the task drops the Init first");
    pair_again();
    peer.clear();
    {
      RuntimeWorkersHeld held;
      ASSERT_TRUE(held.all_held());
      cross();
      push_key(kControl, true);
      push_button(1, true);
      settle();
      wake_loop_on_control_change(loop_looks_first);
      handle_toc(toc::Release{0.0f, 0.5f});
      if (loop_looks_first) settle();
      held.release();
      ASSERT_TRUE(wait_no_handover_in_flight());
    }
    wake_loop_on_control_change(true);
    settle();
    EXPECT_FALSE(src->grabbed());
    EXPECT_EQ(inits_sent(), 0u);
    push_button(1, false);
    push_key(kControl, false);
    cross();
    ASSERT_TRUE(wait_inits(1));
    EXPECT_EQ(peer_got_through_marker(), std::vector<RdpTocType>{});
    reset_session_for_tests(kReasonLocalDisconnect);
    settle();
    ASSERT_TRUE(wait_no_handover_in_flight());
    std::lock_guard lk(recorder_->m);
    recorder_->sent.clear();
  }
}

}  // namespace
