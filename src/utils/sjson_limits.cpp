#include "utils/sjson_limits.h"

#include <string>

namespace sjson {

TextCounts count_text(std::string_view text, std::size_t stop_after) {
  TextCounts c;
  c.bytes = text.size();
  bool in_string = false;
  std::size_t string_start = 0;
  for (std::size_t i = 0; i < text.size() && c.values <= stop_after; ++i) {
    const char ch = text[i];
    if (in_string) {
      if (ch == '\\') {
        ++i;  // the escaped character, a quote included
      } else if (ch == '"') {
        in_string = false;
        if (i - string_start > kInlineTextBytes) ++c.long_strings;
      }
      continue;
    }
    switch (ch) {
      case '"':
        in_string = true;
        string_start = i + 1;
        ++c.strings;
        break;
      case '{':
        ++c.objects;
        break;
      case '[':
        ++c.arrays;
        ++c.values;
        break;
      case ':':
        ++c.members;
        ++c.values;
        break;
      case ',':
        ++c.commas;
        ++c.values;
        break;
      default:
        break;
    }
  }
  return c;
}

std::size_t value_bound(std::string_view text, std::size_t stop_after) { return count_text(text, stop_after).values; }

std::size_t parsed_weight(const TextCounts& c) {
  // Every text that is not a member's name is a value with a string of its own; every element's
  // slot follows an opening bracket or a comma.
  const std::size_t text_values = c.strings - std::min(c.strings, c.members);
  return c.bytes + c.objects * kObjectBytes + c.members * kMemberBytes + c.arrays * kArrayBytes +
         (c.arrays + c.commas) * kElementBytes + text_values * kStringBytes + c.long_strings * kLongTextBytes;
}

std::string too_many_values_text(std::size_t max_values) {
  return "holds more than " + std::to_string(max_values) + " JSON values";
}

OJson parse_counted(std::string_view text, std::size_t max_values) {
  if (value_bound(text, max_values) > max_values) throw Error(too_many_values_text(max_values));
  return parse_raw(text);
}

}  // namespace sjson
