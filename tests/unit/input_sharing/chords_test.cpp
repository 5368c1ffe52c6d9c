// The chord decisions on both roads, the freshness rule, the escape and the two setter commands.
#include <gtest/gtest.h>

#include <future>

#include "commands/dispatcher.h"
#include "service/remote_desk/input/chords.h"
#include "service/remote_desk/input/keycodes.h"

namespace {

using namespace service::remote_desk;
using namespace std::chrono_literals;

const MonoInstant T0(1000s);

// A key counts as fresh from its record time through 2999 ms; at exactly 3 s it is stale. remove
// reports whether the key was held, so a second remove returns false and leaves the key no longer
// fresh.
TEST(KeyFreshness, HeldAndYoungerThanThreeSeconds) {
  KeyState k;
  EXPECT_FALSE(k.is_fresh(0x00, T0));
  k.record(0x00, T0);
  EXPECT_TRUE(k.is_fresh(0x00, T0));
  EXPECT_TRUE(k.is_fresh(0x00, T0 + 2999ms));
  EXPECT_FALSE(k.is_fresh(0x00, T0 + 3s));
  EXPECT_TRUE(k.remove(0x00));
  EXPECT_FALSE(k.remove(0x00));
  EXPECT_FALSE(k.is_fresh(0x00, T0));
}

TEST(TapChord, FiresOnTheKeyDownThatCompletesIt) {
  const ChordKeys keys{"KeyD", "KeyL"};
  // Each held key is recorded at T0 minus its age, and then the tested key goes down at T0.
  struct Row {
    const char* name;
    std::vector<std::pair<std::uint16_t, std::chrono::milliseconds>> held;  // code, age at the test
    std::uint16_t code;
    bool shift;
    bool session;
    ChordAction want;
  };
  // Escape and the chord key may come in either order, but Shift must be down. A partner held for
  // 3 s is stale. Without a session, only the lock key can fire and the disconnect key does
  // nothing. Here 0x02 is the code the rows use for the disconnect key and 0x25 for the lock key.
  const Row rows[] = {
      {"escape then D", {{kMacEscape, 100ms}}, 0x02, true, true, ChordAction::Disconnect},
      {"D then escape", {{0x02, 100ms}}, kMacEscape, true, true, ChordAction::Disconnect},
      {"no shift", {{kMacEscape, 100ms}}, 0x02, false, true, ChordAction::None},
      {"escape stale", {{kMacEscape, 3s}}, 0x02, true, true, ChordAction::None},
      {"key stale", {{0x02, 3s}}, kMacEscape, true, true, ChordAction::None},
      {"no session: lock key", {{kMacEscape, 100ms}}, 0x25, true, false, ChordAction::Lock},
      {"no session: disconnect key", {{kMacEscape, 100ms}}, 0x02, true, false, ChordAction::None},
      {"other key", {{kMacEscape, 100ms}}, 0x03, true, true, ChordAction::None},
  };
  for (const auto& r : rows) {
    KeyState ks;
    for (const auto& [code, age] : r.held) ks.record(code, T0 - age);
    EXPECT_EQ(tap_chord(r.code, r.shift, ks, T0, keys, r.session), r.want) << r.name;
  }
  KeyState ks;
  ks.record(kMacEscape, T0);
  // With both chord keys unset, nothing fires.
  EXPECT_EQ(tap_chord(0x02, true, ks, T0, {std::nullopt, std::nullopt}, true), ChordAction::None);
  // One key for both chords: the disconnect wins while a session exists, else the lock.
  EXPECT_EQ(tap_chord(0x02, true, ks, T0, {"KeyD", "KeyD"}, true), ChordAction::Disconnect);
  EXPECT_EQ(tap_chord(0x02, true, ks, T0, {"KeyD", "KeyD"}, false), ChordAction::Lock);
}

// One key event: its name, whether it is a release, and its offset from T0.
struct Press {
  const char* key;
  bool released;
  std::chrono::milliseconds at;
};

// Uses a fresh listener for each sequence and keeps only the actions that fired, so an empty
// vector means nothing fired.
std::vector<ChordAction> feed(const std::vector<Press>& seq, const ChordKeys& keys, bool session) {
  ChordListener l;
  std::vector<ChordAction> out;
  for (const auto& p : seq) {
    auto a = l.on_key(p.key, p.released, T0 + p.at, keys, session);
    if (a != ChordAction::None) out.push_back(a);
  }
  return out;
}

// Each chord uses the three keys Shift, Escape and D in some order, all within the freshness
// window.
TEST(ChordListener, AnyOrderWithinThreeSecondsFiresOnce) {
  const ChordKeys keys{"KeyD", std::nullopt};
  using V = std::vector<ChordAction>;
  const V one{ChordAction::Disconnect};
  EXPECT_EQ(feed({{"ShiftLeft", false, 0ms}, {"Escape", false, 10ms}, {"KeyD", false, 20ms}}, keys, true), one);
  EXPECT_EQ(feed({{"KeyD", false, 0ms}, {"ShiftRight", false, 10ms}, {"Escape", false, 20ms}}, keys, true), one);
  EXPECT_EQ(feed({{"Escape", false, 0ms}, {"KeyD", false, 10ms}, {"ShiftLeft", false, 20ms}}, keys, true), one);
  // Shift pressed more than 3 s before: nothing until it is pressed again.
  EXPECT_EQ(feed({{"ShiftLeft", false, 0ms}, {"Escape", false, 3100ms}, {"KeyD", false, 3200ms}}, keys, true), V{});
  // At 3300 ms the re-pressed Shift is new, Escape is 200 ms old and D is 100 ms old, so all three
  // are fresh and the chord fires once.
  EXPECT_EQ(
      feed(
          {{"ShiftLeft", false, 0ms}, {"Escape", false, 3100ms}, {"KeyD", false, 3200ms}, {"ShiftLeft", false, 3300ms}},
          keys, true),
      one);
  // Repeats while held fire nothing; a release re-arms.
  EXPECT_EQ(feed({{"ShiftLeft", false, 0ms},
                  {"Escape", false, 10ms},
                  {"KeyD", false, 20ms},
                  {"KeyD", false, 60ms},
                  {"KeyD", true, 100ms},
                  {"KeyD", false, 150ms}},
                 keys, true),
            (V{ChordAction::Disconnect, ChordAction::Disconnect}));
  // A released key no longer counts.
  EXPECT_EQ(feed({{"ShiftLeft", false, 0ms}, {"Escape", false, 10ms}, {"Escape", true, 15ms}, {"KeyD", false, 20ms}},
                 keys, true),
            V{});
}

// Given the same key for both chords and no session, the lock fires. With only a disconnect key
// set, no session means nothing fires.
TEST(ChordListener, WithoutSessionTheLockChordMayFire) {
  EXPECT_EQ(feed({{"ShiftLeft", false, 0ms}, {"Escape", false, 10ms}, {"KeyD", false, 20ms}}, {"KeyD", "KeyD"}, false),
            std::vector<ChordAction>{ChordAction::Lock});
  EXPECT_EQ(
      feed({{"ShiftLeft", false, 0ms}, {"Escape", false, 10ms}, {"KeyD", false, 20ms}}, {"KeyD", std::nullopt}, false),
      std::vector<ChordAction>{});
}

// Fires on the third press while the oldest counted press is under 2 s old. Here the presses at 0,
// 900 and 1900 ms span 1900 ms, so the third one fires.
TEST(EscapeCounter, ThreePressesWithinTwoSeconds) {
  EscapeCounter e;
  EXPECT_FALSE(e.on_shift_escape(T0));
  EXPECT_FALSE(e.on_shift_escape(T0 + 900ms));
  EXPECT_TRUE(e.on_shift_escape(T0 + 1900ms));
  // Counting starts over after firing.
  EXPECT_FALSE(e.on_shift_escape(T0 + 2000ms));
  // At 2500 ms the press at 0 has aged out, leaving those at 1500 and 2500. The press at 3000
  // makes three within 1500 ms, so it fires.
  EscapeCounter slow;
  EXPECT_FALSE(slow.on_shift_escape(T0));
  EXPECT_FALSE(slow.on_shift_escape(T0 + 1500ms));
  EXPECT_FALSE(slow.on_shift_escape(T0 + 2500ms));  // the first press is older than 2 s
  EXPECT_TRUE(slow.on_shift_escape(T0 + 3000ms));
}

// The dispatcher must recognise the command name. f.get() waits for the callback, which works
// whether the dispatcher answers inline or later.
commands::CommandResult call(const char* name, const char* args) {
  std::promise<commands::CommandResult> p;
  auto f = p.get_future();
  EXPECT_TRUE(commands::command_dispatcher(name, sjson::OJson::parse(args),
                                           [&](commands::CommandResult r) { p.set_value(std::move(r)); }));
  return f.get();
}

// Accepted keys are normalised, so "d" is stored as "KeyD" and "f5" as "F5". A refused key such as
// "F13" or "" answers "false" and keeps the previous setting. Null or a missing key switches the
// shortcut off. A non-string key gives a result that is not ok.
TEST(ShortcutCommands, SetRefuseAndSwitchOff) {
  register_shortcut_commands();
  EXPECT_EQ(call("set_rdp_disconnect_shortcut", R"({"key":"d"})").body, "true");
  EXPECT_EQ(disconnect_shortcut_key(), std::optional<std::string>("KeyD"));
  EXPECT_EQ(call("set_rdp_disconnect_shortcut", R"({"key":"F13"})").body, "false");
  EXPECT_EQ(call("set_rdp_disconnect_shortcut", R"({"key":""})").body, "false");
  EXPECT_EQ(disconnect_shortcut_key(), std::optional<std::string>("KeyD"));
  EXPECT_EQ(call("set_system_lock_shortcut", R"({"key":"f5"})").body, "true");
  EXPECT_EQ(system_lock_shortcut_key(), std::optional<std::string>("F5"));
  EXPECT_EQ(call("set_rdp_disconnect_shortcut", R"({"key":null})").body, "true");
  EXPECT_EQ(disconnect_shortcut_key(), std::nullopt);
  EXPECT_EQ(call("set_system_lock_shortcut", "{}").body, "true");
  EXPECT_EQ(system_lock_shortcut_key(), std::nullopt);
  EXPECT_FALSE(call("set_system_lock_shortcut", R"({"key":5})").ok);
}

}  // namespace
