// The default blocker's decisions: which names an X button stands for, when a name is blocked,
// what a grabbed press gets, and that a release always gets what its press got.
#include <atomic>
#include <thread>

#include <gtest/gtest.h>
#include "global/globals.h"
#include "platform/button_blocker.h"
#include "service/devices/mouse_block.h"
#include "service/installed/receiver_map.h"
#include "service/installed/settings.h"
#include "support/temp_dir.h"

namespace {

namespace mac = service::device_listener::mac;
namespace si = service::installed;
using Names = std::vector<std::string>;
using namespace std::chrono_literals;

Names names(std::span<const std::string_view> s) { return {s.begin(), s.end()}; }

TEST(BlockerTables, XButtonsStandForTheirMouseKeyNames) {
  EXPECT_EQ(names(mac::x_button_candidates(1)), Names{"MOUSE_LEFT"});
  EXPECT_EQ(names(mac::x_button_candidates(2)), Names{"MOUSE_MIDDLE"});
  EXPECT_EQ(names(mac::x_button_candidates(3)), Names{"MOUSE_RIGHT"});
  EXPECT_EQ(names(mac::x_button_candidates(4)), Names{"MOUSE_WHEEL_UP"});
  EXPECT_EQ(names(mac::x_button_candidates(5)), Names{"MOUSE_WHEEL_DOWN"});
  EXPECT_EQ(names(mac::x_button_candidates(6)), Names{"MOUSE_WHEEL_LEFT"});
  EXPECT_EQ(names(mac::x_button_candidates(7)), Names{"MOUSE_WHEEL_RIGHT"});
  EXPECT_EQ(names(mac::x_button_candidates(8)), (Names{"MOUSE_4", "MOUSE_5", "MOUSE_TILT_LEFT"}));
  EXPECT_EQ(names(mac::x_button_candidates(9)), (Names{"MOUSE_4", "MOUSE_5", "MOUSE_TILT_RIGHT"}));
  EXPECT_EQ(names(mac::x_button_candidates(10)), Names{"MOUSE_TILT_LEFT"});
  EXPECT_EQ(names(mac::x_button_candidates(11)), Names{"MOUSE_TILT_RIGHT"});
  EXPECT_TRUE(mac::x_button_candidates(0).empty());
  EXPECT_TRUE(mac::x_button_candidates(12).empty());

  EXPECT_EQ(mac::x_buttons_for({"MOUSE_RIGHT", "MOUSE_5"}), (std::vector<unsigned>{3, 8, 9}));
  EXPECT_EQ(mac::x_buttons_for({"MOUSE_TILT_LEFT", "MOUSE_WHEEL_UP"}), (std::vector<unsigned>{4, 8, 10}));
  EXPECT_EQ(mac::x_buttons_for({"MOUSE_8", "KEYA"}), std::vector<unsigned>{});
}

TEST(BlockerTables, ReleaseIsDroppedExactlyWhenItsPressWas) {
  platform::ButtonBlockTracker t;
  t.on_press(3, true);
  EXPECT_TRUE(t.any_dropped_held());
  t.on_press(1, false);
  EXPECT_FALSE(t.on_release(1));
  EXPECT_TRUE(t.on_release(3));  // held past the block's end: still dropped, never stuck
  EXPECT_FALSE(t.any_dropped_held());
  EXPECT_FALSE(t.on_release(3));  // no press recorded: passes
  t.on_press(8, false);
  t.on_press(8, true);  // pressed again: the latest press decides
  EXPECT_TRUE(t.on_release(8));
}

class Blocker : public ::testing::Test {
 protected:
  void SetUp() override {
    global::set_data_dir_for_tests(tmp_.path() / ".Orvantis_Screen");
    now_ = mac::Clock::time_point{} + 1h;
    mac::set_block_clock([this] { return now_.load(); });
    mac::MOUSE_DEFAULT_BLOCK_UNTIL().clear();
    si::clear_receiver_map_for_tests();
    si::MervidKeyJsonConf conf;
    si::MervidKeyBind b{si::MervidOptType::Url, {"P", "https://example.org/", "", ""}};
    conf.keys[kMouse] = {{"MOUSE_RIGHT", {b}}, {"MOUSE_4", {b}}, {"MOUSE_WHEEL_UP", {b}}};
    ASSERT_TRUE(si::MervidKeyJsonConf::save_to_file(conf));
  }
  void TearDown() override {
    mac::set_mark_wait_for_tests(mac::kMarkWait);
    mac::set_block_clock(nullptr);
    mac::MOUSE_DEFAULT_BLOCK_UNTIL().clear();
    si::clear_receiver_map_for_tests();
  }
  void advance(std::chrono::milliseconds d) { now_ = now_.load() + d; }

  static constexpr std::uint32_t kMouse = 0x1A2B0202;
  static constexpr std::uint32_t kReceiver = 0x1A2B0909;
  testsupport::TempDir tmp_;
  std::atomic<mac::Clock::time_point> now_;
};

TEST_F(Blocker, BoundPressBlocksItsButtonsFor300Milliseconds) {
  mac::mark_mouse_default_block(kMouse, "MOUSE_RIGHT");
  EXPECT_TRUE(mac::decide_press(3, false));
  EXPECT_FALSE(mac::decide_press(1, false));  // other buttons pass
  advance(299ms);
  EXPECT_TRUE(mac::decide_press(3, false));              // still blocked: the entry stays until its deadline
  mac::mark_mouse_default_block(kMouse, "MOUSE_RIGHT");  // a second mark moves the deadline
  advance(299ms);
  EXPECT_TRUE(mac::decide_press(3, false));
  advance(1ms);
  EXPECT_FALSE(mac::decide_press(3, false));

  // A side button's name blocks both side buttons; a wheel step blocks its direction only.
  mac::mark_mouse_default_block(kMouse, "MOUSE_4");
  mac::mark_mouse_default_block(kMouse, "MOUSE_WHEEL_UP");
  EXPECT_TRUE(mac::decide_press(8, false));
  EXPECT_TRUE(mac::decide_press(9, false));
  EXPECT_TRUE(mac::decide_press(4, false));
  EXPECT_FALSE(mac::decide_press(5, false));
  EXPECT_FALSE(mac::decide_press(10, false));
}

TEST_F(Blocker, UnboundKeysNeverBlockAndReceiversFollowTheirMap) {
  mac::mark_mouse_default_block(kMouse, "MOUSE_LEFT");      // not bound
  mac::mark_mouse_default_block(kReceiver, "MOUSE_RIGHT");  // bound for the mouse, not the receiver
  EXPECT_FALSE(mac::decide_press(1, false));
  EXPECT_FALSE(mac::decide_press(3, false));
  si::set_receiver_vpid_map({kReceiver, kMouse, std::nullopt});
  mac::mark_mouse_default_block(kReceiver, "MOUSE_RIGHT");
  EXPECT_TRUE(mac::decide_press(3, false));
}

// A grabbed press may wait a moment for the report of the same click; without one it is replayed.
TEST_F(Blocker, PressWaitsBrieflyForItsMark) {
  // The report is read while the press waits: the marker, already running, marks once the press
  // looks at the clock a second time (its wait's first look). The wait is long here so that a
  // busy machine's scheduler decides nothing; the bound itself is checked below.
  std::atomic<int> looks{0};
  mac::set_block_clock([this, &looks] {
    ++looks;
    return now_.load();
  });
  mac::set_mark_wait_for_tests(60s);
  std::thread marker([&] {
    while (looks.load() < 2) std::this_thread::yield();
    mac::mark_mouse_default_block(kMouse, "MOUSE_RIGHT");
  });
  const bool dropped = mac::decide_press(3, true);
  marker.join();
  mac::set_mark_wait_for_tests(mac::kMarkWait);  // the real bound from here on
  mac::set_block_clock([this] { return now_.load(); });
  EXPECT_TRUE(dropped);
  mac::MOUSE_DEFAULT_BLOCK_UNTIL().clear();
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(mac::decide_press(3, true));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);  // bounded: the pointer never stays frozen
  EXPECT_FALSE(mac::decide_press(7, true));
}

class CountingBlocker : public platform::ButtonBlocker {
 public:
  bool start(platform::ButtonBlockHooks h) override {
    ++starts;
    hooks = std::move(h);
    return true;
  }
  void stop() override {}
  int starts = 0;
  platform::ButtonBlockHooks hooks;
};

TEST_F(Blocker, StartsOnceAndGrabsTheBoundButtons) {
  auto b = std::make_shared<CountingBlocker>();
  platform::set_button_blocker(b);
  mac::reset_blocker_for_tests();
  mac::watch_mouse_default_event_blocker();
  mac::watch_mouse_default_event_blocker();
  EXPECT_EQ(b->starts, 1);
  EXPECT_EQ(b->hooks.buttons(), (std::vector<unsigned>{3, 4, 8, 9}));
  EXPECT_FALSE(b->hooks.stand_aside());  // no session
  mac::mark_mouse_default_block(kMouse, "MOUSE_RIGHT");
  EXPECT_TRUE(b->hooks.press(3));
  mac::reset_blocker_for_tests();
  platform::set_button_blocker(nullptr);
}

}  // namespace
