// Decoding of keyboard and mouse reports: which key code or mouse key names one report yields.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "real_descriptors.h"
#include "service/devices/hid_reports.h"
#include "types/inside_event.h"

namespace {

using service::device_listener::keyboard_key_code;
using service::device_listener::laid_out_mouse_report_keys;
using service::device_listener::mouse_report_keys;
using service::device_listener::MouseLayout;
using service::device_listener::MouseReportState;
using Bytes = std::vector<std::uint8_t>;

std::string hid_key_text(std::uint32_t vp_id, const Bytes& report) {
  auto code = keyboard_key_code(report);
  if (!code) return "";
  return std::get<std::string>(types::GlobalInsideEvent::hid_key(vp_id, *code).payload);
}

TEST(KeyboardReport, KeyCodeTextIsHighByteFirstAndReleasesYieldNothing) {
  struct Case {
    Bytes report;
    std::string text;  // "" : nothing published
  };
  const std::vector<Case> cases = {
      {{0x02, 0x00, 0x00}, ""},                  // every key released
      {{0x02, 0xE9, 0x00}, "439025921,0x00E9"},  // volume up
      {{0x02, 0x23, 0x02}, "439025921,0x0223"},
      {{0x02, 0x00, 0x7F}, "439025921,0x7F00"},
      {{0x02, 0xE9, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, "439025921,0x00E9"},  // longer: cut to 8
      {{}, ""},                                                                            // empty report
      {{0x02}, ""},                                                                        // only a report id
      {{0x02, 0xCD}, "439025921,0x00CD"},  // short: the missing high byte reads zero
  };
  for (const auto& c : cases)
    EXPECT_EQ(hid_key_text(0x1A2B0101, c.report), c.text) << ::testing::PrintToString(c.report);
}

// A short report after a long one never reuses the long one's bytes.
TEST(KeyboardReport, ShortReportDoesNotReuseEarlierBytes) {
  EXPECT_EQ(keyboard_key_code(Bytes{0x02, 0x23, 0x02}), 0x0223);
  EXPECT_EQ(keyboard_key_code(Bytes{0x02}), std::nullopt);
  EXPECT_EQ(keyboard_key_code(Bytes{0x02, 0x10}), 0x0010);
}

std::vector<std::string> keys(MouseReportState& s, const Bytes& report) {
  std::vector<std::string> out;
  for (auto k : mouse_report_keys(s, report)) out.emplace_back(k);
  return out;
}

using Names = std::vector<std::string>;

TEST(MouseReport, FirstReportPrimesButtonsOnlyAndNewPressesAreReportedOnce) {
  MouseReportState s;
  EXPECT_EQ(keys(s, {0x01, 0, 0, 0}), Names{});              // left already down at open: nothing
  EXPECT_EQ(keys(s, {0x01, 0, 0, 0}), Names{});              // still held
  EXPECT_EQ(keys(s, {0x00, 0, 0, 0}), Names{});              // release: nothing
  EXPECT_EQ(keys(s, {0x01, 0, 0, 0}), Names{"MOUSE_LEFT"});  // pressed again
  EXPECT_EQ(keys(s, {0x09, 0, 0, 0}), Names{"MOUSE_5"});     // left held, 0x08 new
  EXPECT_EQ(keys(s, {0x00, 0, 0, 0}), Names{});
  EXPECT_EQ(keys(s, {0x09, 0, 0, 0}), (Names{"MOUSE_LEFT", "MOUSE_5"}));
  EXPECT_EQ(keys(s, {0xF6, 0, 0, 0}),
            (Names{"MOUSE_RIGHT", "MOUSE_MIDDLE", "MOUSE_4", "MOUSE_TILT_LEFT", "MOUSE_TILT_RIGHT", "MOUSE_8"}));
}

TEST(MouseReport, FirstReportMayYieldAWheelStep) {
  MouseReportState s;
  EXPECT_EQ(keys(s, {0x01, 0x00, 0x00, 0x01}), Names{"MOUSE_WHEEL_UP"});
}

// Button and wheel positions for every report length, with a report id in byte 0 where the length
// allows one.
TEST(MouseReport, ButtonAndWheelPositionsByLength) {
  struct Case {
    Bytes report;
    Names names;  // after a primed, all-released state
  };
  const std::vector<Case> cases = {
      {{0x01}, {"MOUSE_LEFT"}},
      {{0x02, 0x00, 0x00}, {"MOUSE_RIGHT"}},
      {{0x00, 0x00, 0x00, 0x01}, {"MOUSE_WHEEL_UP"}},
      {{0x00, 0x05, 0x00, 0x01}, {}},  // movement: no wheel
      {{0x00, 0x00, 0x00, 0xFF}, {"MOUSE_WHEEL_DOWN"}},
      // 5 bytes: report id, buttons, x, y, wheel
      {{0x01, 0x04, 0x00, 0x00, 0x01}, {"MOUSE_MIDDLE", "MOUSE_WHEEL_UP"}},
      {{0x00, 0x04, 0x00, 0x00, 0x01}, {"MOUSE_WHEEL_UP"}},  // no report id: buttons from byte 0
      // 6 bytes: buttons, x, y, wheel, pan
      {{0x00, 0x00, 0x00, 0x01, 0xFF, 0x00}, {"MOUSE_WHEEL_UP", "MOUSE_WHEEL_LEFT"}},
      {{0x00, 0x00, 0x00, 0xFF, 0x01, 0x00}, {"MOUSE_WHEEL_DOWN", "MOUSE_WHEEL_RIGHT"}},
      {{0x00, 0x00, 0x00, 0x00, 0x00, 0x00}, {}},
      // 7 bytes: report id, buttons, x, y, wheel, pan
      {{0x01, 0x00, 0x00, 0x00, 0x01, 0xFF, 0x00}, {"MOUSE_WHEEL_UP", "MOUSE_WHEEL_LEFT"}},
      {{0x01, 0x00, 0x00, 0x02, 0x01, 0xFF, 0x00}, {}},
      // 8 bytes: report id, buttons, 16-bit x and y, wheel, pan
      {{0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0xFF, 0x00}, {"MOUSE_WHEEL_DOWN"}},
      {{0x01, 0x00, 0x00, 0x00, 0x00, 0x01, 0xFF, 0x00}, {}},
      {{0x01, 0x80, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01}, {"MOUSE_8", "MOUSE_WHEEL_RIGHT"}},
      // 9 bytes and more: buttons, 16-bit x and y, wheel, pan
      {{0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00}, {"MOUSE_WHEEL_UP"}},
      // with a report id the button byte is also a movement byte: a held button hides the wheel
      {{0x02, 0x10, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00}, {"MOUSE_4"}},
  };
  for (const auto& c : cases) {
    MouseReportState s{true, 0};
    EXPECT_EQ(keys(s, c.report), c.names) << ::testing::PrintToString(c.report);
  }
}

TEST(MouseReport, LongReportsAreCutTo64BytesAndAnyBytesAreTaken) {
  Bytes big(300, 0x00);
  big[5] = 0x01;
  MouseReportState s{true, 0};
  EXPECT_EQ(keys(s, big), Names{"MOUSE_WHEEL_UP"});
  MouseReportState e;
  EXPECT_EQ(keys(e, {}), Names{});
  EXPECT_FALSE(e.primed);  // an empty report is ignored, not taken as the first one
}

// Mouse reports read where the descriptor lays their fields out: after their id on a numbered
// node, from their first byte otherwise.
MouseLayout layout_of(const Bytes& descriptor, std::uint8_t id) {
  auto d = service::device_listener::parse_report_descriptor(descriptor);
  if (!d || !d->mouse_layouts.count(id)) return {};
  return d->mouse_layouts.at(id);
}

Names laid_out_keys(MouseReportState& s, const MouseLayout& layout, const Bytes& report, bool numbered = true) {
  Names out;
  for (auto k : laid_out_mouse_report_keys(s, report, layout, numbered)) out.emplace_back(k);
  return out;
}

TEST(LaidOutMouseReport, FieldsAreReadWhereTheDescriptorPutsThem) {
  const auto dongle = layout_of(devtest::real::wireless_mouse_dongle(), 1);  // [id buttons wheel pan]
  const auto tilt = layout_of(devtest::real::tilt_wheel_mouse(), 0x11);      // [id buttons x y wheel pan]
  // [id, buttons 1-8, buttons 9-16, x and y in 12 bits each, wheel, pan]
  const auto receiver = layout_of(devtest::real::receiver_paired_node(), 2);
  // Without report ids, read from byte 0 whatever it holds: [buttons, vendor, vendor, wheel, x, x,
  // y, y] and [buttons 1-8, buttons 9-16, x and y in 3 bytes, wheel, pan].
  const auto gaming = layout_of(devtest::real::gaming_mouse(), 0);
  const auto receiver16 = layout_of(devtest::real::receiver_16_button_mouse(), 0);
  MouseLayout unsigned_wheel;
  unsigned_wheel.wheel = {0, 8, false};
  struct Case {
    const char* what;
    const MouseLayout& layout;
    Bytes report;
    Names names;  // after a primed, all-released state
    bool numbered = true;
  };
  const std::vector<Case> cases = {
      {"dongle: left button", dongle, {0x01, 0x01, 0x00, 0x00}, {"MOUSE_LEFT"}},
      {"dongle: wheel up", dongle, {0x01, 0x00, 0x01, 0x00}, {"MOUSE_WHEEL_UP"}},
      {"dongle: wheel down", dongle, {0x01, 0x00, 0xFF, 0x00}, {"MOUSE_WHEEL_DOWN"}},
      {"dongle: pan right", dongle, {0x01, 0x00, 0x00, 0x01}, {"MOUSE_WHEEL_RIGHT"}},
      {"dongle: pan left", dongle, {0x01, 0x00, 0x00, 0xFF}, {"MOUSE_WHEEL_LEFT"}},
      {"dongle: button 5 and the wheel", dongle, {0x01, 0x10, 0x01, 0x00}, {"MOUSE_4", "MOUSE_WHEEL_UP"}},
      {"tilt-wheel: movement on y alone is no wheel", tilt, {0x11, 0x00, 0x00, 0x05, 0x00, 0x00}, {}},
      {"tilt-wheel: a button with movement", tilt, {0x11, 0x01, 0x05, 0x00, 0x01, 0x00}, {"MOUSE_LEFT"}},
      {"tilt-wheel: button 5, past the button 4 it lacks", tilt, {0x11, 0x10, 0x00, 0x00, 0x00, 0x00}, {"MOUSE_4"}},
      // Its wheel makes a notch of four counts, its pan of one.
      {"tilt-wheel: wheel and pan", tilt, {0x11, 0x00, 0x00, 0x00, 0x04, 0xFF}, {"MOUSE_WHEEL_UP", "MOUSE_WHEEL_LEFT"}},
      {"tilt-wheel: one count of a notch", tilt, {0x11, 0x00, 0x00, 0x00, 0x01, 0x00}, {}},
      {"receiver: button 9 is no movement",
       receiver,
       {0x02, 0x00, 0x01, 0x00, 0x00, 0x00, 0xFF, 0x00},
       {"MOUSE_WHEEL_DOWN"}},
      {"receiver: movement on x", receiver, {0x02, 0x00, 0x00, 0x01, 0x00, 0x00, 0x01, 0x00}, {}},
      {"receiver: movement on y alone", receiver, {0x02, 0x00, 0x00, 0x00, 0x00, 0x08, 0x01, 0x00}, {}},
      {"receiver: pan", receiver, {0x02, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01}, {"MOUSE_WHEEL_RIGHT"}},
      {"an unsigned wheel", unsigned_wheel, {0x01, 0xFF}, {"MOUSE_WHEEL_UP"}},
      {"only the id", dongle, {0x01}, {}},
      {"gaming: left button", gaming, {0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}, {"MOUSE_LEFT"}, false},
      {"gaming: wheel up", gaming, {0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00}, {"MOUSE_WHEEL_UP"}, false},
      {"gaming: movement up", gaming, {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xFF, 0xFF}, {}, false},
      {"gaming: movement down", gaming, {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00}, {}, false},
      {"gaming: the vendor bytes", gaming, {0x00, 0x01, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00}, {}, false},
      {"receiver without ids: button 4", receiver16, {0x08, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}, {"MOUSE_5"}, false},
      {"receiver without ids: button 9", receiver16, {0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00}, {}, false},
      {"receiver without ids: wheel down and pan right",
       receiver16,
       {0x00, 0x00, 0x00, 0x00, 0x00, 0xFF, 0x01},
       {"MOUSE_WHEEL_DOWN", "MOUSE_WHEEL_RIGHT"},
       false},
      {"receiver without ids: movement on y", receiver16, {0x00, 0x00, 0x00, 0x00, 0x01, 0x01, 0x00}, {}, false},
  };
  for (const auto& c : cases) {
    MouseReportState s{true, 0};
    EXPECT_EQ(laid_out_keys(s, c.layout, c.report, c.numbered), c.names) << c.what;
  }
}

// A report of its own for the pointer carries no buttons: it neither primes the reader nor lets go
// of a held button.
TEST(NumberedMouseReport, APointerReportLeavesTheButtonsAsTheyWere) {
  const auto dongle = devtest::real::wireless_mouse_dongle();
  const auto buttons = layout_of(dongle, 1);
  const auto pointer = layout_of(dongle, 2);
  MouseReportState s;
  EXPECT_EQ(laid_out_keys(s, pointer, {0x02, 0x05, 0x00, 0x00}), Names{});
  EXPECT_FALSE(s.primed);
  EXPECT_EQ(laid_out_keys(s, buttons, {0x01, 0x01, 0x00, 0x00}), Names{});  // held at open
  EXPECT_EQ(laid_out_keys(s, pointer, {0x02, 0x05, 0x00, 0x00}), Names{});
  EXPECT_EQ(laid_out_keys(s, buttons, {0x01, 0x01, 0x00, 0x00}), Names{});  // still held
  EXPECT_EQ(laid_out_keys(s, buttons, {0x01, 0x00, 0x00, 0x00}), Names{});
  EXPECT_EQ(laid_out_keys(s, buttons, {0x01, 0x01, 0x00, 0x00}), Names{"MOUSE_LEFT"});
  EXPECT_EQ(laid_out_keys(s, buttons, {}), Names{});
}

// A mouse whose descriptor puts its fields where the byte table looks for them reads the same
// either way.
TEST(LaidOutMouseReport, AMouseTheByteTableFitsReadsAsBefore) {
  const auto layout = layout_of(devtest::real::mouse_with_numbered_feature(), 0);  // [buttons, x, y, wheel]
  const std::vector<Bytes> reports = {
      {0x01, 0x00, 0x00, 0x00}, {0x00, 0x00, 0x00, 0x00}, {0x04, 0x00, 0x00, 0x01}, {0x00, 0x05, 0x00, 0x01},
      {0x02, 0x00, 0x00, 0xFF}, {0x00, 0x00, 0xFB, 0x01}, {0x01, 0x00, 0x00, 0x03}, {0x00, 0x00, 0x00, 0x00},
  };
  MouseReportState by_table, by_layout;
  for (const auto& r : reports) EXPECT_EQ(laid_out_keys(by_layout, layout, r, false), keys(by_table, r));
}

// The kernel sets a Resolution Multiplier to its maximum: a notch then arrives as that many
// one-count reports, and the wheel steps once per notch.
TEST(LaidOutMouseReport, TheWheelStepsOncePerNotch) {
  const auto layout = layout_of(devtest::real::high_resolution_wheel_mouse(), 0x1A);  // 12 counts a notch
  ASSERT_EQ(layout.wheel_counts_per_notch, 12);
  // [id, buttons, x, x, y, y, wheel, wheel, pan, pan]
  const auto report = [](std::int16_t wheel, std::int16_t pan, std::uint8_t x = 0) {
    return Bytes{0x1A,
                 0x00,
                 x,
                 0x00,
                 0x00,
                 0x00,
                 static_cast<std::uint8_t>(wheel),
                 static_cast<std::uint8_t>(wheel >> 8),
                 static_cast<std::uint8_t>(pan),
                 static_cast<std::uint8_t>(pan >> 8)};
  };
  MouseReportState s;
  Names all;
  const auto send = [&](const Bytes& r, int times = 1) {
    for (int i = 0; i < times; ++i)
      for (auto& n : laid_out_keys(s, layout, r)) all.push_back(n);
  };
  send(report(1, 0), 11);
  EXPECT_EQ(all, Names{}) << "eleven counts of twelve";
  send(report(1, 0));
  EXPECT_EQ(all, Names{"MOUSE_WHEEL_UP"});
  send(report(1, 0), 12);
  send(report(-1, 0), 12);
  send(report(0, 1), 12);
  send(report(0, -1), 12);
  EXPECT_EQ(all,
            (Names{"MOUSE_WHEEL_UP", "MOUSE_WHEEL_UP", "MOUSE_WHEEL_DOWN", "MOUSE_WHEEL_RIGHT", "MOUSE_WHEEL_LEFT"}));

  // Half a notch up, then a notch down: the turn back counts afresh. A report without wheel counts
  // in between keeps them.
  all.clear();
  send(report(1, 0), 6);
  send(report(-1, 0), 6);
  send(report(0, 0));
  send(report(-1, 0), 5);
  EXPECT_EQ(all, Names{});
  send(report(-1, 0));
  EXPECT_EQ(all, Names{"MOUSE_WHEEL_DOWN"});

  // A fast turn: one report of two notches and a half steps once, the half kept; counts in a report
  // with movement are not taken.
  all.clear();
  send(report(30, 0));
  send(report(5, 0, 0x01));
  send(report(5, 0));
  EXPECT_EQ(all, Names{"MOUSE_WHEEL_UP"});
  send(report(1, 0));
  EXPECT_EQ(all, (Names{"MOUSE_WHEEL_UP", "MOUSE_WHEEL_UP"}));
  // The extreme counts a 16-bit wheel can send.
  send(report(-32767, -32768));
  EXPECT_EQ(all, (Names{"MOUSE_WHEEL_UP", "MOUSE_WHEEL_UP", "MOUSE_WHEEL_DOWN", "MOUSE_WHEEL_LEFT"}));
}

// A descriptor listing Buttons 1 to 3 for five button bits: the last two are the next buttons.
TEST(LaidOutMouseReport, ButtonBitsPastTheListedButtonsAreTheNextButtons) {
  const auto layout = layout_of(devtest::real::mouse_listing_three_of_five_buttons(), 1);
  MouseReportState s{true, 0};
  EXPECT_EQ(laid_out_keys(s, layout, {0x01, 0x08, 0, 0, 0, 0, 0, 0}), Names{"MOUSE_5"});
  EXPECT_EQ(laid_out_keys(s, layout, {0x01, 0x1C, 0, 0, 0, 0, 0, 0}), (Names{"MOUSE_MIDDLE", "MOUSE_4"}));
  EXPECT_EQ(laid_out_keys(s, layout, {0x01, 0x00, 0, 0, 0, 0, 0, 0}), Names{});
  EXPECT_EQ(laid_out_keys(s, layout, {0x01, 0xE0, 0, 0, 0, 0, 0, 0}), Names{}) << "padding";
}

}  // namespace
