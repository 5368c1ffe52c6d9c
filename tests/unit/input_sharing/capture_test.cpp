// The capture side's per-event decision: crossing, pinning, forwarding, keys with the freshness
// rule, modifiers, scroll signs, the chords and the escape.
#include <gtest/gtest.h>

#include "service/remote_desk/input/capture.h"
#include "service/remote_desk/input/keycodes.h"

namespace {

using namespace service::remote_desk;
using namespace std::chrono_literals;
using platform::CaptureEvent;
using Kind = CaptureEvent::Kind;

const MonoInstant T0(5000s);

CaptureEvent motion(double dx, double dy, bool synthetic = false) {
  CaptureEvent e;
  e.kind = Kind::Motion;
  e.dx = dx;
  e.dy = dy;
  e.synthetic = synthetic;
  return e;
}
CaptureEvent key(std::uint16_t mac, bool press) {
  CaptureEvent e;
  e.kind = Kind::Key;
  e.keycode = *x11_from_mac_keycode(mac);
  e.press = press;
  return e;
}
CaptureEvent button(int b, bool press) {
  CaptureEvent e;
  e.kind = Kind::Button;
  e.button = b;
  e.press = press;
  return e;
}
// Layouts as XRandR lists them: two monitors side by side, the same two stacked (a laptop below its
// external monitor), and a 1366 x 768 laptop centred below a 2560 x 1440 monitor.
const std::vector<DisplayRect> kSideBySide{{0, 0, 1920, 1080}, {1920, 0, 1080, 1080}};
const std::vector<DisplayRect> kStacked{{0, 0, 1920, 1080}, {0, 1080, 1920, 1080}};
const std::vector<DisplayRect> kOffset{{0, 0, 2560, 1440}, {597, 1440, 1366, 768}};
const std::vector<DisplayRect> kNone;

CaptureContext ctx(RemoteState s, RdpDir dir = RdpDir::Right, PointI cursor = {0, 0}) {
  CaptureContext c;
  c.state = s;
  c.has_peer = true;
  c.dir = dir;
  c.layout = kSideBySide;  // 3000 x 1080
  c.cursor = cursor;
  c.now = T0;
  return c;
}

// The edge is where the screens end: nothing of the desktop lies beyond the cursor in that
// direction. Side by side, that is the combined extent's edge, as it always was.
TEST(EdgeFlag, TheEdgeIsWhereTheScreensEnd) {
  const struct Row {
    const char* layout_name;
    const std::vector<DisplayRect>& layout;
    RdpDir dir;
    PointI cursor;
    std::optional<PointF> pin;  // none: not at the edge
  } rows[] = {
      {"side by side", kSideBySide, RdpDir::Right, {2998, 10}, PointF{2999, 10}},
      {"side by side", kSideBySide, RdpDir::Right, {2997, 10}, std::nullopt},
      {"side by side", kSideBySide, RdpDir::Right, {1919, 10}, std::nullopt},  // the second monitor goes on
      {"side by side", kSideBySide, RdpDir::Left, {2, 10}, PointF{1, 10}},
      {"side by side", kSideBySide, RdpDir::Left, {3, 10}, std::nullopt},
      {"side by side", kSideBySide, RdpDir::Left, {-5, 10}, PointF{1, 10}},
      {"side by side", kSideBySide, RdpDir::Top, {2500, 2}, PointF{2500, 1}},
      {"side by side", kSideBySide, RdpDir::Top, {2500, 3}, std::nullopt},
      {"side by side", kSideBySide, RdpDir::Bottom, {10, 1078}, PointF{10, 1079}},
      {"side by side", kSideBySide, RdpDir::Bottom, {10, 1077}, std::nullopt},
      {"side by side", kSideBySide, RdpDir::Off, {0, 0}, std::nullopt},
      {"side by side", kSideBySide, RdpDir::Off, {2999, 1079}, std::nullopt},
      // Stacked: the lower monitor is reached, and the right edge is where both monitors end.
      {"stacked", kStacked, RdpDir::Bottom, {960, 1078}, std::nullopt},
      {"stacked", kStacked, RdpDir::Bottom, {960, 1500}, std::nullopt},
      {"stacked", kStacked, RdpDir::Bottom, {960, 2158}, PointF{960, 2159}},
      {"stacked", kStacked, RdpDir::Top, {960, 1081}, std::nullopt},
      {"stacked", kStacked, RdpDir::Top, {960, 2}, PointF{960, 1}},
      {"stacked", kStacked, RdpDir::Right, {1918, 300}, PointF{1919, 300}},
      {"stacked", kStacked, RdpDir::Right, {1918, 1800}, PointF{1919, 1800}},
      {"stacked", kStacked, RdpDir::Right, {1917, 1800}, std::nullopt},
      // Offset: the laptop's sides are edges where the big monitor does not go on beyond them.
      {"offset", kOffset, RdpDir::Bottom, {100, 1438}, PointF{100, 1439}},
      {"offset", kOffset, RdpDir::Bottom, {1000, 1438}, std::nullopt},
      {"offset", kOffset, RdpDir::Bottom, {1000, 2206}, PointF{1000, 2207}},
      {"offset", kOffset, RdpDir::Right, {1961, 1800}, PointF{1962, 1800}},
      {"offset", kOffset, RdpDir::Right, {1961, 1440}, PointF{1962, 1440}},  // the laptop's first row
      {"offset", kOffset, RdpDir::Right, {1960, 1800}, std::nullopt},
      {"offset", kOffset, RdpDir::Right, {1961, 1000}, std::nullopt},
      {"offset", kOffset, RdpDir::Right, {2558, 1000}, PointF{2559, 1000}},
      {"offset", kOffset, RdpDir::Left, {599, 1800}, PointF{598, 1800}},
      {"offset", kOffset, RdpDir::Left, {600, 1800}, std::nullopt},
      {"offset", kOffset, RdpDir::Top, {1000, 1442}, std::nullopt},
      // No display known: no edge anywhere.
      {"none", kNone, RdpDir::Right, {0, 0}, std::nullopt},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(std::string(r.layout_name) + " " + dir_name(r.dir) + " " + std::to_string(r.cursor.x) + "," +
                 std::to_string(r.cursor.y));
    EXPECT_EQ(crossing_point(r.dir, r.cursor, r.layout), r.pin);
    EXPECT_EQ(at_edge(r.dir, r.cursor, r.layout), r.pin.has_value());
  }
}

// Moving down onto the laptop below its monitor crosses nothing; its bottom edge crosses, pinned
// there.
TEST(CaptureDecision, StackedMonitorsCrossOnlyWhereTheLowerOneEnds) {
  CaptureDecider d;
  PeriodState period;
  auto at = [](PointI p) {
    auto c = ctx(RemoteState::MasterIdle, RdpDir::Bottom, p);
    c.layout = kStacked;
    return c;
  };
  EXPECT_FALSE(d.decide(motion(0, 3), at({960, 1079}), period).cross_at);
  EXPECT_EQ(d.decide(motion(0, 3), at({960, 2159}), period).cross_at, (PointF{960, 2159}));
}

TEST(CaptureDecision, CrossingNeedsARealMotionAtTheEdge) {
  CaptureDecider d;
  PeriodState keys;
  auto out = d.decide(motion(3, 0), ctx(RemoteState::MasterIdle, RdpDir::Right, {2998, 500}), keys);
  ASSERT_TRUE(out.cross_at);
  EXPECT_EQ(*out.cross_at, (PointF{2999.0, 500.0}));
  EXPECT_FALSE(d.decide(motion(3, 0), ctx(RemoteState::MasterIdle, RdpDir::Right, {2997, 500}), keys).cross_at);
  EXPECT_TRUE(d.decide(motion(3, 0), ctx(RemoteState::SlaveIdle, RdpDir::Right, {2998, 500}), keys).cross_at);
  EXPECT_FALSE(d.decide(motion(0, 0), ctx(RemoteState::MasterIdle, RdpDir::Right, {2998, 500}), keys).cross_at);
  auto own = ctx(RemoteState::MasterIdle, RdpDir::Right, {2998, 500});
  own.own_injection = true;
  EXPECT_FALSE(d.decide(motion(3, 0, true), own, keys).cross_at);
  // Another program's synthetic motion is real input.
  EXPECT_TRUE(d.decide(motion(3, 0, true), ctx(RemoteState::MasterIdle, RdpDir::Right, {2998, 500}), keys).cross_at);
  EXPECT_FALSE(d.decide(motion(3, 0), ctx(RemoteState::MasterIdle, RdpDir::Off, {2999, 500}), keys).cross_at);
  auto no_peer = ctx(RemoteState::MasterIdle, RdpDir::Right, {2998, 500});
  no_peer.has_peer = false;
  auto nothing = d.decide(motion(3, 0), no_peer, keys);
  EXPECT_FALSE(nothing.cross_at);
  EXPECT_FALSE(nothing.release_strict_lock);
}

TEST(CaptureDecision, ControllingForwardsSmallMotionAndPins) {
  CaptureDecider d;
  PeriodState keys;
  const auto c = ctx(RemoteState::MasterControl);
  auto a = d.decide(motion(99, -99), c, keys);
  ASSERT_EQ(a.forward.size(), 1u);
  EXPECT_EQ(std::get<toc::MouseMove>(a.forward[0]), (toc::MouseMove{99, -99}));
  EXPECT_TRUE(a.pin);
  auto b = d.decide(motion(100, 0), c, keys);
  EXPECT_TRUE(b.forward.empty());
  EXPECT_TRUE(b.pin);
  auto z = d.decide(motion(0, 0), c, keys);
  EXPECT_TRUE(z.forward.empty());
  EXPECT_FALSE(z.pin);
  // Sub-point deltas add up.
  EXPECT_TRUE(d.decide(motion(0.6, 0), c, keys).forward.empty());
  auto whole = d.decide(motion(0.6, 0), c, keys);
  ASSERT_EQ(whole.forward.size(), 1u);
  EXPECT_EQ(std::get<toc::MouseMove>(whole.forward[0]), (toc::MouseMove{1, 0}));
}

TEST(CaptureDecision, ControlledSideTestsTheEdgeForGiveBack) {
  CaptureDecider d;
  PeriodState keys;
  auto at = d.decide(motion(1, 0), ctx(RemoteState::SlaveControlled, RdpDir::Left, {1, 300}), keys);
  EXPECT_EQ(at.give_back_test, std::optional<bool>(true));
  EXPECT_TRUE(at.release_strict_lock);
  EXPECT_FALSE(at.cross_at);
  auto away = d.decide(motion(0, 0), ctx(RemoteState::SlaveControlled, RdpDir::Left, {500, 300}), keys);
  EXPECT_EQ(away.give_back_test, std::optional<bool>(false));
}

TEST(CaptureDecision, ButtonsAndScrollOnlyWhileControlling) {
  CaptureDecider d;
  PeriodState keys;
  const auto c = ctx(RemoteState::MasterControl);
  const std::tuple<int, bool, std::optional<RdpTocType>> rows[] = {
      {1, true, toc::MouseClick{MouseAction::Left, InputState::Press}},
      {1, false, toc::MouseClick{MouseAction::Left, InputState::Release}},
      {3, true, toc::MouseClick{MouseAction::Right, InputState::Press}},
      {2, true, std::nullopt},
      {4, true, toc::MouseScroll{0, -1}},  // wheel up: +1 line, negated on the wire
      {5, true, toc::MouseScroll{0, 1}},
      {6, true, toc::MouseScroll{-1, 0}},
      {7, true, toc::MouseScroll{1, 0}},
      {4, false, std::nullopt},
      {8, true, std::nullopt},
  };
  for (const auto& [b, press, want] : rows) {
    auto out = d.decide(button(b, press), c, keys);
    if (want) {
      ASSERT_EQ(out.forward.size(), 1u) << b;
      EXPECT_EQ(out.forward[0], *want) << b;
    } else {
      EXPECT_TRUE(out.forward.empty()) << b;
    }
  }
  EXPECT_TRUE(d.decide(button(1, true), ctx(RemoteState::MasterIdle), keys).forward.empty());
  EXPECT_TRUE(d.decide(button(1, true), ctx(RemoteState::SlaveControlled), keys).forward.empty());
}

RdpTocType kb(InputState s, std::int64_t code) { return toc::Keyboard{s, code, types::GlobalPlat::MacOS}; }

TEST(CaptureDecision, HeldKeySendsOnePressUntilThreeSecondsPass) {
  CaptureDecider d;
  PeriodState keys;
  auto c = ctx(RemoteState::MasterControl);
  EXPECT_EQ(d.decide(key(0x00, true), c, keys).forward, std::vector<RdpTocType>{kb(InputState::Press, 0x00)});
  c.now = T0 + 2900ms;
  EXPECT_TRUE(d.decide(key(0x00, true), c, keys).forward.empty());  // a repeat
  c.now = T0 + 3000ms;
  EXPECT_EQ(d.decide(key(0x00, true), c, keys).forward, std::vector<RdpTocType>{kb(InputState::Press, 0x00)});
  EXPECT_EQ(d.decide(key(0x00, false), c, keys).forward, std::vector<RdpTocType>{kb(InputState::Release, 0x00)});
  EXPECT_FALSE(keys.forwarded.keys().contains(0x00));
  EXPECT_TRUE(d.decide(key(0x00, true), ctx(RemoteState::MasterIdle), keys).forward.empty());
}

TEST(CaptureDecision, ModifiersAreForwardedOncePerKeyAndCapsLockNever) {
  CaptureDecider d;
  PeriodState keys;
  const auto c = ctx(RemoteState::MasterControl);
  EXPECT_TRUE(d.decide(key(kMacCapsLock, true), c, keys).forward.empty());
  EXPECT_EQ(d.decide(key(0x38, true), c, keys).forward, std::vector<RdpTocType>{kb(InputState::Press, 0x38)});
  EXPECT_TRUE(d.decide(key(0x38, true), c, keys).forward.empty());  // repeat
  EXPECT_EQ(d.decide(key(0x3C, true), c, keys).forward, std::vector<RdpTocType>{kb(InputState::Press, 0x3C)});
  // Releasing one Shift while the other is held releases that key on the peer.
  EXPECT_EQ(d.decide(key(0x38, false), c, keys).forward, std::vector<RdpTocType>{kb(InputState::Release, 0x38)});
  EXPECT_TRUE(d.shift_down());
  EXPECT_EQ(d.decide(key(0x3C, false), c, keys).forward, std::vector<RdpTocType>{kb(InputState::Release, 0x3C)});
  EXPECT_FALSE(d.shift_down());
  // A modifier pressed before the crossing still counts for the chords.
  d.decide(key(0x38, true), ctx(RemoteState::MasterIdle), keys);
  EXPECT_TRUE(d.shift_down());
}

// A chord's own keys went to the peer before it fired: they go up there, with anything else the
// period forwarded, and none of the keys' later releases follows (the chord key's press never went).
TEST(CaptureDecision, AChordReleasesWhatItsKeysForwardedAndSwallowsTheRest) {
  const std::pair<const char*, std::uint16_t> chords[] = {{"disconnect", 0x02}, {"lock", 0x25}};
  for (const auto& [name, chord_key] : chords) {
    SCOPED_TRACE(name);
    CaptureDecider d;
    PeriodState fwd;
    auto c = ctx(RemoteState::MasterControl);
    c.chord_keys = {"KeyD", "KeyL"};
    d.decide(button(1, true), c, fwd);  // a drag under way
    d.decide(key(0x3B, true), c, fwd);  // left Control, held along
    EXPECT_EQ(d.decide(key(0x38, true), c, fwd).forward, std::vector<RdpTocType>{kb(InputState::Press, 0x38)});
    EXPECT_EQ(d.decide(key(kMacEscape, true), c, fwd).forward,
              std::vector<RdpTocType>{kb(InputState::Press, kMacEscape)});
    auto fired = d.decide(key(chord_key, true), c, fwd);
    EXPECT_EQ(fired.chord, chord_key == 0x02 ? ChordAction::Disconnect : ChordAction::Lock);
    EXPECT_EQ(fired.forward, (std::vector<RdpTocType>{toc::MouseClick{MouseAction::Left, InputState::Release},
                                                      kb(InputState::Release, kMacEscape),
                                                      kb(InputState::Release, 0x38), kb(InputState::Release, 0x3B)}));
    EXPECT_TRUE(fwd.forwarded.empty());
    for (const auto& ev :
         {key(chord_key, false), key(kMacEscape, false), key(0x38, false), key(0x3B, false), button(1, false)})
      EXPECT_TRUE(d.decide(ev, c, fwd).forward.empty());
    // Typing goes on as typed: nothing left shifted.
    EXPECT_EQ(d.decide(key(0x00, true), c, fwd).forward, std::vector<RdpTocType>{kb(InputState::Press, 0x00)});
  }
}

// A key or button pressed before the crossing (its press never went to the peer) sends no release.
TEST(CaptureDecision, NoLoneReleaseForWhatThePeriodDidNotForward) {
  CaptureDecider d;
  PeriodState fwd;
  for (const auto& ev : {key(0x00, true), key(0x3B, true), button(3, true)})
    d.decide(ev, ctx(RemoteState::MasterIdle), fwd);
  const auto c = ctx(RemoteState::MasterControl);
  for (const auto& ev : {key(0x00, false), key(0x3B, false), button(3, false)})
    EXPECT_TRUE(d.decide(ev, c, fwd).forward.empty());
}

TEST(CaptureDecision, ShiftEscapeThreeTimesEndsTheSession) {
  CaptureDecider d;
  PeriodState keys;
  auto c = ctx(RemoteState::MasterControl);
  d.decide(key(0x3C, true), c, keys);
  for (int i = 0; i < 2; ++i) {
    c.now = T0 + std::chrono::milliseconds(300 * i);
    auto out = d.decide(key(kMacEscape, true), c, keys);
    EXPECT_FALSE(out.escape);
    d.decide(key(kMacEscape, false), c, keys);
  }
  c.now = T0 + 700ms;
  auto third = d.decide(key(kMacEscape, true), c, keys);
  EXPECT_TRUE(third.escape);
  EXPECT_EQ(third.forward, std::vector<RdpTocType>{kb(InputState::Release, 0x3C)});  // Shift up on the peer
  EXPECT_TRUE(keys.forwarded.empty());
  // Without Shift, Escape presses never count.
  CaptureDecider plain;
  PeriodState k2;
  auto c2 = ctx(RemoteState::MasterControl);
  bool any = false;
  for (int i = 0; i < 4; ++i) {
    any |= plain.decide(key(kMacEscape, true), c2, k2).escape;
    plain.decide(key(kMacEscape, false), c2, k2);
  }
  EXPECT_FALSE(any);
}

}  // namespace
