/*
 * Turns a configurator key text into the usage text it is stored under, through a lookup table
 * built once on first use; any text not in the table comes back unchanged.
 */
#include "utils/usage_key_mapper.h"

#include <cstdio>
#include <map>

namespace utils::usage_key_mapper {

namespace {

std::string hex4(unsigned v) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "0x%04x", v);
  return buf;
}

const std::map<std::string, std::string>& KEYCODE_USAGE() {
  static const std::map<std::string, std::string> table = [] {
    std::map<std::string, std::string> t;
    // Entry i pairs code 0x7f00 + i with usage 0x01cc + i, both formatted lower-case as "0x" plus
    // four digits: i = 5 maps "0x7f05" to "0x01d1", and i = 51 maps "0x7f33" to "0x01ff".
    for (unsigned i = 0; i < 52; ++i) t.emplace(hex4(0x7f00 + i), hex4(0x01cc + i));
    return t;
  }();
  return table;
}

}  // namespace

std::string keycode_2_usage(const std::string& key) {
  auto it = KEYCODE_USAGE().find(key);
  return it == KEYCODE_USAGE().end() ? key : it->second;
}

}  // namespace utils::usage_key_mapper
