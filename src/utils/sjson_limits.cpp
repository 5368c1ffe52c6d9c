#include "utils/sjson_limits.h"

#include <string>

namespace sjson {

std::size_t value_bound(std::string_view text, std::size_t stop_after) {
  std::size_t values = 1;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size() && values <= stop_after; ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\')
        ++i;  // the escaped character, a quote included
      else if (c == '"')
        in_string = false;
      continue;
    }
    switch (c) {
      case '"':
        in_string = true;
        break;
      case '[':
      case ':':
      case ',':
        ++values;
        break;
      default:
        break;
    }
  }
  return values;
}

std::string too_many_values_text(std::size_t max_values) {
  return "holds more than " + std::to_string(max_values) + " JSON values";
}

OJson parse_counted(std::string_view text, std::size_t max_values) {
  if (value_bound(text, max_values) > max_values) throw Error(too_many_values_text(max_values));
  return parse_raw(text);
}

}  // namespace sjson
