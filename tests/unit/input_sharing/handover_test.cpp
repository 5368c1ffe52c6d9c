// Hand-over both ways, the input sender's merging, the session loop's RequestToC branch and the
// capture loop over a scripted source (grab first, then Init; the grab goes with the control).
#include <gtest/gtest.h>

#include <boost/asio/post.hpp>

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

#include "capture_rig.h"
#include "env.h"
#include "global/globals.h"
#include "lib/runtime.h"
#include "platform/fake/fake_capture.h"
#include "platform/fake/fake_displays.h"
#include "platform/fake/fake_injector.h"
#include "service/remote_desk/input/capture.h"
#include "service/remote_desk/input/handover.h"
#include "service/remote_desk/input/injection.h"
#include "service/remote_desk/input/input_sharing.h"
#include "support/files.h"
#include "unit/sessions/fixture.h"
#include "utils/log.h"

namespace {

using namespace service::remote_desk;
using sessions_test::SessionTest;
using namespace input_sharing_test;
using namespace std::chrono_literals;

TEST(InputSender, MergesRunsOfMovesAndKeepsOrder) {
  const toc::MouseClick click{MouseAction::Left, InputState::Press};
  EXPECT_EQ(merge_input_batch({toc::MouseMove{1, 1}, toc::MouseMove{2, -1}, click, toc::MouseMove{3, 0}}),
            (std::vector<RdpTocType>{toc::MouseMove{3, 0}, click, toc::MouseMove{3, 0}}));
  EXPECT_EQ(merge_input_batch(
                {toc::MouseMove{1, 2}, toc::MouseMove{3, 4}, toc::MouseMove{-1, 0}, click, toc::MouseMove{5, 5}}),
            (std::vector<RdpTocType>{toc::MouseMove{3, 6}, click, toc::MouseMove{5, 5}}));
  EXPECT_EQ(merge_input_batch({toc::MouseMove{INT64_MAX, 0}, toc::MouseMove{1, 0}}),
            (std::vector<RdpTocType>{toc::MouseMove{INT64_MIN, 0}}));
  EXPECT_TRUE(merge_input_batch({}).empty());
  EXPECT_EQ(
      toc_datagram_text(toc::MouseMove{-3, 12}),
      R"({"evt_type":"RemoteDesk","evt_data":{"evt_type":"RequestToC","evt_data":{"MouseMove":[-3,12]}},"source_addr":""})");
}

TEST(InputSender, SendsAtOnceWhenNothingIsAheadAndQueuesBehindABatchInFlight) {
  std::mutex m;
  std::condition_variable cv;
  bool entered = false, release = false;
  std::vector<std::pair<std::thread::id, std::vector<RdpTocType>>> batches;
  InputSender sender(4, [&](const std::vector<RdpTocType>& batch) {
    std::unique_lock lk(m);
    batches.emplace_back(std::this_thread::get_id(), batch);
    if (batches.size() == 1) {
      entered = true;
      cv.notify_all();
      cv.wait(lk, [&] { return release; });
    }
  });
  // Nothing ahead: the producer sends it itself (and is held there by the test).
  std::thread::id producer;
  std::thread first([&] {
    producer = std::this_thread::get_id();
    EXPECT_TRUE(sender.submit(toc::MouseMove{1, 0}));
  });
  {
    std::unique_lock lk(m);
    cv.wait(lk, [&] { return entered; });
  }
  // While that one is out, later messages queue behind it, a move added to the move before it.
  const toc::MouseClick click{MouseAction::Left, InputState::Press};
  EXPECT_TRUE(sender.submit(toc::MouseMove{1, 1}));
  EXPECT_TRUE(sender.submit(toc::MouseMove{2, 2}));
  EXPECT_TRUE(sender.submit(click));
  EXPECT_TRUE(sender.submit(toc::MouseMove{3, 0}));
  EXPECT_TRUE(sender.submit(toc::MouseMove{9, 9}));
  std::thread runner([&] { sender.run(); });
  {
    std::lock_guard lk(m);
    release = true;
    cv.notify_all();
  }
  first.join();
  for (int i = 0; i < 500; ++i) {
    {
      std::lock_guard lk(m);
      if (batches.size() >= 2) break;
    }
    std::this_thread::sleep_for(10ms);
  }
  sender.close();
  runner.join();
  ASSERT_EQ(batches.size(), 2u);
  EXPECT_EQ(batches[0].first, producer);
  EXPECT_EQ(batches[0].second, (std::vector<RdpTocType>{toc::MouseMove{1, 0}}));
  EXPECT_NE(batches[1].first, producer);
  EXPECT_EQ(batches[1].second, (std::vector<RdpTocType>{toc::MouseMove{3, 3}, click, toc::MouseMove{12, 9}}));
  EXPECT_FALSE(sender.submit(click));  // closed
}

// Held, the queue takes motion in one place per run between two other messages (a move never
// crosses a press or a release); full of buttons and keys, it ends control rather than drop one.
TEST(InputSender, HeldQueueMergesMotionAndEndsControlWhenFull) {
  const RdpTocType press = toc::MouseClick{MouseAction::Left, InputState::Press};
  const RdpTocType release = toc::MouseClick{MouseAction::Left, InputState::Release};
  const RdpTocType key = toc::Keyboard{InputState::Press, 0x00, types::GlobalPlat::MacOS};
  SentInput sent;
  int overflows = 0;
  InputSender sender(5, sent.sink(), [&] { ++overflows; });
  sender.hold();
  for (const RdpTocType& m : std::vector<RdpTocType>{toc::MouseMove{1, 0}, press, toc::MouseMove{2, 0},
                                                     toc::MouseMove{INT64_MAX, 1}, release, toc::MouseMove{0, 3}})
    EXPECT_TRUE(sender.submit(m));
  sender.release_hold();
  sender.close();
  sender.run();
  EXPECT_EQ(sent.now(), (std::vector<RdpTocType>{toc::MouseMove{1, 0}, press, toc::MouseMove{INT64_MIN + 1, 1}, release,
                                                 toc::MouseMove{0, 3}}));
  EXPECT_EQ(overflows, 0);

  InputSender full(4, sent.sink(), [&] { ++overflows; });
  full.hold();
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(full.submit(i % 2 ? release : press));
  EXPECT_FALSE(full.submit(toc::MouseMove{1, 1}));  // no place of its own: the next move carries it
  EXPECT_EQ(overflows, 0);
  EXPECT_FALSE(full.submit(key));
  EXPECT_EQ(overflows, 1);
  // What queued went with the control: the peer gets no press without its release.
  full.release_hold();
  full.close();
  full.run();
  EXPECT_EQ(sent.now().size(), 5u);
}

TEST(EdgeRatios, KeepOnlyTheCoordinateAlongTheEdge) {
  const std::vector<DisplayRect> one{{0, 0, 1920, 1080}};
  EXPECT_EQ(edge_ratios_for(RdpDir::Right, 1919, 540, one), (std::pair{0.0f, 0.5f}));
  EXPECT_EQ(edge_ratios_for(RdpDir::Bottom, 960, 1079, one), (std::pair{0.5f, 0.0f}));
  EXPECT_EQ(edge_ratios_for(RdpDir::Off, 3840, -5, one), (std::pair{1.0f, 0.0f}));
  EXPECT_EQ(edge_ratios_for(RdpDir::Left, 0, 540, {}), (std::pair{0.0f, 0.0f}));
  // Of the desktop's extent: side by side as the summed widths; stacked, the width they share.
  const std::vector<DisplayRect> side{{0, 0, 1920, 1080}, {1920, 0, 1920, 1080}};
  EXPECT_EQ(edge_ratios_for(RdpDir::Bottom, 960, 1079, side), (std::pair{0.25f, 0.0f}));
  const std::vector<DisplayRect> stacked{{0, 0, 1920, 1080}, {0, 1080, 1920, 1080}};
  EXPECT_EQ(edge_ratios_for(RdpDir::Bottom, 960, 2159, stacked), (std::pair{0.5f, 0.0f}));
  EXPECT_EQ(edge_ratios_for(RdpDir::Right, 1919, 1620, stacked), (std::pair{0.0f, 0.75f}));
  // Displays that start away from the origin: ratios of where they are.
  const std::vector<DisplayRect> away{{100, 200, 1920, 1080}};
  EXPECT_EQ(edge_ratios_for(RdpDir::Bottom, 1060, 1279, away), (std::pair{0.5f, 0.0f}));
  EXPECT_EQ(edge_ratios_for(RdpDir::Left, 100, 740, away), (std::pair{0.0f, 0.5f}));
}

// The display list as the system gives it (stacked and offset monitors, with their positions):
// the edge test follows where the monitors end, and the peer is told the same monitors as ever,
// without positions.
TEST(DisplayList, PositionsMakeTheEdgeAndThePeerIsToldTheSameMonitors) {
  const auto installed = platform::displays();
  auto fake = std::make_shared<platform::fake::FakeDisplays>();
  platform::set_displays(fake);
  const struct Case {
    const char* name;
    std::vector<platform::DisplayInfo> list;
    std::vector<Monitor> told;
    std::vector<std::tuple<RdpDir, PointI, bool>> edges;
  } cases[] = {
      {"two 1920 x 1080 stacked, the laptop below",
       {{1920, 1080, false, 0, 0}, {1920, 1080, true, 0, 1080}},
       {{1920, 1080, false, 0}, {1920, 1080, true, 1}},
       {{RdpDir::Bottom, {960, 1079}, false},
        {RdpDir::Bottom, {960, 2159}, true},
        {RdpDir::Right, {1919, 1500}, true},
        {RdpDir::Right, {1917, 500}, false}}},
      {"a 1366 x 768 laptop offset below a 2560 x 1440",
       {{2560, 1440, true, 0, 0}, {1366, 768, false, 597, 1440}},
       {{2560, 1440, true, 0}, {1366, 768, false, 1}},
       {{RdpDir::Bottom, {1000, 1439}, false},
        {RdpDir::Bottom, {100, 1439}, true},
        {RdpDir::Bottom, {1000, 2207}, true},
        {RdpDir::Left, {597, 2000}, true},
        {RdpDir::Right, {1962, 2000}, true}}},
      {"side by side",
       {{1920, 1080, true, 0, 0}, {1080, 1080, false, 1920, 0}},
       {{1920, 1080, true, 0}, {1080, 1080, false, 1}},
       {{RdpDir::Right, {2998, 500}, true}, {RdpDir::Right, {2997, 500}, false}, {RdpDir::Right, {1919, 500}, false}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake->set(c.list);
    const auto list = read_display_list();
    EXPECT_EQ(monitors_from(list), c.told);
    EXPECT_EQ(get_monitor_info(), c.told);
    const auto layout = display_layout_from(list);
    for (const auto& [dir, p, want] : c.edges)
      EXPECT_EQ(at_edge(dir, p, layout), want) << dir_name(dir) << " " << p.x << "," << p.y;
  }
  platform::set_displays(installed);
}

class HandoverTest : public SessionTest {
 protected:
  void SetUp() override {
    SessionTest::SetUp();
    set_input_engine_for_tests(nullptr);
    set_peer("10.9.0.2");
    RDP_CONF().write([](RdpConf& c) { c.dir = RdpDir::Right; });
    input_sharing_test::cursor()->set_position(std::pair{1919.0, 540.0});
  }
  // An Init or Release still on its way would reach the session of the next test, whose sender
  // would record it as its own: wait until each has been handed over.
  void TearDown() override {
    for (int i = 0; i < 3000 && handover_messages_in_flight() > 0; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(handover_messages_in_flight(), 0u);
    SessionTest::TearDown();
  }
  // The RequestToC payloads sent so far, waiting up to 30 s (a busy machine) for `n` of them.
  std::vector<std::string> tocs(std::size_t n) {
    std::vector<std::string> out;
    for (int i = 0; i < 3000; ++i) {
      out.clear();
      for (const auto& s : sent()) {
        auto m = s.message();
        if (m["evt_type"] == "RequestToC") out.push_back(m["evt_data"].dump());
      }
      if (out.size() >= n) break;
      std::this_thread::sleep_for(10ms);
    }
    return out;
  }
  // Every RequestToC payload sent, once nothing is on its way any more.
  std::vector<std::string> settled_tocs() {
    for (int i = 0; i < 3000 && handover_messages_in_flight() > 0; ++i) std::this_thread::sleep_for(10ms);
    return tocs(0);
  }
};

TEST_F(HandoverTest, CrossingMakesThisSideMasterAndSendsInit) {
  master_init_slave();
  EXPECT_EQ(get_current_state(), RemoteState::MasterControl);
  EXPECT_EQ(tocs(1), std::vector<std::string>{R"({"Init":[0.0,0.5]})"});
}

TEST_F(HandoverTest, GiveBackParksTheCursorSendsReleaseOnceAndStalesMoves) {
  become_controlled(0.0f, 0.25f);
  EXPECT_EQ(get_current_state(), RemoteState::SlaveControlled);
  const auto epoch = MOVE_EPOCH().load();
  input_sharing_test::cursor()->clear();
  slave_give_control_back();
  slave_give_control_back();
  EXPECT_EQ(get_current_state(), RemoteState::SlaveIdle);
  EXPECT_EQ(MOVE_EPOCH().load(), epoch + 1);
  EXPECT_EQ(input_sharing_test::cursor()->warps(), (std::vector<std::pair<double, double>>{{1880, 540}}));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(tocs(1), std::vector<std::string>{R"({"Release":[0.0,0.5]})"});
}

// The peer's Init: taken when idle; while driving the peer, taken too unless both crossed at once
// (within the race window), where the computer that sent the pairing request keeps control.
TEST(PeerInit, YieldUnlessBothCrossedAtOnceAndThisSideAsked) {
  const MonoInstant crossed(1000s);
  const struct Row {
    RemoteState state;
    bool initiator;
    std::chrono::milliseconds since_crossing;
    PeerInitAnswer answer;
  } rows[] = {
      {RemoteState::MasterIdle, true, 0ms, PeerInitAnswer::Yield},
      {RemoteState::SlaveIdle, true, 0ms, PeerInitAnswer::Yield},
      {RemoteState::SlaveControlled, false, 10s, PeerInitAnswer::Ignore},
      {RemoteState::MasterControl, false, 0ms, PeerInitAnswer::Yield},
      {RemoteState::MasterControl, true, 0ms, PeerInitAnswer::KeepControl},
      {RemoteState::MasterControl, true, kCrossingRaceWindow, PeerInitAnswer::KeepControl},
      {RemoteState::MasterControl, true, kCrossingRaceWindow + 1ms, PeerInitAnswer::Yield},
      {RemoteState::MasterControl, true, 10s, PeerInitAnswer::Yield},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(answer_peer_init(r.state, r.initiator, crossed, crossed + r.since_crossing), r.answer)
        << remote_state_name(r.state) << " initiator=" << r.initiator << " after " << r.since_crossing.count() << "ms";
  }
}

// Forwarded input that this side drops, not being controlled, is answered with a Release: at once,
// then at most once per gap, where the loop reads it and where it arrives alike; never while
// controlled, never without a session.
TEST_F(HandoverTest, DroppedInputIsAnsweredWithAReleaseAtMostOncePerGap) {
  EXPECT_TRUE(dropped_input_answer_due(std::nullopt, MonoInstant(1000s)));
  EXPECT_FALSE(dropped_input_answer_due(MonoInstant(1000s), MonoInstant(1000s) + kDroppedInputAnswerGap - 1ms));
  EXPECT_TRUE(dropped_input_answer_due(MonoInstant(1000s), MonoInstant(1000s) + kDroppedInputAnswerGap));

  set_fake_clock(MonoInstant(1000s));
  RDP_CONF().write([](RdpConf& c) { c.role = RemoteRole::Slave; });  // SlaveIdle: control given back
  handle_toc(toc::MouseMove{1, 0});
  EXPECT_TRUE(handle_toc_on_arrival(toc::MouseClick{MouseAction::Left, InputState::Press}));
  handle_toc(toc::Keyboard{InputState::Press, 65, types::GlobalPlat::Windows});
  EXPECT_EQ(settled_tocs(), std::vector<std::string>{R"({"Release":[0.0,0.5]})"});
  advance_fake_clock(kDroppedInputAnswerGap - 1ms);
  EXPECT_TRUE(handle_toc_on_arrival(toc::MouseMove{1, 0}));
  handle_toc(toc::MouseScroll{0, 1});
  advance_fake_clock(1ms);
  EXPECT_TRUE(handle_toc_on_arrival(toc::MouseMove{1, 0}));
  EXPECT_EQ(settled_tocs().size(), 2u);
  // Driving the peer is not being controlled: answered too.
  RDP_CONF().write([](RdpConf& c) {
    c.role = RemoteRole::Master;
    c.active = true;
  });
  advance_fake_clock(kDroppedInputAnswerGap);
  handle_toc(toc::MouseMove{1, 0});
  EXPECT_EQ(settled_tocs().size(), 3u);
  // Controlled: the input is the peer's to give, nothing answered.
  RDP_CONF().write([](RdpConf& c) { c.role = RemoteRole::Slave; });
  advance_fake_clock(kDroppedInputAnswerGap);
  handle_toc(toc::MouseMove{1, 0});
  EXPECT_TRUE(handle_toc_on_arrival(toc::MouseMove{1, 0}));
  answer_dropped_input();  // the drop was seen just before the peer's Init made this side controlled
  // No session: nobody to answer.
  RDP_CONF().write([](RdpConf& c) {
    c.active = false;
    c.peer.addr.clear();
  });
  handle_toc(toc::MouseMove{1, 0});
  EXPECT_EQ(settled_tocs().size(), 3u);
}

// Each Release this side sends carries the next number of the session; each Init the newest of
// the peer's numbers heard, in any state, an older one never lowering it; a new session counts
// afresh. An Init saying it left before the peer heard this side's latest Release is not taken.
TEST_F(HandoverTest, HandOversCarryTheSessionsReleaseNumbers) {
  // Each hand-over sent, once it has left: its kind and the number beside it.
  const auto sent_now = [&] {
    for (int i = 0; i < 3000 && handover_messages_in_flight() > 0; ++i) std::this_thread::sleep_for(10ms);
    const auto s = sent();
    const auto m = s.back().message();
    return m["evt_data"].begin().key() + " " + (m.contains("release") ? m["release"].dump() : "-");
  };
  set_fake_clock(MonoInstant(1000s));
  master_init_slave();
  EXPECT_EQ(sent_now(), "Init 0");          // nothing heard yet
  handle_toc(toc::Release{0.0f, 0.5f}, 5);  // the peer's fifth: control ends here
  handle_toc(toc::Release{0.0f, 0.5f}, 6);  // idle: heard all the same
  handle_toc(toc::Release{0.0f, 0.5f}, 4);  // an older one: lowers nothing
  master_init_slave();
  EXPECT_EQ(sent_now(), "Init 6");
  send_init_again();  // the crossing's Init again says the same
  EXPECT_EQ(sent_now(), "Init 6");
  RDP_CONF().write([](RdpConf& c) { c.active = false; });
  handle_toc(toc::Init{0.0f, 0.5f}, 0);  // the peer's crossing: taken (nothing sent here yet)
  ASSERT_EQ(get_current_state(), RemoteState::SlaveControlled);
  slave_give_control_back();
  EXPECT_EQ(sent_now(), "Release 1");
  handle_toc(toc::MouseMove{1, 0});  // dropped, answered
  EXPECT_EQ(sent_now(), "Release 2");
  handle_toc(toc::Init{0.0f, 0.5f}, 1);  // left before the peer heard Release 2: not taken
  EXPECT_NE(get_current_state(), RemoteState::SlaveControlled);
  handle_toc(toc::Init{0.0f, 0.5f});  // unnumbered (a peer without them): taken as before
  EXPECT_EQ(get_current_state(), RemoteState::SlaveControlled);
  slave_give_control_back();
  EXPECT_EQ(sent_now(), "Release 3");
  handle_toc(toc::Init{0.0f, 0.5f}, 3);  // the peer heard them all: taken
  EXPECT_EQ(get_current_state(), RemoteState::SlaveControlled);

  // A new session counts afresh.
  end_session_by_peer(PeerEnd::Disconnect, pairing_generation());
  set_peer("10.9.0.2");
  master_init_slave();
  EXPECT_EQ(sent_now(), "Init 0");
}

TEST_F(HandoverTest, AStreamOfInitsFromThePeerAddressLeavesOneLogLinePerCause) {
  // Anyone who can send from the peer's address can send Init after Init, and push the pointer
  // back each time: the log takes one line of each kind per interval, with the count kept silent,
  // however many come.
  utils::set_log_throttle_clock_for_tests([] { return std::chrono::steady_clock::time_point(std::chrono::hours(1)); });
  const auto log_path = *global::log_file_path();
  ASSERT_TRUE(utils::flush_log(std::chrono::seconds(30)));
  const auto start = std::filesystem::exists(log_path) ? std::filesystem::file_size(log_path) : 0;
  for (int i = 0; i < 50; ++i) {
    handle_toc(toc::Init{1.5f, -2.0f});  // ratios outside 0..1 add a warning of their own
    slave_give_control_back();           // the pointer at the edge at once: given back
    handle_toc(toc::Release{0.0f, 0.5f});
    RDP_CONF().write([](RdpConf& c) { c.active = false; });  // idle again: the next Init is taken too
  }
  ASSERT_TRUE(utils::flush_log(std::chrono::seconds(30)));
  const std::string log = testsupport::read_all(log_path).substr(start);
  for (const char* line : {"[跨屏] 收到对端 Init", "[跨屏] 对端跨过来了", "跨屏边缘比例超出",
                           "[跨屏] 本机交还控制权给对端", "[跨屏] 收到对端 Release"}) {
    std::size_t n = 0;
    for (auto at = log.find(line); at != std::string::npos; at = log.find(line, at + 1)) ++n;
    EXPECT_EQ(n, 1u) << line;
  }
  utils::set_log_throttle_clock_for_tests(nullptr);
}

TEST_F(HandoverTest, ReleaseEndsControlAndInputActsOnlyWhenControlled) {
  auto injector = std::make_shared<platform::fake::RecordingInjector>();
  InstalledEngine engine(injector);
  RDP_CONF().write([](RdpConf& c) {
    c.active = true;
    c.role = RemoteRole::Master;
  });
  STRICT_LOCK_ENGAGED().store(true);
  handle_toc(toc::Release{0.0f, 0.5f});
  EXPECT_EQ(get_current_state(), RemoteState::MasterIdle);
  EXPECT_FALSE(STRICT_LOCK_ENGAGED().load());
  handle_toc(toc::MouseClick{MouseAction::Left, InputState::Press});  // not controlled: dropped
  RDP_CONF().write([](RdpConf& c) {
    c.active = true;
    c.role = RemoteRole::Slave;
  });
  handle_toc(toc::MouseClick{MouseAction::Right, InputState::Press});
  handle_toc(toc::MouseClick{MouseAction::Right, InputState::Release});
  ASSERT_TRUE(injector->wait_calls(3));
  EXPECT_EQ(injector->calls(), (std::vector<std::string>{"abs 1880 540", "button R down", "button R up"}));
}

// The capture thread decides to pin from a state it read before the peer's Release came; a pin
// made after the Release must leave the pointer where the Release puts it, and the mouse free.
TEST_F(HandoverTest, APinDecidedBeforeTheReleaseDoesNotLandAfterIt) {
  master_init_slave();
  set_lock_anchor(PointF{1919, 540});
  auto cur = input_sharing_test::cursor();
  cur->clear();
  EXPECT_TRUE(pin_cursor_while_controlling());
  EXPECT_EQ(cur->warps(), (std::vector<std::pair<double, double>>{{1919, 540}}));
  EXPECT_TRUE(STRICT_LOCK_ENGAGED().load());

  handle_toc(toc::Release{0.0f, 0.5f});
  cur->clear();
  EXPECT_FALSE(pin_cursor_while_controlling());
  EXPECT_TRUE(cur->warps().empty());
  EXPECT_TRUE(cur->associations().empty());
  EXPECT_FALSE(STRICT_LOCK_ENGAGED().load());
}

class CaptureLoopTest : public HandoverTest {
 protected:
  void SetUp() override {
    HandoverTest::SetUp();
    src = std::make_shared<platform::fake::FakeCaptureSource>();
    set_capture_wake([s = src] { s->wake(); });
    thread = std::thread([this] { run_capture_loop(*src, stop); });
  }
  void TearDown() override {
    stop.store(true);
    src->wake();
    thread.join();
    set_capture_wake(nullptr);
    HandoverTest::TearDown();
  }
  void move_at_edge() {
    platform::CaptureEvent e;
    e.dx = 4;
    src->push(e);
    settle();
  }
  // Waits until the loop has handled what was pushed (its next wait returns at once on a wake).
  void settle() {
    ASSERT_TRUE(src->wait_polls(1));
    src->wake();
    ASSERT_TRUE(src->wait_polls(1));
  }
  std::shared_ptr<platform::fake::FakeCaptureSource> src;
  std::atomic<bool> stop{false};
  std::thread thread;
};

TEST_F(CaptureLoopTest, GrabFirstThenHandOverAndLetGoWithTheControl) {
  move_at_edge();
  EXPECT_EQ(get_current_state(), RemoteState::MasterControl);
  EXPECT_TRUE(src->grabbed());
  EXPECT_TRUE(controls_peer_with_grab());
  EXPECT_EQ(tocs(1), std::vector<std::string>{R"({"Init":[0.0,0.5]})"});
  reset_session_for_tests("test");
  settle();
  EXPECT_FALSE(src->grabbed());
  EXPECT_FALSE(controls_peer_with_grab());
}

// Init leaves through a runtime task and the endpoint, the input through the input sender: with
// every runtime worker busy, the input captured after the crossing still waits for the Init.
TEST_F(CaptureLoopTest, InputCapturedAfterACrossingLeavesAfterItsInit) {
  std::mutex m;
  std::condition_variable cv;
  std::vector<std::pair<bool, RdpTocType>> out;  // each message sent, and whether the Init had left
  InstalledSender sender([&](const std::vector<RdpTocType>& batch) {
    bool init_out = false;
    for (const auto& s : sent()) init_out |= s.message()["evt_type"] == "RequestToC";
    std::lock_guard lk(m);
    for (const auto& msg : batch) out.emplace_back(init_out, msg);
    cv.notify_all();
  });
  {
    RuntimeWorkersHeld held;
    ASSERT_TRUE(held.all_held());
    move_at_edge();
    ASSERT_EQ(get_current_state(), RemoteState::MasterControl);
    platform::CaptureEvent motion;
    motion.dx = 3;
    src->push(motion);
    platform::CaptureEvent click;
    click.kind = platform::CaptureEvent::Kind::Button;
    click.button = 1;
    click.press = true;
    src->push(click);
    settle();
    {
      std::lock_guard lk(m);
      EXPECT_TRUE(out.empty());  // the Init has not left: nothing after it has either
    }
  }
  EXPECT_EQ(tocs(1), std::vector<std::string>{R"({"Init":[0.0,0.5]})"});
  {
    std::unique_lock lk(m);
    EXPECT_TRUE(cv.wait_for(lk, 30s, [&] { return out.size() >= 2; }));
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0], (std::pair<bool, RdpTocType>{true, toc::MouseMove{3, 0}}));
    EXPECT_EQ(out[1], (std::pair<bool, RdpTocType>{true, toc::MouseClick{MouseAction::Left, InputState::Press}}));
  }
}

// A press, ten thousand moves (ten seconds of a fast mouse) and the release, all captured while
// the crossing's Init is held up: the peer gets the press, the motion as one move, and the release.
TEST_F(HandoverTest, AReleaseCapturedBehindAHeldInitStillReachesThePeer) {
  const RdpTocType press = toc::MouseClick{MouseAction::Left, InputState::Press};
  const RdpTocType release = toc::MouseClick{MouseAction::Left, InputState::Release};
  SentInput peer;
  bool overflowed = false;
  InstalledSender sender(peer.sink(), [&] { overflowed = true; });
  {
    RuntimeWorkersHeld held;
    ASSERT_TRUE(held.all_held());
    master_init_slave();
    send_input(press);
    for (int i = 0; i < 10000; ++i) send_input(toc::MouseMove{1, -2});
    send_input(release);
    EXPECT_TRUE(peer.now().empty());  // the Init has not left
  }
  EXPECT_EQ(tocs(1), std::vector<std::string>{R"({"Init":[0.0,0.5]})"});
  EXPECT_EQ(peer.wait_for(3), (std::vector<RdpTocType>{press, toc::MouseMove{10000, -20000}, release}));
  EXPECT_FALSE(overflowed);
}

TEST_F(CaptureLoopTest, NoHandOverWhileAButtonIsHeldOrTheGrabFails) {
  src->buttons_held = true;
  move_at_edge();
  EXPECT_EQ(get_current_state(), RemoteState::MasterIdle);
  src->buttons_held = false;
  src->grab_succeeds = false;
  move_at_edge();
  EXPECT_EQ(get_current_state(), RemoteState::MasterIdle);
  EXPECT_FALSE(src->grabbed());
  src->grab_succeeds = true;
  move_at_edge();
  EXPECT_EQ(get_current_state(), RemoteState::MasterControl);
  // Release from the peer: the grab goes.
  handle_toc(toc::Release{0.0f, 0.5f});
  settle();
  EXPECT_FALSE(src->grabbed());
}

}  // namespace
