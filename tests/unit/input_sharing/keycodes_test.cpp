// Key tables: the Windows replay table, the X11 <-> macOS codes, the hook's names and the chord
// keys the interface may choose.
#include <gtest/gtest.h>

#include "service/remote_desk/input/keycodes.h"

namespace {

using namespace service::remote_desk;

// Counts the codes from -5 to 0x1FF that the replay table accepts. The total of 85 pins the
// table's size, so adding or dropping a row fails here, and the negative codes check that they are
// rejected.
TEST(WindowsKeyTable, MapsExactlyTheListedCodes) {
  int mapped = 0;
  for (std::int64_t vk = -5; vk < 0x200; ++vk)
    if (win_vk_to_cg_keycode(vk)) ++mapped;
  EXPECT_EQ(mapped, 85);
  EXPECT_FALSE(win_vk_to_cg_keycode(INT64_MIN));
  // 0x100000041 has 0x41 in its low 32 bits. Rejecting it shows the lookup judges the whole 64-bit
  // value, not a narrowed one.
  EXPECT_FALSE(win_vk_to_cg_keycode(0x100000041));  // 'A' in the low bits only
}

// Each row pairs a Windows virtual-key code with the macOS key code expected, or nullopt where the
// table has none. Generic and sided codes can meet: 0x10 and 0xA0 both give 0x38, 0x5B and 0x5C
// both give 0x37.
TEST(WindowsKeyTable, PairsKeysOfTheSameName) {
  const std::pair<std::int64_t, std::optional<std::uint16_t>> rows[] = {
      {0x41, 0x00}, {0x5A, 0x06},         {0x51, 0x0C},         {0x30, 0x1D},         {0x31, 0x12},
      {0x70, 0x7A}, {0x7B, 0x6F},         {0x08, 0x33},         {0x2E, 0x75},         {0x10, 0x38},
      {0xA0, 0x38}, {0xA1, 0x3C},         {0x11, 0x3B},         {0xA3, 0x3E},         {0x12, 0x3A},
      {0xA5, 0x3D}, {0x5B, 0x37},         {0x5C, 0x37},         {0x14, 0x39},         {0xBA, 0x29},
      {0xC0, 0x32}, {0xDB, 0x21},         {0xDE, 0x27},         {0x0D, 0x24},         {0x25, 0x7B},
      {0x28, 0x7D}, {0x60, std::nullopt}, {0x2D, std::nullopt}, {0x7C, std::nullopt}, {0x2C, std::nullopt},
  };
  for (const auto& [vk, mac] : rows) EXPECT_EQ(win_vk_to_cg_keycode(vk), mac) << std::hex << vk;
}

// Every mapped code below 0x100 must reach an X11 keycode and come back to the same macOS code, so
// the X11 tables cover the whole replay table without loss.
TEST(X11Keycodes, EveryReplayableKeyReachesAnX11KeyAndBack) {
  for (std::int64_t vk = 0; vk < 0x100; ++vk) {
    auto mac = win_vk_to_cg_keycode(vk);
    if (!mac) continue;
    auto x = x11_from_mac_keycode(*mac);
    ASSERT_TRUE(x) << "vk " << vk;
    EXPECT_EQ(mac_from_x11_keycode(*x), mac);
  }
  // The expected X11 codes are the evdev numbers in the comments plus 8: 30 + 8 = 38 and 1 + 8 =
  // 9.
  EXPECT_EQ(x11_from_mac_keycode(0x00), 38u);                               // A: evdev 30
  EXPECT_EQ(x11_from_mac_keycode(0x35), 9u);                                // Escape: evdev 1
  EXPECT_EQ(mac_from_x11_keycode(50), std::optional<std::uint16_t>(0x38));  // left Shift
  // X11 codes 0 and 7 have no macOS key.
  EXPECT_FALSE(mac_from_x11_keycode(0));
  EXPECT_FALSE(mac_from_x11_keycode(7));
}

// Names are looked up by macOS key code, the same codes the replay table produces, for example 56
// for the 0x38 that left Shift maps to.
TEST(HookKeyNames, FollowTheHookTable) {
  EXPECT_EQ(hook_key_name(0), "KeyA");
  EXPECT_EQ(hook_key_name(18), "Num1");
  EXPECT_EQ(hook_key_name(53), "Escape");
  EXPECT_EQ(hook_key_name(56), "ShiftLeft");
  EXPECT_EQ(hook_key_name(60), "ShiftRight");
  EXPECT_EQ(hook_key_name(122), "F1");
  EXPECT_EQ(hook_key_name(126), "UpArrow");
  // Codes inside the table's range that have no name, and 500 past it, all give "Unknown".
  for (int code : {52, 66, 68, 70, 77, 108, 112, 127, 500}) EXPECT_EQ(hook_key_name(code), "Unknown") << code;
}

// Only one letter of either case, one digit, or F1 to F12 is accepted. "F" alone is the letter
// key, while leading zeros, spaces, key names, empty text and non-ASCII text give nullopt.
TEST(ChordKeys, AcceptedTextsAndTheirKeys) {
  const std::pair<const char*, std::optional<std::string>> rows[] = {
      {"a", "KeyA"},        {"Z", "KeyZ"},           {"0", "Num0"},         {"9", "Num9"},
      {"f5", "F5"},         {"F10", "F10"},          {"f12", "F12"},        {"F13", std::nullopt},
      {"F0", std::nullopt}, {"F01", std::nullopt},   {"ESC", std::nullopt}, {" A", std::nullopt},
      {"", std::nullopt},   {"Space", std::nullopt}, {"ä", std::nullopt},   {"F", "KeyF"},
  };
  for (const auto& [text, key] : rows) EXPECT_EQ(parse_disconnect_shortcut_key(text), key) << text;
}

TEST(ChordKeys, OnlyChoosableKeysHaveATapCode) {
  EXPECT_EQ(hook_key_to_cg_keycode("KeyA"), std::optional<std::uint16_t>(0x00));
  EXPECT_EQ(hook_key_to_cg_keycode("KeyQ"), std::optional<std::uint16_t>(0x0C));
  EXPECT_EQ(hook_key_to_cg_keycode("Num1"), std::optional<std::uint16_t>(0x12));
  EXPECT_EQ(hook_key_to_cg_keycode("Num0"), std::optional<std::uint16_t>(0x1D));
  EXPECT_EQ(hook_key_to_cg_keycode("F1"), std::optional<std::uint16_t>(0x7A));
  EXPECT_EQ(hook_key_to_cg_keycode("F12"), std::optional<std::uint16_t>(0x6F));
  for (const char* k : {"Escape", "ShiftLeft", "F13", "Space", "Unknown", ""})
    EXPECT_FALSE(hook_key_to_cg_keycode(k)) << k;
  // Of the names for codes 0 to 126, exactly 48 have a tap code: 26 letters, 10 digits and 12
  // function keys, the same set the chord parser accepts.
  int n = 0;
  for (int c = 0; c < 127; ++c)
    if (hook_key_to_cg_keycode(hook_key_name(static_cast<std::uint16_t>(c)))) ++n;
  EXPECT_EQ(n, 48);
}

// Left and right keys of one modifier share a flag, as 0x38 and 0x3C both give kFlagShift. 0x39
// and a plain key give no bit.
TEST(ModifierBits, FamiliesShareABit) {
  EXPECT_EQ(modifier_bit(0x38), kFlagShift);
  EXPECT_EQ(modifier_bit(0x3C), kFlagShift);
  EXPECT_EQ(modifier_bit(0x36), kFlagCommand);
  EXPECT_EQ(modifier_bit(0x3D), kFlagOption);
  EXPECT_EQ(modifier_bit(0x3E), kFlagControl);
  EXPECT_EQ(modifier_bit(0x3F), kFlagFunction);
  EXPECT_EQ(modifier_bit(0x39), 0u);
  EXPECT_EQ(modifier_bit(0x00), 0u);
}

}  // namespace
