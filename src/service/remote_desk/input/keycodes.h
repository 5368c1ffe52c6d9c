#pragma once
// Key code tables of keyboard sharing. The wire carries macOS virtual key codes (kVK_ values) for
// keys tagged MacOS and Windows virtual-key codes for keys tagged Windows; X11 speaks its own
// keycodes (the evdev code plus 8). The global hook names keys by the macOS code they stand for.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace service::remote_desk {

// macOS virtual key codes used by name in the code.
inline constexpr std::uint16_t kMacEscape = 0x35;
inline constexpr std::uint16_t kMacQ = 0x0C;
inline constexpr std::uint16_t kMacCapsLock = 0x39;
inline constexpr std::uint16_t kMacShiftLeft = 0x38;
inline constexpr std::uint16_t kMacShiftRight = 0x3C;

// Modifier-flag bits of the wire's key model.
inline constexpr std::uint64_t kFlagShift = 0x20000;
inline constexpr std::uint64_t kFlagControl = 0x40000;
inline constexpr std::uint64_t kFlagOption = 0x80000;
inline constexpr std::uint64_t kFlagCommand = 0x100000;
inline constexpr std::uint64_t kFlagFunction = 0x800000;

// The family bit of a modifier key (both Shifts give kFlagShift, ...); 0 for every other code,
// Caps Lock included.
std::uint64_t modifier_bit(std::uint16_t mac_code);

// X keycode (evdev + 8) <-> macOS virtual key code, for the keys both sides have.
std::optional<std::uint16_t> mac_from_x11_keycode(std::uint32_t x_keycode);
std::optional<std::uint32_t> x11_from_mac_keycode(std::uint16_t mac_code);

// The macOS code of the same key for 85 Windows virtual-key codes; none for every other code.
std::optional<std::uint16_t> win_vk_to_cg_keycode(std::int64_t vk);

// The global hook's name of a macOS code ("KeyA", "Num1", "ShiftLeft", "F12"...); "Unknown" for
// the codes without a name (the hook then carries the code itself).
std::string hook_key_name(std::uint16_t mac_code);
inline constexpr const char* kHookUnknown = "Unknown";

// A chord key: one of the 48 hook keys that may be chosen (Num0..Num9, KeyA..KeyZ, F1..F12).
// parse: the text with its ASCII letters upper-cased must be "0".."9", "A".."Z" or "F1".."F12";
// anything else (nothing trimmed, the empty text included) is none.
std::optional<std::string> parse_disconnect_shortcut_key(std::string_view text);
// The macOS code of a choosable hook key; none for every other key name.
std::optional<std::uint16_t> hook_key_to_cg_keycode(std::string_view hook_key);

}  // namespace service::remote_desk
