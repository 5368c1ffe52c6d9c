/*
 * Reads JSON text straight into Json in one recursive descent over s_, with i_ as the cursor and
 * depth_ counting containers that are open. read_value looks at the first byte after white space
 * and hands off to the object, array, string, literal or number reader. Containers call enter()
 * when they open and lower depth_ when their closing byte is read. Strings are copied in runs and
 * their escapes decoded to UTF-8; numbers become uint64, int64 or double. Every refusal throws
 * through fail with the current offset, and read_direct adds the trailing-text check; identical
 * compares two trees strictly.
 */
#include "utils/sjson_direct.h"

#include <locale.h>
#include <clocale>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <utility>

namespace sjson {

namespace {

// Bytes that end a run of plain text inside a string: the quotation mark, the reverse solidus, a
// control character (refused) and the first byte of a multi-byte sequence (checked).
struct StopBytes {
  // Built at compile time, so kStop is a constant 256-entry table looked up by byte value.
  bool stop[256] = {};
  constexpr StopBytes() {
    for (int c = 0; c < 0x20; ++c) stop[c] = true;
    for (int c = 0x80; c < 0x100; ++c) stop[c] = true;
    stop[static_cast<unsigned char>('"')] = stop[static_cast<unsigned char>('\\')] = true;
  }
};
constexpr StopBytes kStop;

bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }

// strtod in the "C" locale, as the library's lexer reads a number it cannot hold as an integer.
double c_strtod(std::string_view digits) {
  // Made once, on the first call; the strtod_l below reads against it whatever the process locale
  // is.
  static const locale_t c_locale = ::newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
  char small[64];
  std::string big;
  const char* text = small;
  // Strictly less than the buffer leaves room for the terminator: 63 digits fit in `small`, 64 go
  // to `big`.
  if (digits.size() < sizeof small) {
    std::memcpy(small, digits.data(), digits.size());
    small[digits.size()] = '\0';
  } else {
    big.assign(digits);
    text = big.c_str();
  }
  // The end pointer is not needed: read_number has already checked the syntax of exactly these
  // bytes.
  return ::strtod_l(text, nullptr, c_locale);
}

}  // namespace

void DirectReader::fail(const char* what) const { throw Error(std::string(what) + " at offset " + std::to_string(i_)); }

inline void DirectReader::skip_ws() {
  while (i_ < s_.size()) {
    const char c = s_[i_];
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return;
    ++i_;
  }
}

// Skips white space for good: the cursor stays after it even though the byte itself is not
// consumed.
int DirectReader::peek() {
  skip_ws();
  return i_ < s_.size() ? static_cast<unsigned char>(s_[i_]) : -1;
}

void DirectReader::expect(char c, const char* what) {
  skip_ws();
  if (i_ >= s_.size() || s_[i_] != c) fail(what);
  ++i_;
}

// Checked before counting, so a container that would open level kMaxDepth + 1 is refused.
void DirectReader::enter() {
  if (depth_ >= kMaxDepth) fail("recursion limit exceeded");
  ++depth_;
}

void DirectReader::finish() {
  skip_ws();
  if (i_ != s_.size()) fail("unexpected text after the value");
}

void DirectReader::read_key(std::string& key) {
  expect('"', "expected a member name");
  key.clear();
  read_string_body(key);
  expect(':', "expected ':' after a member name");
}

// The empty case gives back the depth that enter() added; otherwise depth_ stays raised until
// next_member reads the '}'.
bool DirectReader::open_object(std::string& key) {
  expect('{', "expected an object");
  enter();
  if (peek() == '}') {
    ++i_;
    --depth_;
    return false;
  }
  read_key(key);
  return true;
}

// To be called after each member's value, so its '}' branch is where a non-empty object's depth is
// released.
bool DirectReader::next_member(std::string& key) {
  skip_ws();
  if (i_ < s_.size() && s_[i_] == '}') {
    ++i_;
    --depth_;
    return false;
  }
  expect(',', "expected ',' or '}' after a member");
  read_key(key);
  return true;
}

void DirectReader::read_object(Json& out, bool* repeated) {
  out = Json(Json::value_t::object);
  auto& members = out.get_ref<Json::object_t&>();
  std::string key;
  for (bool more = open_object(key); more; more = next_member(key)) {
    auto [at, fresh] = members.try_emplace(std::move(key));
    // The flag is only ever set here, never cleared, so the caller starts it at false.
    if (!fresh && repeated) *repeated = true;
    read_value(at->second);  // a repeated key's later value replaces the earlier one
  }
}

void DirectReader::read_array(Json& out) {
  expect('[', "expected an array");
  enter();
  out = Json(Json::value_t::array);
  auto& elements = out.get_ref<Json::array_t&>();
  if (peek() == ']') {
    ++i_;
    --depth_;
    return;
  }
  for (;;) {
    read_value(elements.emplace_back());  // nothing else is added to this array meanwhile
    skip_ws();
    if (i_ < s_.size() && s_[i_] == ',') {
      ++i_;
      continue;
    }
    expect(']', "expected ',' or ']' after an element");
    --depth_;
    return;
  }
}

// The default branch takes '-', digits and any other byte; read_number refuses the others as an
// invalid literal.
void DirectReader::read_value(Json& out) {
  switch (peek()) {
    case '{':
      read_object(out, nullptr);
      return;
    case '[':
      read_array(out);
      return;
    case '"':
      // The string is built inside `out` itself, so no temporary string is made.
      out = Json(Json::value_t::string);
      ++i_;
      read_string_body(out.get_ref<std::string&>());
      return;
    case 't':
      read_literal("true");
      out = true;
      return;
    case 'f':
      read_literal("false");
      out = false;
      return;
    case 'n':
      read_literal("null");
      out = nullptr;
      return;
    // fail never returns, so this case cannot fall into read_number.
    case -1:
      fail("unexpected end of text, expected a value");
    default:
      read_number(out);
  }
}

void DirectReader::read_string(std::string& out) {
  expect('"', "expected a string");
  out.clear();
  read_string_body(out);
}

// substr stops at the end of the text, so a cut-off "tru" compares unequal. Only the word's bytes
// are checked; the byte after it is left for the caller.
void DirectReader::read_literal(std::string_view word) {
  if (s_.substr(i_, word.size()) != word) fail("invalid literal");
  i_ += word.size();
}

// `run` marks where the plain text not yet appended begins. Checked multi-byte sequences stay in
// the run and are copied with it at the next quote or backslash.
void DirectReader::read_string_body(std::string& out) {
  const auto* p = reinterpret_cast<const unsigned char*>(s_.data());
  const std::size_t n = s_.size();
  std::size_t run = i_;
  for (;;) {
    while (i_ < n && !kStop.stop[p[i_]]) ++i_;
    if (i_ >= n) fail("invalid string: missing closing quote");
    const unsigned char c = p[i_];
    if (c == '"') {
      out.append(s_.data() + run, i_ - run);
      ++i_;
      return;
    }
    if (c == '\\') {
      out.append(s_.data() + run, i_ - run);
      ++i_;
      read_escape(out);
      run = i_;
      continue;
    }
    if (c < 0x20) fail("invalid string: control character must be escaped");
    // A length of 0 means the bytes here do not start a well-formed sequence.
    const std::size_t len = utf8_sequence_length(p + i_, n - i_);
    if (len == 0) fail("invalid string: ill-formed UTF-8 byte");
    i_ += len;
  }
}

unsigned DirectReader::read_hex4() {
  // i_ never passes s_.size(), so this subtraction cannot wrap.
  if (s_.size() - i_ < 4) fail("invalid string: '\\u' must be followed by 4 hex digits");
  unsigned v = 0;
  for (int k = 0; k < 4; ++k) {
    const char c = s_[i_++];
    unsigned d;
    if (c >= '0' && c <= '9') {
      d = static_cast<unsigned>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      d = static_cast<unsigned>(c - 'a' + 10);
    } else if (c >= 'A' && c <= 'F') {
      d = static_cast<unsigned>(c - 'A' + 10);
    } else {
      fail("invalid string: '\\u' must be followed by 4 hex digits");
    }
    // Four digits build the value high to low: "00e9" gives 0xE9.
    v = v << 4 | d;
  }
  return v;
}

void DirectReader::read_escape(std::string& out) {
  if (i_ >= s_.size()) fail("invalid string: missing closing quote");
  const char c = s_[i_++];
  switch (c) {
    case '"':
    case '\\':
    case '/':
      out += c;
      return;
    case 'b':
      out += '\b';
      return;
    case 'f':
      out += '\f';
      return;
    case 'n':
      out += '\n';
      return;
    case 'r':
      out += '\r';
      return;
    case 't':
      out += '\t';
      return;
    case 'u':
      break;
    default:
      fail("invalid string: forbidden character after backslash");
  }
  std::uint32_t cp = read_hex4();
  if (cp >= 0xD800 && cp <= 0xDBFF) {
    if (s_.size() - i_ < 2 || s_[i_] != '\\' || s_[i_ + 1] != 'u')
      fail("invalid string: surrogate U+D800..U+DBFF must be followed by U+DC00..U+DFFF");
    i_ += 2;
    const std::uint32_t low = read_hex4();
    if (low < 0xDC00 || low > 0xDFFF)
      fail("invalid string: surrogate U+D800..U+DBFF must be followed by U+DC00..U+DFFF");
    cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
  } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
    fail("invalid string: surrogate U+DC00..U+DFFF must follow U+D800..U+DBFF");
  }
  append_utf8(out, cp);
}

void DirectReader::read_number(Json& out) {
  // -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?
  const auto* p = reinterpret_cast<const unsigned char*>(s_.data());
  const std::size_t n = s_.size(), start = i_;
  // Safe to index: read_value calls here only when a byte remains.
  const bool negative = p[i_] == '-';
  if (negative) ++i_;
  // A leading zero ends the integer part, so in "01" the "1" is left over for the caller to
  // refuse.
  if (i_ < n && p[i_] == '0') {
    ++i_;
  } else if (i_ < n && p[i_] >= '1' && p[i_] <= '9') {
    while (i_ < n && is_digit(p[i_])) ++i_;
  } else {
    fail(negative ? "invalid number: expected a digit after '-'" : "invalid literal");
  }
  const std::size_t int_end = i_;
  bool integral = true;
  if (i_ < n && p[i_] == '.') {
    ++i_;
    if (i_ >= n || !is_digit(p[i_])) fail("invalid number: expected a digit after '.'");
    while (i_ < n && is_digit(p[i_])) ++i_;
    integral = false;
  }
  if (i_ < n && (p[i_] == 'e' || p[i_] == 'E')) {
    ++i_;
    if (i_ < n && (p[i_] == '+' || p[i_] == '-')) ++i_;
    if (i_ >= n || !is_digit(p[i_])) fail("invalid number: expected a digit in the exponent");
    while (i_ < n && is_digit(p[i_])) ++i_;
    integral = false;
  }
  if (integral) {
    std::uint64_t v = 0;
    bool fits = true;
    for (std::size_t k = start + (negative ? 1 : 0); k < int_end; ++k) {
      const std::uint64_t d = p[k] - '0';
      // Checks for overflow before multiplying: 18446744073709551615 fits, while
      // 18446744073709551616 breaks out with fits false.
      if (v > (std::numeric_limits<std::uint64_t>::max() - d) / 10) {
        fits = false;
        break;
      }
      v = v * 10 + d;
    }
    if (fits && !negative) {
      out = v;
      return;
    }
    constexpr std::uint64_t kMinMagnitude = std::uint64_t{1} << 63;  // of the least int64
    // The magnitude 2^63 cannot be negated as an int64, so it maps to the least int64 directly.
    // "-0" becomes a signed integer 0, not a double.
    if (fits && v <= kMinMagnitude) {
      out = v == kMinMagnitude ? std::numeric_limits<std::int64_t>::min() : -static_cast<std::int64_t>(v);
      return;
    }
  }
  // Reached for fractions, exponents, and integers too large for the 64-bit forms.
  const double d = c_strtod(s_.substr(start, i_ - start));
  // A text such as 1e400 reads as infinity and is refused here.
  if (!std::isfinite(d)) fail("number overflow");
  out = d;
}

DirectValue read_direct(std::string_view text) {
  DirectReader r(text);
  DirectValue v;
  // Only a top-level object reports repeated keys; a nested object gets nullptr from read_value.
  if (r.peek() == '{') {
    r.read_object(v.value, &v.repeated_top_key);
  } else {
    r.read_value(v.value);
  }
  r.finish();
  return v;
}

bool identical(const Json& a, const Json& b) {
  if (a.type() != b.type()) return false;
  switch (a.type()) {
    case Json::value_t::object: {
      const auto& x = a.get_ref<const Json::object_t&>();
      const auto& y = b.get_ref<const Json::object_t&>();
      if (x.size() != y.size()) return false;
      // Both member tables are walked in step, so equal sizes together with the same keys in the
      // same order are required.
      for (auto i = x.begin(), j = y.begin(); i != x.end(); ++i, ++j)
        if (i->first != j->first || !identical(i->second, j->second)) return false;
      return true;
    }
    case Json::value_t::array: {
      if (a.size() != b.size()) return false;
      for (std::size_t k = 0; k < a.size(); ++k)
        if (!identical(a[k], b[k])) return false;
      return true;
    }
    case Json::value_t::number_float: {
      const double x = a.get<double>(), y = b.get<double>();
      // Compares bits, so 0.0 and -0.0 differ, while two NaNs with the same bits compare equal.
      return std::memcmp(&x, &y, sizeof x) == 0;
    }
    default:
      // The types already match here, so == cannot equate an integer with a float.
      return a == b;
  }
}

}  // namespace sjson
