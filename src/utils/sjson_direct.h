#pragma once
// A strict reader that builds the untyped value (`Json`) straight from the text, in one pass, for
// the readers that sit where every datagram comes through. It takes exactly the texts parse_raw
// takes and gives exactly what to_untyped(parse_raw(text)) gives, number types included: an
// unsigned integer that fits 64 bits is unsigned, a negative one that fits 64 bits signed, any
// other number (a fraction, an exponent, too long) a double as strtod reads it in the "C" locale,
// refused when not finite; nesting at most kMaxDepth; a repeated key's last value wins. Text
// that is not valid UTF-8 is refused, as parse_raw refuses it. Errors are sjson::Error.
//
// A reader of one record walks its top-level object itself (open_object, next_member), reading
// each member's value as it wants it, so it can refuse a repeated key or a wrong type at once and
// build no tree for what it does not keep.
#include <cstddef>
#include <string>
#include <string_view>

#include "utils/sjson.h"

namespace sjson {

class DirectReader {
 public:
  explicit DirectReader(std::string_view text) : s_(text) {}

  // The next byte after white space (not consumed), or -1 at the end of the text.
  int peek();
  // Reads '{' and, when the object has a member, its key and the colon after it: true then, and
  // the member's value is to be read next; false when the object is empty (its '}' read too).
  bool open_object(std::string& key);
  // After a member's value: reads the comma and the next key and colon (true), or the object's
  // closing brace (false).
  bool next_member(std::string& key);
  // Reads one value into `out`, replacing what it held.
  void read_value(Json& out);
  // Reads a text value into `out` (refused when the next value is not a text).
  void read_string(std::string& out);
  // Refuses anything but white space after the value read.
  void finish();

  // Reads an object into `out`; `repeated` (when given) is set when one of its keys comes twice.
  void read_object(Json& out, bool* repeated);

 private:
  [[noreturn]] void fail(const char* what) const;
  void skip_ws();
  void expect(char c, const char* what);
  void enter();
  void read_key(std::string& key);
  void read_string_body(std::string& out);
  void read_escape(std::string& out);
  unsigned read_hex4();
  void read_array(Json& out);
  void read_number(Json& out);
  void read_literal(std::string_view word);

  std::string_view s_;
  std::size_t i_ = 0;
  int depth_ = 0;  // containers open, as parse_raw counts them
};

struct DirectValue {
  Json value;
  bool repeated_top_key = false;  // the top-level value is an object that holds a key twice
};

// Reads a whole text: to_untyped(parse_raw(text)) without the raw tree. Throws Error.
DirectValue read_direct(std::string_view text);

// Whether two values are the same node by node: the same types (an unsigned 1, a signed 1 and 1.0
// differ, as do 0.0 and -0.0), the same texts, keys and order. Json's == takes 1 == 1.0.
bool identical(const Json& a, const Json& b);

}  // namespace sjson
