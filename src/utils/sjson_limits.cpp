#include "utils/sjson_limits.h"

#include <algorithm>
#include <cstring>
#include <string>

namespace sjson {

namespace {
constexpr std::size_t kByteByByte = 64;
}  // namespace

std::size_t text_end(std::string_view text, std::size_t start) {
  // Each reverse solidus escapes the byte after it, a quotation mark included. Read in runs up to the
  // next quotation mark or reverse solidus: byte by byte for the first bytes (most texts are short),
  // then with memchr.
  const char* const p = text.data();
  const std::size_t n = text.size();
  std::size_t at = start;
  for (;;) {
    const std::size_t near = std::min(n, at + kByteByByte);
    while (at < near && p[at] != '"' && p[at] != '\\') ++at;
    if (at == near && near < n) {  // a long run: the rest of it with memchr
      const auto* quote = static_cast<const char*>(std::memchr(p + at, '"', n - at));
      const std::size_t end = quote ? static_cast<std::size_t>(quote - p) : n;
      const auto* escape = static_cast<const char*>(std::memchr(p + at, '\\', end - at));
      at = escape ? static_cast<std::size_t>(escape - p) : end;
    }
    if (at >= n || p[at] == '"') return std::min(at, n);
    at += 2;
  }
}

TextCounts count_text(std::string_view text, std::size_t stop_after) {
  TextCounts c;
  c.bytes = text.size();
  const char* const p = text.data();
  const std::size_t n = text.size();
  for (std::size_t i = 0; i < n && c.values <= stop_after; ++i) {
    switch (p[i]) {
      case '"': {
        ++c.strings;
        const std::size_t start = i + 1;
        const std::size_t at = text_end(text, start);
        if (at >= n) return c;  // the text never ends: nothing more to count
        if (at - start > kInlineTextBytes) ++c.long_strings;
        i = at;
        break;
      }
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
