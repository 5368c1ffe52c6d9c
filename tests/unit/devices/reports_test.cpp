// Decoding of keyboard and mouse reports: which key code or mouse key names one report yields.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "real_descriptors.h"
#include "service/devices/hid_reports.h"
#include "types/inside_event.h"

namespace {

using service::device_listener::keyboard_key_code;
using service::device_listener::mouse_report_keys;
using service::device_listener::MouseLayout;
using service::device_listener::MouseReportState;
using service::device_listener::numbered_mouse_report_keys;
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

// A numbered node's mouse reports, read after their id where the descriptor lays their fields out.
MouseLayout layout_of(const Bytes& descriptor, std::uint8_t id) {
  auto d = service::device_listener::parse_report_descriptor(descriptor);
  if (!d || !d->mouse_layouts.count(id)) return {};
  return d->mouse_layouts.at(id);
}

Names numbered_keys(MouseReportState& s, const MouseLayout& layout, const Bytes& report) {
  Names out;
  for (auto k : numbered_mouse_report_keys(s, report, layout)) out.emplace_back(k);
  return out;
}

TEST(NumberedMouseReport, FieldsAreReadAfterTheReportIdWhereTheDescriptorPutsThem) {
  const auto dongle = layout_of(devtest::real::wireless_mouse_dongle(), 1);  // [id buttons wheel pan]
  const auto tilt = layout_of(devtest::real::tilt_wheel_mouse(), 0x11);      // [id buttons x y wheel pan]
  // [id, buttons 1-8, buttons 9-16, x and y in 12 bits each, wheel, pan]
  const auto receiver = layout_of(devtest::real::receiver_paired_node(), 2);
  MouseLayout unsigned_wheel;
  unsigned_wheel.wheel = {0, 8, false};
  struct Case {
    const char* what;
    const MouseLayout& layout;
    Bytes report;
    Names names;  // after a primed, all-released state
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
      {"tilt-wheel: wheel and pan", tilt, {0x11, 0x00, 0x00, 0x00, 0x01, 0xFF}, {"MOUSE_WHEEL_UP", "MOUSE_WHEEL_LEFT"}},
      {"receiver: button 9 is no movement",
       receiver,
       {0x02, 0x00, 0x01, 0x00, 0x00, 0x00, 0xFF, 0x00},
       {"MOUSE_WHEEL_DOWN"}},
      {"receiver: movement on x", receiver, {0x02, 0x00, 0x00, 0x01, 0x00, 0x00, 0x01, 0x00}, {}},
      {"receiver: movement on y alone", receiver, {0x02, 0x00, 0x00, 0x00, 0x00, 0x08, 0x01, 0x00}, {}},
      {"receiver: pan", receiver, {0x02, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01}, {"MOUSE_WHEEL_RIGHT"}},
      {"an unsigned wheel", unsigned_wheel, {0x01, 0xFF}, {"MOUSE_WHEEL_UP"}},
      {"only the id", dongle, {0x01}, {}},
  };
  for (const auto& c : cases) {
    MouseReportState s{true, 0};
    EXPECT_EQ(numbered_keys(s, c.layout, c.report), c.names) << c.what;
  }
}

// A report of its own for the pointer carries no buttons: it neither primes the reader nor lets go
// of a held button.
TEST(NumberedMouseReport, APointerReportLeavesTheButtonsAsTheyWere) {
  const auto dongle = devtest::real::wireless_mouse_dongle();
  const auto buttons = layout_of(dongle, 1);
  const auto pointer = layout_of(dongle, 2);
  MouseReportState s;
  EXPECT_EQ(numbered_keys(s, pointer, {0x02, 0x05, 0x00, 0x00}), Names{});
  EXPECT_FALSE(s.primed);
  EXPECT_EQ(numbered_keys(s, buttons, {0x01, 0x01, 0x00, 0x00}), Names{});  // held at open
  EXPECT_EQ(numbered_keys(s, pointer, {0x02, 0x05, 0x00, 0x00}), Names{});
  EXPECT_EQ(numbered_keys(s, buttons, {0x01, 0x01, 0x00, 0x00}), Names{});  // still held
  EXPECT_EQ(numbered_keys(s, buttons, {0x01, 0x00, 0x00, 0x00}), Names{});
  EXPECT_EQ(numbered_keys(s, buttons, {0x01, 0x01, 0x00, 0x00}), Names{"MOUSE_LEFT"});
  EXPECT_EQ(numbered_keys(s, buttons, {}), Names{});
}

}  // namespace
