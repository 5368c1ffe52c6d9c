/*
 * Converts between key-code systems for input sharing. X11 keycodes map to and from macOS codes
 * through an evdev table, Windows virtual-keys map to macOS codes, macOS codes map to the key
 * hook's names, and shortcut text maps to hook names and back to macOS codes. kHookNames is a
 * compile-time array indexed by macOS code; kEvdevMac is a list of pairs searched linearly in both
 * directions. modifier_bit sorts macOS modifier codes into flag families. Lookups that find no
 * entry return an empty optional, or kHookUnknown for names.
 */
#include "service/remote_desk/input/keycodes.h"

#include <array>
#include <cctype>
#include <utility>

namespace service::remote_desk {

namespace {

// Hook key names by macOS code; nullptr where the hook has no name.
constexpr std::array<const char*, 127> kHookNames = [] {
  // Built at compile time from sparse rows, so codes left out, such as 52, 66 and 108, stay
  // nullptr. A size of 127 covers codes 0 through 126, the largest row.
  std::array<const char*, 127> t{};
  const std::pair<int, const char*> rows[] = {
      {0, "KeyA"},           {1, "KeyS"},          {2, "KeyD"},         {3, "KeyF"},         {4, "KeyH"},
      {5, "KeyG"},           {6, "KeyZ"},          {7, "KeyX"},         {8, "KeyC"},         {9, "KeyV"},
      {10, "IntlBackslash"}, {11, "KeyB"},         {12, "KeyQ"},        {13, "KeyW"},        {14, "KeyE"},
      {15, "KeyR"},          {16, "KeyY"},         {17, "KeyT"},        {18, "Num1"},        {19, "Num2"},
      {20, "Num3"},          {21, "Num4"},         {22, "Num6"},        {23, "Num5"},        {24, "Equal"},
      {25, "Num9"},          {26, "Num7"},         {27, "Minus"},       {28, "Num8"},        {29, "Num0"},
      {30, "RightBracket"},  {31, "KeyO"},         {32, "KeyU"},        {33, "LeftBracket"}, {34, "KeyI"},
      {35, "KeyP"},          {36, "Return"},       {37, "KeyL"},        {38, "KeyJ"},        {39, "Quote"},
      {40, "KeyK"},          {41, "SemiColon"},    {42, "BackSlash"},   {43, "Comma"},       {44, "Slash"},
      {45, "KeyN"},          {46, "KeyM"},         {47, "Dot"},         {48, "Tab"},         {49, "Space"},
      {50, "BackQuote"},     {51, "Backspace"},    {53, "Escape"},      {54, "MetaRight"},   {55, "MetaLeft"},
      {56, "ShiftLeft"},     {57, "CapsLock"},     {58, "Alt"},         {59, "ControlLeft"}, {60, "ShiftRight"},
      {61, "AltGr"},         {62, "ControlRight"}, {63, "Function"},    {64, "F17"},         {65, "KpDecimal"},
      {67, "KpMultiply"},    {69, "KpPlus"},       {71, "NumLock"},     {72, "VolumeUp"},    {73, "VolumeDown"},
      {74, "VolumeMute"},    {75, "KpDivide"},     {76, "KpReturn"},    {78, "KpMinus"},     {79, "F18"},
      {80, "F19"},           {81, "KpEqual"},      {82, "Kp0"},         {83, "Kp1"},         {84, "Kp2"},
      {85, "Kp3"},           {86, "Kp4"},          {87, "Kp5"},         {88, "Kp6"},         {89, "Kp7"},
      {90, "F20"},           {91, "Kp8"},          {92, "Kp9"},         {93, "IntlYen"},     {94, "IntlRo"},
      {95, "KpComma"},       {96, "F5"},           {97, "F6"},          {98, "F7"},          {99, "F3"},
      {100, "F8"},           {101, "F9"},          {102, "Lang2"},      {103, "F11"},        {104, "Lang1"},
      {105, "F13"},          {106, "F16"},         {107, "F14"},        {109, "F10"},        {110, "Apps"},
      {111, "F12"},          {113, "F15"},         {114, "Insert"},     {115, "Home"},       {116, "PageUp"},
      {117, "Delete"},       {118, "F4"},          {119, "End"},        {120, "F2"},         {121, "PageDown"},
      {122, "F1"},           {123, "LeftArrow"},   {124, "RightArrow"}, {125, "DownArrow"},  {126, "UpArrow"},
  };
  // Each row stores its name at its code's index; the whole lambda runs in a constant expression,
  // so the table costs nothing at run time.
  for (const auto& [code, name] : rows) t[static_cast<std::size_t>(code)] = name;
  return t;
}();

// (evdev code, macOS code) for the keys both keyboards have.
constexpr std::pair<std::uint16_t, std::uint16_t> kEvdevMac[] = {
    {1, 0x35},   {2, 0x12},   {3, 0x13},   {4, 0x14},   {5, 0x15},   {6, 0x17},   {7, 0x16},   {8, 0x1A},   {9, 0x1C},
    {10, 0x19},  {11, 0x1D},  {12, 0x1B},  {13, 0x18},  {14, 0x33},  {15, 0x30},  {16, 0x0C},  {17, 0x0D},  {18, 0x0E},
    {19, 0x0F},  {20, 0x11},  {21, 0x10},  {22, 0x20},  {23, 0x22},  {24, 0x1F},  {25, 0x23},  {26, 0x21},  {27, 0x1E},
    {28, 0x24},  {29, 0x3B},  {30, 0x00},  {31, 0x01},  {32, 0x02},  {33, 0x03},  {34, 0x05},  {35, 0x04},  {36, 0x26},
    {37, 0x28},  {38, 0x25},  {39, 0x29},  {40, 0x27},  {41, 0x32},  {42, 0x38},  {43, 0x2A},  {44, 0x06},  {45, 0x07},
    {46, 0x08},  {47, 0x09},  {48, 0x0B},  {49, 0x2D},  {50, 0x2E},  {51, 0x2B},  {52, 0x2F},  {53, 0x2C},  {54, 0x3C},
    {55, 0x43},  {56, 0x3A},  {57, 0x31},  {58, 0x39},  {59, 0x7A},  {60, 0x78},  {61, 0x63},  {62, 0x76},  {63, 0x60},
    {64, 0x61},  {65, 0x62},  {66, 0x64},  {67, 0x65},  {68, 0x6D},  {69, 0x47},  {71, 0x59},  {72, 0x5B},  {73, 0x5C},
    {74, 0x4E},  {75, 0x56},  {76, 0x57},  {77, 0x58},  {78, 0x45},  {79, 0x53},  {80, 0x54},  {81, 0x55},  {82, 0x52},
    {83, 0x41},  {86, 0x0A},  {87, 0x67},  {88, 0x6F},  {89, 0x5E},  {96, 0x4C},  {97, 0x3E},  {98, 0x4B},  {100, 0x3D},
    {102, 0x73}, {103, 0x7E}, {104, 0x74}, {105, 0x7B}, {106, 0x7C}, {107, 0x77}, {108, 0x7D}, {109, 0x79}, {110, 0x72},
    {111, 0x75}, {113, 0x4A}, {114, 0x49}, {115, 0x48}, {117, 0x51}, {121, 0x5F}, {122, 0x68}, {123, 0x66}, {124, 0x5D},
    {125, 0x37}, {126, 0x36}, {127, 0x6E}, {183, 0x69}, {184, 0x6B}, {185, 0x71}, {186, 0x6A}, {187, 0x40}, {188, 0x4F},
    {189, 0x50}, {190, 0x5A}, {464, 0x3F},
};
// Added to an evdev code to get the X11 keycode: evdev 30 is X11 38.
constexpr std::uint32_t kX11KeycodeOffset = 8;

}  // namespace

// Left and right keys of a family share one flag: 0x38 and 0x3C both give kFlagShift, so either
// one sets or clears the same bit. Any other code gives 0.
std::uint64_t modifier_bit(std::uint16_t mac_code) {
  switch (mac_code) {
    case 0x36:
    case 0x37:
      return kFlagCommand;
    case 0x38:
    case 0x3C:
      return kFlagShift;
    case 0x3A:
    case 0x3D:
      return kFlagOption;
    case 0x3B:
    case 0x3E:
      return kFlagControl;
    case 0x3F:
      return kFlagFunction;
    default:
      return 0;
  }
}

std::optional<std::uint16_t> mac_from_x11_keycode(std::uint32_t x_keycode) {
  // Keycodes below the offset have no evdev code; the check also keeps the unsigned subtraction
  // from wrapping.
  if (x_keycode < kX11KeycodeOffset) return std::nullopt;
  const std::uint32_t evdev = x_keycode - kX11KeycodeOffset;
  // Linear search in which the first match wins. Example: X11 38 gives evdev 30, whose pair gives
  // 0x00.
  for (const auto& [e, m] : kEvdevMac)
    if (e == evdev) return m;
  return std::nullopt;
}

std::optional<std::uint32_t> x11_from_mac_keycode(std::uint16_t mac_code) {
  // The reverse search over the same pairs, first match winning: 0x00 finds evdev 30 and returns
  // 38.
  for (const auto& [e, m] : kEvdevMac)
    if (m == mac_code) return e + kX11KeycodeOffset;
  return std::nullopt;
}

// vk is 64-bit as it arrives in the message; negative or very large values fall through to the
// default and give nullopt.
std::optional<std::uint16_t> win_vk_to_cg_keycode(std::int64_t vk) {
  // Digits and letters first: the macOS codes follow the keyboard layout, not the alphabet.
  static constexpr std::uint16_t kDigits[10] = {0x1D, 0x12, 0x13, 0x14, 0x15, 0x17, 0x16, 0x1A, 0x1C, 0x19};
  static constexpr std::uint16_t kLetters[26] = {0x00, 0x0B, 0x08, 0x02, 0x0E, 0x03, 0x05, 0x04, 0x22,
                                                 0x26, 0x28, 0x25, 0x2E, 0x2D, 0x1F, 0x23, 0x0C, 0x0F,
                                                 0x01, 0x11, 0x20, 0x09, 0x0D, 0x07, 0x10, 0x06};
  static constexpr std::uint16_t kFKeys[12] = {0x7A, 0x78, 0x63, 0x76, 0x60, 0x61, 0x62, 0x64, 0x65, 0x6D, 0x67, 0x6F};
  // Example: vk 0x35 is index 5 in kDigits and gives 0x17. vk 0x70 is index 0 in kFKeys and gives
  // 0x7A, and 0x7B, the last in range, is index 11.
  if (vk >= 0x30 && vk <= 0x39) return kDigits[vk - 0x30];
  if (vk >= 0x41 && vk <= 0x5A) return kLetters[vk - 0x41];
  if (vk >= 0x70 && vk <= 0x7B) return kFKeys[vk - 0x70];
  // Generic and side-specific modifiers land on the same codes: 0x10 and 0xA0 both give 0x38, 0x11
  // and 0xA2 both give 0x3B, and 0x12 and 0xA4 both give 0x3A. Both Windows keys give 0x37.
  switch (vk) {
    case 0x08:
      return 0x33;  // Backspace -> Delete
    case 0x09:
      return 0x30;  // Tab
    case 0x0D:
      return 0x24;  // Enter -> Return
    case 0x10:
      return 0x38;  // Shift
    case 0x11:
      return 0x3B;  // Control
    case 0x12:
      return 0x3A;  // Alt -> Option
    case 0x14:
      return 0x39;  // Caps Lock
    case 0x1B:
      return 0x35;  // Escape
    case 0x20:
      return 0x31;  // Space
    case 0x21:
      return 0x74;  // Page Up
    case 0x22:
      return 0x79;  // Page Down
    case 0x23:
      return 0x77;  // End
    case 0x24:
      return 0x73;  // Home
    case 0x25:
      return 0x7B;  // Left
    case 0x26:
      return 0x7E;  // Up
    case 0x27:
      return 0x7C;  // Right
    case 0x28:
      return 0x7D;  // Down
    case 0x2E:
      return 0x75;  // Delete -> Forward Delete
    case 0x5B:
    case 0x5C:
      return 0x37;  // Windows keys -> Command
    case 0xA0:
      return 0x38;  // left Shift
    case 0xA1:
      return 0x3C;  // right Shift
    case 0xA2:
      return 0x3B;  // left Control
    case 0xA3:
      return 0x3E;  // right Control
    case 0xA4:
      return 0x3A;  // left Alt
    case 0xA5:
      return 0x3D;  // right Alt
    case 0xBA:
      return 0x29;  // ;
    case 0xBB:
      return 0x18;  // =
    case 0xBC:
      return 0x2B;  // ,
    case 0xBD:
      return 0x1B;  // -
    case 0xBE:
      return 0x2F;  // .
    case 0xBF:
      return 0x2C;  // /
    case 0xC0:
      return 0x32;  // `
    case 0xDB:
      return 0x21;  // [
    case 0xDC:
      return 0x2A;  // backslash
    case 0xDD:
      return 0x1E;  // ]
    case 0xDE:
      return 0x27;  // '
    default:
      return std::nullopt;
  }
}

std::string hook_key_name(std::uint16_t mac_code) {
  // The bounds check comes first: codes of 127 and up, and gaps in the table, give kHookUnknown.
  if (mac_code < kHookNames.size() && kHookNames[mac_code]) return kHookNames[mac_code];
  return kHookUnknown;
}

std::optional<std::string> parse_disconnect_shortcut_key(std::string_view text) {
  // Only ASCII a to z are uppercased; any other byte passes through unchanged and then fails the
  // shape tests.
  std::string up(text);
  for (char& c : up)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  // Examples: "a" gives "KeyA", "7" gives "Num7", "f5" gives "F5" and "f12" gives "F12", while
  // "F0", "F13", "" and "Ctrl" give nullopt. The names produced are exactly the shapes
  // hook_key_to_cg_keycode accepts.
  if (up.size() == 1 && up[0] >= '0' && up[0] <= '9') return std::string("Num") + up;
  if (up.size() == 1 && up[0] >= 'A' && up[0] <= 'Z') return std::string("Key") + up;
  if (up.size() == 2 && up[0] == 'F' && up[1] >= '1' && up[1] <= '9') return up;
  if (up.size() == 3 && up[0] == 'F' && up[1] == '1' && up[2] >= '0' && up[2] <= '2') return up;
  return std::nullopt;
}

std::optional<std::uint16_t> hook_key_to_cg_keycode(std::string_view hook_key) {
  // Only the 48 choosable keys: the digits, the letters and F1..F12.
  const bool digit = hook_key.size() == 4 && hook_key.substr(0, 3) == "Num" && hook_key[3] >= '0' && hook_key[3] <= '9';
  const bool letter =
      hook_key.size() == 4 && hook_key.substr(0, 3) == "Key" && hook_key[3] >= 'A' && hook_key[3] <= 'Z';
  const bool fkey =
      (hook_key.size() == 2 && hook_key[0] == 'F' && hook_key[1] >= '1' && hook_key[1] <= '9') ||
      (hook_key.size() == 3 && hook_key[0] == 'F' && hook_key[1] == '1' && hook_key[2] >= '0' && hook_key[2] <= '2');
  if (!digit && !letter && !fkey) return std::nullopt;
  // Linear search of kHookNames for the name, whose index is the macOS code: "Num5" is found at
  // 23.
  for (std::size_t code = 0; code < kHookNames.size(); ++code)
    if (kHookNames[code] && hook_key == kHookNames[code]) return static_cast<std::uint16_t>(code);
  return std::nullopt;
}

}  // namespace service::remote_desk
