#pragma once
// The configurator's key codes "0x7f00".."0x7f33" and the usage texts they are stored under
// ("0x01cc".."0x01ff"): code c maps to usage 0x01cc + (c - 0x7f00), lower-case, four digits.
#include <string>

namespace utils::usage_key_mapper {

// The stored form of a configurator key text: the mapped usage when the text is one of the 52
// codes (exact, case-sensitive), else the text unchanged.
std::string keycode_2_usage(const std::string& key);

}  // namespace utils::usage_key_mapper
