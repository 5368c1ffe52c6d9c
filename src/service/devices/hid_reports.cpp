/*
 * Turns the bytes of one HID input report into either a keyboard key code or the mouse key names
 * it yields. Keyboard reports give a 16-bit code taken low byte first from bytes 1 and 2. Mouse
 * reports give newly pressed buttons, then at most one vertical and one horizontal wheel step.
 * Mouse decoding has two paths, one placing bytes by the report's length and one reading the bit
 * fields of a descriptor layout. Both share the button-edge and wheel helpers and keep their
 * memory between reports in the caller's MouseReportState.
 */
#include "service/devices/hid_reports.h"

#include <algorithm>
#include <array>

namespace service::device_listener {

namespace {
// Indexed by button bit, so bit 3 (0x08) is MOUSE_5 and bit 4 (0x10) is MOUSE_4.
constexpr std::array<std::string_view, 8> kButtonNames = {
    "MOUSE_LEFT", "MOUSE_RIGHT", "MOUSE_MIDDLE", "MOUSE_5", "MOUSE_4", "MOUSE_TILT_LEFT", "MOUSE_TILT_RIGHT", "MOUSE_8",
};
static_assert(kLaidOutBits == (kMouseReportBytes - 1) * 8, "a layout reaches as far as the reader reads");

// Buttons newly pressed since the last report that carried buttons; the first one only primes.
void add_pressed_buttons(MouseReportState& state, std::uint8_t buttons, std::vector<std::string_view>& out) {
  // Only rising edges count: with previous 0x01 and now 0x03, pressed is 0x02 and yields
  // MOUSE_RIGHT; releases yield nothing.
  if (state.primed) {
    const std::uint8_t pressed = buttons & static_cast<std::uint8_t>(~state.previous_buttons);
    for (int bit = 0; bit < 8; ++bit)
      if (pressed & (1u << bit)) out.push_back(kButtonNames[static_cast<std::size_t>(bit)]);
  }
  // Recorded even on the priming report, so a button already held then is never published when it
  // is later released.
  state.previous_buttons = buttons;
  state.primed = true;
}

void add_wheel_steps(int vertical, int horizontal, std::vector<std::string_view>& out) {
  if (vertical > 0) out.push_back("MOUSE_WHEEL_UP");
  if (vertical < 0) out.push_back("MOUSE_WHEEL_DOWN");
  if (horizontal > 0) out.push_back("MOUSE_WHEEL_RIGHT");
  if (horizontal < 0) out.push_back("MOUSE_WHEEL_LEFT");
}

// The step (1, -1 or 0) a report's wheel counts make once gathered with the counts short of a notch.
int notch_step(std::int32_t& gathered, std::int32_t counts, std::uint8_t counts_per_notch) {
  // A report without wheel counts leaves the gathered remainder untouched.
  if (counts == 0) return 0;
  if ((gathered < 0) != (counts < 0)) gathered = 0;
  // A counts-per-notch of 0 is treated as 1, so every count is a notch.
  const std::int64_t per_notch = std::max<std::int64_t>(counts_per_notch, 1);
  // With 120 per notch, gathered 100 and counts 50: sum 150, one notch, 30 kept, step 1. Division
  // truncates toward zero, so -150 keeps -30 and steps -1. Several notches in one report still
  // give a single step.
  const std::int64_t sum = std::int64_t{gathered} + counts;
  const std::int64_t notches = sum / per_notch;
  gathered = static_cast<std::int32_t>(sum - notches * per_notch);
  return notches > 0 ? 1 : notches < 0 ? -1 : 0;
}

// A field's value; bits past the end of the data read zero.
std::int32_t field_value(std::span<const std::uint8_t> data, const ReportField& f) {
  // A zero-size field reads 0; this also keeps the sign test below from shifting by -1.
  if (f.bit_size == 0) return 0;
  std::uint32_t v = 0;
  for (std::uint32_t i = 0; i < f.bit_size; ++i) {
    const std::size_t bit = f.bit_offset + i;
    // Field bit i is data bit offset+i, counted from the least significant bit of each byte.
    if (bit / 8 < data.size() && (data[bit / 8] >> (bit % 8) & 1)) v |= 1u << i;
  }
  // Sign extension: an 8-bit field reading 0xFF becomes -1. The size check avoids a 32-bit shift.
  if (f.is_signed && f.bit_size < 32 && (v >> (f.bit_size - 1) & 1)) v |= ~0u << f.bit_size;
  return static_cast<std::int32_t>(v);
}
}  // namespace

std::string_view mouse_button_name(int bit_index) {
  // Out-of-range bits give an empty name.
  if (bit_index < 0 || bit_index >= static_cast<int>(kButtonNames.size())) return {};
  return kButtonNames[static_cast<std::size_t>(bit_index)];
}

std::optional<std::uint16_t> keyboard_key_code(std::span<const std::uint8_t> report) {
  const std::size_t n = std::min(report.size(), kKeyboardReportBytes);
  // A report cut to one byte (id only) reads zero in both code bytes and so yields nullopt.
  if (n == 0) return std::nullopt;
  const std::uint8_t low = n > 1 ? report[1] : 0;
  const std::uint8_t high = n > 2 ? report[2] : 0;
  if (low == 0 && high == 0) return std::nullopt;
  return static_cast<std::uint16_t>(high << 8 | low);
}

std::vector<std::string_view> mouse_report_keys(MouseReportState& state, std::span<const std::uint8_t> report) {
  std::vector<std::string_view> out;
  const std::size_t n = std::min(report.size(), kMouseReportBytes);
  if (n == 0) return out;

  // Buttons: a report that starts with a report id carries them in byte 1.
  add_pressed_buttons(state, (n >= 5 && report[0] != 0) ? report[1] : report[0], out);

  // Wheel: only in a report without pointer movement.
  const std::size_t o = (n == 5 || n == 7 || n == 8) ? 1 : 0;
  // Lengths 5, 7 and 8 are read as starting with an id byte. Wide reports have 16-bit axes
  // (movement in o+1..o+4, wheel at o+5), others 8-bit axes (wheel at o+3). For n=8: wheel byte 6,
  // pan byte 7. For n=5: wheel byte 4, no pan. For n=3: no wheel.
  const bool wide = n >= o + 7;
  const std::size_t v = wide ? o + 5 : o + 3;
  const std::size_t h = v + 1;
  if (n <= v) return out;
  const std::size_t movement_end = wide ? o + 4 : o + 2;
  // Any non-zero movement byte drops the wheel for this report; buttons were already taken.
  for (std::size_t i = o + 1; i <= movement_end; ++i)
    if (report[i] != 0) return out;
  // Any positive or negative byte is one step; this path gathers no notches.
  add_wheel_steps(static_cast<std::int8_t>(report[v]), n > h ? static_cast<std::int8_t>(report[h]) : 0, out);
  return out;
}

std::vector<std::string_view> laid_out_mouse_report_keys(MouseReportState& state, std::span<const std::uint8_t> report,
                                                         const MouseLayout& layout, bool numbered) {
  std::vector<std::string_view> out;
  const std::size_t n = std::min(report.size(), kMouseReportBytes);
  if (n == 0) return out;
  // On a numbered node the id byte is skipped, so field offsets count from byte 1; a one-byte
  // numbered report leaves no data and every field reads zero.
  const auto data = numbered ? report.subspan(1, n - 1) : report.first(n);

  bool has_buttons = false;
  std::uint8_t buttons = 0;
  for (std::size_t b = 0; b < layout.buttons.size(); ++b) {
    if (layout.buttons[b].bit_size == 0) continue;
    has_buttons = true;
    // Bit b of the mask is layout.buttons[b], so the layout's order picks the name; any non-zero
    // value counts as pressed.
    if (field_value(data, layout.buttons[b]) != 0) buttons |= static_cast<std::uint8_t>(1u << b);
  }
  if (has_buttons) add_pressed_buttons(state, buttons, out);

  // Returning here means wheel counts sent during movement neither gather nor reset the
  // remainders.
  if (field_value(data, layout.x) != 0 || field_value(data, layout.y) != 0) return out;
  add_wheel_steps(notch_step(state.wheel_counts, field_value(data, layout.wheel), layout.wheel_counts_per_notch),
                  notch_step(state.pan_counts, field_value(data, layout.pan), layout.pan_counts_per_notch), out);
  return out;
}

}  // namespace service::device_listener
