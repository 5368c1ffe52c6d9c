/*
 * Counts a JSON text's values without parsing it, in one pass over its bytes.
 */
#include "service/tcp/message_limits.h"

namespace service::tcp {

std::size_t json_value_bound(std::string_view text, std::size_t stop_after) {
  std::size_t values = 1;
  bool in_string = false;
  // Values grow by one at a time, so a count cut short ends at stop_after + 1. For example,
  // "[1,2]" gives 1, then 2 at '[' and 3 at ','.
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

}  // namespace service::tcp
