// Injection: merging and epochs, modifier flags, the engine over a recording injector, key replay
// of Windows-tagged keys and the release of what the injector itself pressed and still holds.
#include <gtest/gtest.h>

#include <thread>

#include "platform/fake/fake_injector.h"
#include "service/remote_desk/input/injection.h"
#include "service/remote_desk/input/keycodes.h"
#include "service/remote_desk/session/state.h"

namespace {

using namespace service::remote_desk;
using V = std::vector<InjectCommand>;

// Moves of the current epoch are summed and held back, and are emitted just before the next
// command of another kind: two Move{5,0,7} taken at epoch 7 return nothing, and the Click then
// returns Move{10,0,7} ahead of itself.
TEST(InjectionPlanner, MergesMovesOfTheCurrentEpochBeforeOtherCommands) {
  InjectionPlanner p;
  EXPECT_EQ(p.take(inject::Move{5, 0, 7}, 7), V{});
  EXPECT_EQ(p.take(inject::Move{5, 0, 7}, 7), V{});
  EXPECT_EQ(p.take(inject::Click{MouseAction::Left, InputState::Press, 7}, 7),
            (V{inject::Move{10, 0, 7}, inject::Click{MouseAction::Left, InputState::Press, 7}}));
  // The pending sum went out with the Click, so a flush right after has nothing to give.
  EXPECT_EQ(p.flush(7), std::nullopt);
  // Presses read before a give-back are dropped; releases and key ups of any epoch are executed.
  EXPECT_EQ(p.take(inject::Click{MouseAction::Right, InputState::Press, 6}, 7), V{});
  EXPECT_EQ(p.take(inject::KeyDown{0x00, 6}, 7), V{});
  EXPECT_EQ(p.take(inject::Click{MouseAction::Right, InputState::Release, 6}, 7),
            (V{inject::Click{MouseAction::Right, InputState::Release, 6}}));
  EXPECT_EQ(p.take(inject::KeyUp{0x00}, 7), (V{inject::KeyUp{0x00}}));
  // A move of an older epoch is dropped when taken; a pending one is dropped at the flush.
  EXPECT_EQ(p.take(inject::Move{1, 1, 6}, 7), V{});
  EXPECT_EQ(p.flush(7), std::nullopt);
  p.take(inject::Move{1, 1, 7}, 7);
  // The pending Move{1,1,7} is stale once the flush is asked at epoch 8, so nothing comes out.
  EXPECT_EQ(p.flush(8), std::nullopt);
  // Sums wrap instead of overflowing.
  p.take(inject::Move{INT32_MAX, 0, 1}, 1);
  p.take(inject::Move{1, 0, 1}, 1);
  EXPECT_EQ(p.flush(1), (inject::Move{INT32_MIN, 0, 1}));
}

// The family bit follows only the latest event, not a count of held keys: a release of one key of
// the family clears it even while another key of the same family is down.
TEST(ModifierFlags, FamilyBitFollowsTheLastEvent) {
  std::uint64_t f = 0;
  f = apply_modifier_flags(f, 0x38, true);
  EXPECT_EQ(f, kFlagShift);
  f = apply_modifier_flags(f, 0x00, true);
  EXPECT_EQ(f, kFlagShift);
  f = apply_modifier_flags(f, 0x3C, true);
  f = apply_modifier_flags(f, 0x38, false);
  EXPECT_EQ(f, 0u);  // right Shift still held, the family bit is gone
  // A key outside the modifier families leaves the flags at zero, and flags from separate families
  // combine with OR.
  EXPECT_EQ(apply_modifier_flags(0, 0x39, true), 0u);
  EXPECT_EQ(apply_modifier_flags(0, 0x3B, true) | apply_modifier_flags(0, 0x37, true), kFlagControl | kFlagCommand);
}

// SetUp makes this side a controlled Slave with an active session, so the handlers act on input;
// TearDown puts back Master, inactive and with no peer, so the next test starts with no session.
class EngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    RDP_CONF().write([](RdpConf& c) {
      c.peer.addr = "10.9.0.2";
      c.role = RemoteRole::Slave;
      c.active = true;
    });
    injector = std::make_shared<platform::fake::RecordingInjector>();
  }
  void TearDown() override {
    // Unregisters the engine before it is stopped.
    set_input_engine_for_tests(nullptr);
    engine.stop();
    RDP_CONF().write([](RdpConf& c) {
      c.peer.addr.clear();
      c.active = false;
      c.role = RemoteRole::Master;
    });
  }
  // Commands pushed before start stay queued and run once the injector is handed over, as the next
  // test relies on.
  void start() {
    engine.start(injector);
    set_input_engine_for_tests(&engine);
  }
  std::shared_ptr<platform::fake::RecordingInjector> injector;
  InjectionEngine engine;
};

// Dereferences the mapping unchecked, so only codes that have an X11 entry can be passed.
std::string key_call(std::uint16_t mac, bool down) {
  return "key " + std::to_string(*x11_from_mac_keycode(mac)) + (down ? " down" : " up");
}

// The seven expected calls include the Scrolls reported as "wheel 3 0" and "wheel 0 -2": axes
// swapped and sign flipped. The unmatched Release and KeyUp produce no call.
TEST_F(EngineTest, ExecutesEachCommandThroughTheFacility) {
  ASSERT_TRUE(engine.push(inject::MoveTo{40, 540}));
  ASSERT_TRUE(engine.push(inject::Warp{40, 300}));
  ASSERT_TRUE(engine.push(inject::Scroll{0, -3}));
  ASSERT_TRUE(engine.push(inject::Scroll{2, 0}));
  ASSERT_TRUE(engine.push(inject::Click{MouseAction::Right, InputState::Release}));  // not held: nothing
  ASSERT_TRUE(engine.push(inject::Click{MouseAction::Right, InputState::Press, MOVE_EPOCH().load()}));
  ASSERT_TRUE(engine.push(inject::Click{MouseAction::Right, InputState::Release}));
  ASSERT_TRUE(engine.push(inject::KeyUp{0x00}));  // not held: nothing
  ASSERT_TRUE(engine.push(inject::Warp{1, 1}));
  start();
  ASSERT_TRUE(injector->wait_calls(7));
  EXPECT_EQ(injector->calls(), (std::vector<std::string>{"abs 40 540", "warp 40 300", "wheel 3 0", "wheel 0 -2",
                                                         "button R down", "button R up", "warp 1 1"}));
}

// The two epoch moves merge into "rel 10 0" ahead of the click, the move of epoch - 1 is dropped,
// and the last move is flushed at the end: three calls in all.
TEST_F(EngineTest, QueuedBurstBecomesOneMoveAndStaleMovesAreDropped) {
  const auto epoch = MOVE_EPOCH().load();
  engine.push(inject::Move{5, 0, epoch});
  engine.push(inject::Move{5, 0, epoch});
  engine.push(inject::Click{MouseAction::Left, InputState::Press, epoch});
  engine.push(inject::Move{7, 7, epoch - 1});
  engine.push(inject::Move{1, 2, epoch});
  start();
  ASSERT_TRUE(injector->wait_calls(3));
  EXPECT_EQ(injector->calls(), (std::vector<std::string>{"rel 10 0", "button L down", "rel 1 2"}));
}

// Seven calls come from Shift, A, B down and up, left down, and right down and up. The
// MacOS-tagged key and the code with no entry add none.
TEST_F(EngineTest, KeysCarryModifiersAndReleaseHeldLetsGoOfWhatIsStillDown) {
  start();
  const auto epoch = MOVE_EPOCH().load();
  handle_keyboard_action(InputState::Press, 0xA0, types::GlobalPlat::Windows, epoch);  // left Shift
  handle_keyboard_action(InputState::Press, 0x41, types::GlobalPlat::Windows, epoch);  // A
  handle_keyboard_action(InputState::Press, 0x42, types::GlobalPlat::MacOS, epoch);    // not replayed
  handle_keyboard_action(InputState::Press, 0x60, types::GlobalPlat::Windows, epoch);  // no entry
  handle_keyboard_action(InputState::Press, 0x42, types::GlobalPlat::Windows, epoch);  // B, then up
  handle_keyboard_action(InputState::Release, 0x42, types::GlobalPlat::Windows, epoch);
  handle_mouse_click(MouseAction::Left, InputState::Press, epoch);
  handle_mouse_click(MouseAction::Right, InputState::Press, epoch);
  handle_mouse_click(MouseAction::Right, InputState::Release, epoch);
  ASSERT_TRUE(injector->wait_calls(7));
  EXPECT_EQ(engine.modifier_flags(), kFlagShift);
  injector->clear();
  // Only what is still down is released: the two keys in ascending code order, then the left
  // button.
  release_held_input();
  ASSERT_TRUE(injector->wait_calls(3));
  // Keys in code order, then the buttons; B and the right button were already up.
  EXPECT_EQ(injector->calls(), (std::vector<std::string>{key_call(0x00, false), key_call(0x38, false), "button L up"}));
  EXPECT_EQ(engine.modifier_flags(), 0u);
  // A second release finds nothing held: after the Warp the log holds exactly four calls.
  release_held_input();  // nothing more
  engine.push(inject::Warp{1, 1});
  ASSERT_TRUE(injector->wait_calls(4));
  EXPECT_EQ(injector->calls().back(), "warp 1 1");
  EXPECT_EQ(injector->calls().size(), 4u);
}

TEST_F(EngineTest, AFacilityThatCannotOpenRefusesEverything) {
  injector->openable = false;
  start();
  // Retries for up to 30 s until the engine has failed to open the injector and refuses pushes.
  for (int i = 0; i < 30000 && engine.push(inject::Click{}); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_FALSE(engine.push(inject::Click{}));
  EXPECT_FALSE(engine.try_push(inject::Move{}));
  EXPECT_TRUE(injector->calls().empty());
}

// With no engine registered, the handlers queue nothing. try_handle_mouse_click still reports
// true, while queue_warp reports false.
TEST(InjectionWithoutThread, HandlersQueueNothing) {
  set_input_engine_for_tests(nullptr);
  handle_key_inject(0x38, InputState::Press, 0);
  handle_mouse_move(1, 1, 0);
  handle_mouse_click(MouseAction::Left, InputState::Press, 0);
  EXPECT_TRUE(try_handle_mouse_click(MouseAction::Left, InputState::Release, 0));
  release_held_input();
  EXPECT_FALSE(queue_warp(1, 1));
}

}  // namespace
