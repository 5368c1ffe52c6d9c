#pragma once
// What a JSON text from outside may cost before it is parsed. A parsed JSON value takes far more
// memory than its text ("0," becomes 16 bytes and more, "{}," about 100, each level of
// {"":{"":...}} about 160), so every text the program takes from a client or a peer (a WebSocket
// message, a datagram, a JSON text carried inside one of them) has its values counted first: no
// message of the protocols holds more than a few dozen, and a text holding more than
// kMaxOutsideValues is refused unparsed. The same reading weighs what the parsed tree of an
// admitted text can hold at most (parsed_weight), where a channel keeps it. Pure functions, no I/O.
#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

#include "utils/sjson.h"

namespace sjson {

inline constexpr std::size_t kMaxOutsideValues = 4096;

// What one reading of a text finds outside its strings, and its strings. Each value is a member's
// value (after a colon), an array's element (its first after the square bracket, each later one
// after a comma) or the whole text, so `values` bounds the values of the parsed tree from above (a
// comma between members and an empty array's bracket count too).
struct TextCounts {
  std::size_t bytes = 0;    // the text's length
  std::size_t values = 1;   // one more than the square brackets, colons and commas
  std::size_t objects = 0;  // opening braces
  std::size_t arrays = 0;   // opening square brackets
  std::size_t members = 0;  // colons
  std::size_t commas = 0;
  std::size_t strings = 0;       // texts, member names included
  std::size_t long_strings = 0;  // texts of more than kInlineTextBytes bytes between their quotes
};

// Where a JSON text whose opening quotation mark stands just before `start` ends: the index of its
// closing quotation mark (the first that no reverse solidus escapes), or text.size() when it does not
// end. Looks at the bytes only.
std::size_t text_end(std::string_view text, std::size_t start);
// Counts `text`, reading every byte once; `stop_after` ends the reading early once `values`
// passed it (the other counts are then partial).
TextCounts count_text(std::string_view text, std::size_t stop_after = static_cast<std::size_t>(-1));
// count_text(...).values: the upper bound of the number of JSON values in `text`.
std::size_t value_bound(std::string_view text, std::size_t stop_after = static_cast<std::size_t>(-1));

// What the allocator takes for a block asked for `n` bytes: its 8-byte header, 16-byte steps, at
// least 32 (the program's allocator on 64 bits).
constexpr std::size_t heap_block(std::size_t n) { return std::max<std::size_t>(32, (n + 8 + 15) / 16 * 16); }

// The blocks an untyped tree (Json) is made of, each with the allocator's share:
// an object's member table;
inline constexpr std::size_t kObjectBytes = heap_block(sizeof(Json::object_t));
// a member: the table's node (colour and three links, then the name and the value);
inline constexpr std::size_t kMemberBytes = heap_block(4 * sizeof(void*) + sizeof(std::pair<const std::string, Json>));
// an array: its vector, and the header and rounding of its elements' block;
inline constexpr std::size_t kArrayBytes = heap_block(sizeof(Json::array_t)) + 16;
// an element of an array: its slot, twice over (the vector grows by doubling);
inline constexpr std::size_t kElementBytes = 2 * sizeof(Json);
// a text value: its string (a member's name lives in the member's node);
inline constexpr std::size_t kStringBytes = heap_block(sizeof(std::string));
// a text longer than a string holds in place: its characters' block beyond the text's own bytes
// (terminator, header, rounding). Escapes only make a text shorter than its bytes.
inline constexpr std::size_t kInlineTextBytes = 15;
inline constexpr std::size_t kLongTextBytes = 24;

// The most the parsed untyped tree of an admitted text so counted holds in memory: its bytes (the
// texts' characters, numbers and literals in place) and the blocks above. A bound for a text the
// parser takes (a member's name is a text before a colon); a channel counts what it keeps by it.
std::size_t parsed_weight(const TextCounts& counts);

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
