#pragma once
// The top-level collections of a HID node, the input report ids each declares, and what the readers
// need of the reports, read from the node's report descriptor. One hidraw node can carry several
// collections (a receiver's keyboard, mouse, consumer control and system control; a laptop
// keyboard's keys, hot keys and wireless radio); every open reader of the node receives the input
// reports of all of them.
//
// A binding runs only for a key the user pressed that the system does not already deliver: the
// reports of a collection the system delivers as ordinary input (keyboards and keypads, mice and
// pointers, joysticks, game pads and multi-axis controllers, digitizers and touchpads) never reach
// the bindings, nor do reports that only tell the device's state (a battery level). Consumer
// control, system control, wireless radio and the vendors' own pages do. The mouse reader keeps
// its mouse collection's reports.
//
// Pure functions over the descriptor's bytes: they read device input and must take any bytes.
#include <array>
#include <bitset>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <vector>

namespace service::device_listener {

// The largest descriptor a node can have (the kernel's HID_MAX_DESCRIPTOR_SIZE); a longer one is
// not read.
inline constexpr std::size_t kMaxReportDescriptorBytes = 4096;

// The mouse collection's usage: Generic Desktop, Mouse.
inline constexpr std::uint16_t kMouseUsagePage = 0x01;
inline constexpr std::uint16_t kMouseUsage = 2;

// Bits of a report's data (after its id) where a mouse field is looked for: the mouse reader reads
// the first 64 bytes of a report, its id among them.
inline constexpr std::uint32_t kLaidOutBits = 63 * 8;

// A collection whose input the system delivers as ordinary keys, pointer or game input: every
// Generic Desktop collection the input layer takes as a device of its own (usages 1 to 8: pointer,
// mouse, joystick, game pad, keyboard, keypad, multi-axis controller) and every digitizer (pens,
// touch screens, touchpads).
bool delivered_by_system(std::uint16_t usage_page, std::uint16_t usage);
// A usage page whose input tells the device's state rather than a press: Generic Device Controls
// (battery strength, signal), Power and Battery System.
bool tells_device_state(std::uint16_t usage_page);

struct HidCollection {
  std::uint16_t usage_page = 0;
  std::uint16_t usage = 0;
  // Report ids of the Input items inside the collection, nested collections included (id 0: an
  // item before any Report ID).
  std::bitset<256> input_report_ids;
};

// Where one value sits in a report's data (after its id on a numbered node), least significant bit
// first. bit_size 0: the report has no such field.
struct ReportField {
  std::uint16_t bit_offset = 0;
  std::uint8_t bit_size = 0;
  bool is_signed = false;  // its logical minimum is below zero
};

// The fields of one input report of a mouse collection that the mouse reader looks at: the first
// of each usage, within kLaidOutBits. Button fields past the buttons a descriptor lists (five bits
// for Buttons 1 to 3, a common mistake) are the next buttons.
struct MouseLayout {
  std::array<ReportField, 8> buttons;  // Button 1 to 8
  ReportField x, y;                    // Generic Desktop X and Y: movement
  ReportField wheel;                   // Generic Desktop Wheel
  ReportField pan;                     // Consumer AC Pan: the horizontal wheel
  // Counts of the wheel and of the pan that make one notch: the Resolution Multiplier (Generic
  // Desktop 0x48, a feature) of their logical collection, which the kernel sets to its maximum, so
  // a notch arrives as that many counts; 1 without one.
  std::uint8_t wheel_counts_per_notch = 1;
  std::uint8_t pan_counts_per_notch = 1;

  // No field the mouse reader looks at: a report it cannot read by its layout.
  bool empty() const;
};

struct HidDescriptorInfo {
  std::vector<HidCollection> collections;  // top-level collections, in descriptor order
  // An Input item carries a Report ID: every input report starts with its id. The kernel numbers
  // input, output and feature reports each on its own, so ids on output or feature items alone
  // leave the input reports without one.
  bool numbered = false;
  // Input reports with a data field that is a key for the bindings: in a top-level collection the
  // system does not deliver, on a page that does not only tell the device's state.
  std::bitset<256> key_report_ids;
  // Per input report id of the mouse collections (0 on a node without ids), its mouse fields.
  std::map<std::uint8_t, MouseLayout> mouse_layouts;
};

// nullopt for a descriptor that is not well formed (as the kernel would refuse it): an item running
// past the end, an End Collection without its Collection, a Collection never ended, a Pop without
// a Push, global state pushed deeper than the kernel allows, a Report ID of zero, a Report Size
// above 256 bits or a Report Count above 12288. An Input item outside every collection belongs to
// none (it still numbers the node's input reports and takes its place in the report).
std::optional<HidDescriptorInfo> parse_report_descriptor(std::span<const std::uint8_t> bytes);

// Which reports of a node one reader acts on. Built without a descriptor, it takes none.
class ReportFilter {
 public:
  ReportFilter() = default;
  // The reports of the top-level collections with this usage.
  static ReportFilter for_collection(const HidDescriptorInfo& descriptor, std::uint16_t usage_page,
                                     std::uint16_t usage);
  // The reports that carry a key for the bindings (key_report_ids), but none the mouse reader
  // decodes.
  static ReportFilter for_keys(const HidDescriptorInfo& descriptor);

  // A numbered node's report by its first byte, its id; any report of a node without input report
  // ids is report 0.
  bool accepts(std::span<const std::uint8_t> report) const;

 private:
  bool numbered_ = false;
  std::bitset<256> ids_;
};

}  // namespace service::device_listener
