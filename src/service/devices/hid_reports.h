#pragma once
// Decoding of the input reports of the maker's keyboards (consumer-control interface) and mice.
// Pure functions over the bytes of one report: they read outside input and must take any bytes.
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "service/devices/report_descriptor.h"

namespace service::device_listener {

// Bytes of a keyboard report that are looked at; a longer report is cut to this.
inline constexpr std::size_t kKeyboardReportBytes = 8;
// Bytes of a mouse report that are looked at.
inline constexpr std::size_t kMouseReportBytes = 64;

// The 16-bit key code of a keyboard report: byte 0 is the report id, bytes 1 and 2 the code, low
// byte first. nullopt for an empty report and for a code of zero (every key released). A report
// too short to hold byte 1 or 2 reads zero there: bytes of an earlier report are never reused.
std::optional<std::uint16_t> keyboard_key_code(std::span<const std::uint8_t> report);

// What a mouse reader remembers between reports: nothing is produced for buttons until one report
// has been seen (the first one tells which buttons were already down); the wheel and pan counts
// short of a notch.
struct MouseReportState {
  bool primed = false;
  std::uint8_t previous_buttons = 0;
  std::int32_t wheel_counts = 0;
  std::int32_t pan_counts = 0;
};

// The mouse key names one report yields, in publication order: newly pressed buttons (bit 0x01
// first), then the vertical wheel step, then the horizontal one. Updates `state`. The bytes are
// placed by the report's length, as the maker's own mice send them: only for a node whose
// descriptor lays out no mouse field.
std::vector<std::string_view> mouse_report_keys(MouseReportState& state, std::span<const std::uint8_t> report);

// The same for a report whose buttons, movement and wheels sit where the node's descriptor lays
// them out: after byte 0, its id, on a `numbered` node, from byte 0 otherwise. A report without
// button fields (a pointer report of its own) leaves the buttons as they were. The wheels count
// only in a report without movement, in notches: their counts gather until they make a notch (a
// turn the other way starts afresh), and a report that completes one or more yields one step, as
// the kernel delivers one wheel event for it.
std::vector<std::string_view> laid_out_mouse_report_keys(MouseReportState& state, std::span<const std::uint8_t> report,
                                                         const MouseLayout& layout, bool numbered);

// The button names by bit, 0x01 first.
std::string_view mouse_button_name(int bit_index);

}  // namespace service::device_listener
