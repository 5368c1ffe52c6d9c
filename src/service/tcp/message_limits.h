#pragma once
// What one incoming WebSocket message may cost the endpoint once parsed. A parsed JSON value takes
// far more memory than its text ("0," becomes 16 bytes and more, "{}," about 80), and the channel
// keeps the latest envelopes for its handlers, so the endpoint counts a message's values before it
// parses it: no message of the protocol holds more than a few dozen, and one holding more than
// kMaxMessageValues is refused with its connection. Pure functions, no I/O.
#include <cstddef>
#include <string_view>

namespace service::tcp {

inline constexpr std::size_t kMaxMessageValues = 4096;

// An upper bound of the number of JSON values in `text` (each scalar, array and object counts
// one): one more than the opening square brackets, colons and commas outside strings (an object is
// counted where it stands, as an element or a member's value). Reads every byte
// once; `stop_after` ends the count early once it is passed.
std::size_t json_value_bound(std::string_view text, std::size_t stop_after = static_cast<std::size_t>(-1));

// The memory a parsed message of `text_bytes` bytes and `values` values is counted as, against
// the channel's budget: its text (strings keep their bytes) and a value's share of the tree.
inline constexpr std::size_t kParsedValueBytes = 96;
inline std::size_t parsed_weight(std::size_t text_bytes, std::size_t values) {
  return text_bytes + values * kParsedValueBytes;
}

}  // namespace service::tcp
