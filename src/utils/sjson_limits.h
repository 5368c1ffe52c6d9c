#pragma once
// What a JSON text from outside may cost before it is parsed. A parsed JSON value takes far more
// memory than its text ("0," becomes 16 bytes and more, "{}," about 80), so every text the program
// takes from a client or a peer (a WebSocket message, a datagram, a JSON text carried inside one
// of them) has its values counted first: no message of the protocols holds more than a few dozen,
// and a text holding more than kMaxOutsideValues is refused unparsed. Pure functions, no I/O.
#include <cstddef>
#include <string_view>

#include "utils/sjson.h"

namespace sjson {

inline constexpr std::size_t kMaxOutsideValues = 4096;

// An upper bound of the number of JSON values in `text` (each scalar, array and object counts
// one): one more than the opening square brackets, colons and commas outside strings (an object is
// counted where it stands, as an element or a member's value). Reads every byte
// once; `stop_after` ends the count early once it is passed.
std::size_t value_bound(std::string_view text, std::size_t stop_after = static_cast<std::size_t>(-1));

// The memory a parsed text of `text_bytes` bytes and `values` values is counted as, where a
// channel keeps it: its text (strings keep their bytes) and a value's share of the tree.
inline constexpr std::size_t kParsedValueBytes = 96;
inline std::size_t parsed_weight(std::size_t text_bytes, std::size_t values) {
  return text_bytes + values * kParsedValueBytes;
}

// The refusal of a text holding more than `max_values` values.
std::string too_many_values_text(std::size_t max_values);

// parse_raw of a text from outside, counted first: one whose value bound passes `max_values` is
// refused (Error, too_many_values_text) without being parsed.
OJson parse_counted(std::string_view text, std::size_t max_values = kMaxOutsideValues);
template <class T>
T from_counted_text(std::string_view text, std::size_t max_values = kMaxOutsideValues) {
  return decode<T>(parse_counted(text, max_values));
}

}  // namespace sjson
