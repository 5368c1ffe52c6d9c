/*
 * Turns JSON text into an order-keeping raw tree, converts between that tree and the key-ordered
 * untyped value, checks and repairs UTF-8, writes compact or pretty text, and supplies the error,
 * lookup and enumeration helpers that typed codecs call. parse_raw refuses NUL bytes and a
 * byte-order mark, then lets the library's SAX parser drive RawBuilder. RawBuilder keeps a stack
 * of pointers to the open containers and places each value under the key that the previous key
 * event stored. Repeated keys survive in the raw tree until a reader picks a rule: to_untyped
 * keeps the last occurrence, while check_no_repeated_keys refuses the record. lossy_utf8 keeps
 * each sequence that utf8_sequence_length accepts and replaces each span measured by invalid_span
 * with one U+FFFD.
 */
#include "utils/sjson.h"

#include <cstring>
#include <set>

namespace sjson {

namespace {

using ObjectBase = OJson::object_t::Container;

// Builds the raw tree. Repeated keys are appended, not merged, so typed readers can refuse them.
class RawBuilder : public nlohmann::json_sax<OJson> {
 public:
  explicit RawBuilder(OJson& root) : root_(root) {}

  bool null() override { return put(OJson(nullptr)); }
  bool boolean(bool v) override { return put(OJson(v)); }
  bool number_integer(number_integer_t v) override { return put(OJson(v)); }
  bool number_unsigned(number_unsigned_t v) override { return put(OJson(v)); }
  bool number_float(number_float_t v, const string_t&) override { return put(OJson(v)); }
  bool string(string_t& v) override { return put(OJson(std::move(v))); }
  bool binary(binary_t&) override { return fail("binary values are not JSON"); }

  bool start_object(std::size_t) override {
    // stack_ holds the containers that are open, so with kMaxDepth 128 the 128th nested opener
    // still succeeds and the 129th fails the parse.
    if (stack_.size() >= static_cast<std::size_t>(kMaxDepth)) return fail("recursion limit exceeded");
    // The pointer stays valid while it is on the stack, because only the top container ever grows:
    // a parent's next member is added only after this child has been popped.
    OJson* v = place(OJson::object());
    if (!v) return false;
    stack_.push_back(v);
    return true;
  }
  // The key waits here until place moves it into the object member that the next value creates.
  bool key(string_t& k) override {
    key_ = std::move(k);
    return true;
  }
  bool end_object() override {
    stack_.pop_back();
    return true;
  }
  bool start_array(std::size_t) override {
    if (stack_.size() >= static_cast<std::size_t>(kMaxDepth)) return fail("recursion limit exceeded");
    OJson* v = place(OJson::array());
    if (!v) return false;
    stack_.push_back(v);
    return true;
  }
  bool end_array() override {
    stack_.pop_back();
    return true;
  }
  bool parse_error(std::size_t pos, const std::string&, const nlohmann::detail::exception& ex) override {
    std::string what = ex.what();
    // nlohmann's texts start with "[json.exception.parse_error.101] parse error at line 1, ...".
    auto p = what.find("] ");
    error_ = p == std::string::npos ? what : what.substr(p + 2);
    (void)pos;
    return false;
  }

  const std::string& error() const { return error_; }

 private:
  bool fail(std::string e) {
    error_ = std::move(e);
    return false;
  }
  bool put(OJson v) { return place(std::move(v)) != nullptr; }

  // Stores a value at the current position; returns where it now lives.
  OJson* place(OJson v) {
    // With no open container, the value is the whole document.
    if (stack_.empty()) {
      root_ = std::move(v);
      return &root_;
    }
    OJson* top = stack_.back();
    if (top->is_array()) {
      top->get_ref<OJson::array_t&>().push_back(std::move(v));
      return &top->get_ref<OJson::array_t&>().back();
    }
    // emplace_back on the underlying vector skips ordered_map's lookup by key, so a repeated key
    // adds a second member instead of replacing the first.
    auto& members = static_cast<ObjectBase&>(top->get_ref<OJson::object_t&>());
    members.emplace_back(std::move(key_), std::move(v));
    return &members.back().second;
  }

  OJson& root_;
  std::vector<OJson*> stack_;
  std::string key_;
  std::string error_;
};

}  // namespace

// Example: U+00E9 gives 0xC0|(0xE9>>6)=0xC3, then 0x80|(0xE9&0x3F)=0xA9.
void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

std::size_t utf8_sequence_length(const unsigned char* p, std::size_t n) {
  unsigned char c = p[0];
  if (c < 0x80) return 1;
  std::size_t len;
  std::uint32_t cp;
  // 0xC0 and 0xC1 are refused here because they could only start overlong two-byte forms; 0xF5 and
  // above could only encode values beyond U+10FFFF.
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
    cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    cp = c & 0x0F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    cp = c & 0x07;
  } else {
    return 0;
  }
  if (n < len) return 0;
  for (std::size_t i = 1; i < len; ++i) {
    if ((p[i] & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (p[i] & 0x3F);
  }
  // Refuses overlong three-byte forms and surrogates, e.g. ED A0 80 decodes to 0xD800 and gives 0.
  if (len == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) return 0;
  if (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) return 0;
  return len;
}

namespace {

// Length of the longest prefix of an invalid sequence that could start a valid one (at least 1):
// that is the span replaced by one U+FFFD, as the usual lossy decoders do.
std::size_t invalid_span(const unsigned char* p, std::size_t n) {
  // lo and hi narrow the second byte's range, so a lead byte that can only begin an overlong,
  // surrogate or out-of-range sequence is replaced alone. Example: E0 80 80 gives a span of 1
  // three times, so three U+FFFD. E2 82 'A' gives a span of 2, so one U+FFFD followed by 'A'.
  unsigned char c = p[0];
  std::size_t want;
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    want = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    want = 3;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    want = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 1;
  }
  std::size_t i = 1;
  if (i < n && i < want && p[i] >= lo && p[i] <= hi) {
    ++i;
    while (i < n && i < want && (p[i] & 0xC0) == 0x80) ++i;
  }
  return i;
}

// Integers, unsigned integers and floats keep their kind, so 5 and 5.0 stay distinct.
Json untyped_of(const OJson& raw) {
  switch (raw.type()) {
    case OJson::value_t::object: {
      Json o = Json::object();
      for (const auto& [k, v] : static_cast<const ObjectBase&>(raw.get_ref<const OJson::object_t&>())) {
        o[k] = untyped_of(v);  // a later occurrence overwrites an earlier one
      }
      return o;
    }
    case OJson::value_t::array: {
      Json a = Json::array();
      for (const auto& v : raw) a.push_back(untyped_of(v));
      return a;
    }
    case OJson::value_t::string:
      return raw.get<std::string>();
    case OJson::value_t::boolean:
      return raw.get<bool>();
    case OJson::value_t::number_integer:
      return raw.get<std::int64_t>();
    case OJson::value_t::number_unsigned:
      return raw.get<std::uint64_t>();
    case OJson::value_t::number_float:
      return raw.get<double>();
    default:
      return nullptr;
  }
}

OJson raw_of(const Json& v) {
  switch (v.type()) {
    case Json::value_t::object: {
      OJson o = OJson::object();
      for (const auto& [k, e] : v.items()) o[k] = raw_of(e);  // std::map order: ascending bytes
      return o;
    }
    case Json::value_t::array: {
      OJson a = OJson::array();
      for (const auto& e : v) a.push_back(raw_of(e));
      return a;
    }
    case Json::value_t::string:
      return v.get<std::string>();
    case Json::value_t::boolean:
      return v.get<bool>();
    case Json::value_t::number_integer:
      return v.get<std::int64_t>();
    case Json::value_t::number_unsigned:
      return v.get<std::uint64_t>();
    case Json::value_t::number_float:
      return v.get<double>();
    default:
      return nullptr;
  }
}

}  // namespace

OJson parse_raw(std::string_view text) {
  // The library's lexer reads a NUL byte as the end of the input and skips a leading byte-order
  // mark, so "[1]\0<garbage>" would pass the "nothing after the value" check. Neither can be
  // part of a JSON text: refuse both here, where every reader comes through.
  if (auto nul = text.find('\0'); nul != std::string_view::npos)
    throw Error("NUL byte in JSON text at offset " + std::to_string(nul));
  if (text.starts_with("\xEF\xBB\xBF")) throw Error("byte-order mark before the JSON text");
  OJson root;
  RawBuilder builder(root);
  // strict=true makes the parse fail when anything other than white space follows the value.
  bool ok = OJson::sax_parse(text.begin(), text.end(), &builder, nlohmann::detail::input_format_t::json, true);
  // A failure that set no text of its own still yields an Error.
  if (!ok) throw Error(builder.error().empty() ? "invalid JSON" : builder.error());
  return root;
}

Json parse_untyped(std::string_view text) { return to_untyped(parse_raw(text)); }

bool is_valid_utf8(std::string_view bytes) {
  auto p = reinterpret_cast<const unsigned char*>(bytes.data());
  std::size_t n = bytes.size();
  for (std::size_t i = 0; i < n;) {
    // Eight ASCII bytes at a time: most texts are ASCII.
    std::uint64_t word;
    // Tests the high bit of all eight bytes at once; memcpy avoids an unaligned read. A word
    // holding any non-ASCII byte is checked one sequence at a time, and word checks resume after
    // that sequence.
    if (n - i >= sizeof word) {
      std::memcpy(&word, p + i, sizeof word);
      if ((word & 0x8080808080808080u) == 0) {
        i += sizeof word;
        continue;
      }
    }
    std::size_t l = utf8_sequence_length(p + i, n - i);
    if (l == 0) return false;
    i += l;
  }
  return true;
}

std::string lossy_utf8(std::string_view bytes) {
  // Valid input is returned unchanged, without the slower pass below.
  if (is_valid_utf8(bytes)) return std::string(bytes);
  std::string out;
  out.reserve(bytes.size() + 8);
  auto p = reinterpret_cast<const unsigned char*>(bytes.data());
  std::size_t n = bytes.size();
  for (std::size_t i = 0; i < n;) {
    std::size_t l = utf8_sequence_length(p + i, n - i);
    if (l > 0) {
      out.append(bytes.data() + i, l);
      i += l;
    } else {
      // Each replacement is three bytes where a span may be one, which is why the output can
      // outgrow the input.
      out += "\xEF\xBF\xBD";
      i += invalid_span(p + i, n - i);
    }
  }
  return out;
}

Json to_untyped(const OJson& raw) { return untyped_of(raw); }
OJson to_raw(const Json& v) { return raw_of(v); }

// The replace handler writes U+FFFD for invalid UTF-8 in strings instead of throwing;
// ensure_ascii=false keeps valid non-ASCII bytes raw.
std::string dump(const OJson& v) { return v.dump(-1, ' ', false, OJson::error_handler_t::replace); }
std::string dump(const Json& v) { return v.dump(-1, ' ', false, Json::error_handler_t::replace); }
std::string dump_pretty(const OJson& v) { return v.dump(2, ' ', false, OJson::error_handler_t::replace); }
std::string dump_pretty(const Json& v) { return v.dump(2, ' ', false, Json::error_handler_t::replace); }

// Scalars quote their value, e.g. integer `5` or string "a"; containers are named only by kind.
std::string describe(const OJson& v) {
  switch (v.type()) {
    case OJson::value_t::null:
      return "null";
    case OJson::value_t::boolean:
      return std::string("boolean `") + (v.get<bool>() ? "true" : "false") + "`";
    case OJson::value_t::number_integer:
      return "integer `" + std::to_string(v.get<std::int64_t>()) + "`";
    case OJson::value_t::number_unsigned:
      return "integer `" + std::to_string(v.get<std::uint64_t>()) + "`";
    case OJson::value_t::number_float:
      return "floating point `" + dump(v) + "`";
    case OJson::value_t::string:
      return "string " + dump(v);
    case OJson::value_t::array:
      return "sequence";
    case OJson::value_t::object:
      return "map";
    default:
      return "value";
  }
}

// Example: invalid_type(OJson(5), "a string") throws "invalid type: integer `5`, expected a
// string".
void invalid_type(const OJson& v, std::string_view expected) {
  throw Error("invalid type: " + describe(v) + ", expected " + std::string(expected));
}

// Returns the first occurrence only; record decoding calls check_no_repeated_keys first, so there
// is no other occurrence to find.
const OJson* find_member(const OJson& obj, std::string_view key) {
  for (const auto& [k, v] : static_cast<const ObjectBase&>(obj.get_ref<const OJson::object_t&>())) {
    if (k == key) return &v;
  }
  return nullptr;
}

void check_no_repeated_keys(const OJson& obj) {
  const auto& members = static_cast<const ObjectBase&>(obj.get_ref<const OJson::object_t&>());
  if (members.size() < 2) return;
  // Up to 16 members, the pairwise scan costs at most 120 comparisons. Larger objects use a set of
  // views into the members, which stay valid while obj lives.
  if (members.size() <= 16) {
    for (std::size_t i = 0; i < members.size(); ++i)
      for (std::size_t j = i + 1; j < members.size(); ++j)
        if (members[i].first == members[j].first) throw Error("duplicate field `" + members[i].first + "`");
    return;
  }
  std::set<std::string_view> seen;
  for (const auto& [k, v] : members)
    if (!seen.insert(k).second) throw Error("duplicate field `" + k + "`");
}

// The index follows the order of names. With names {Left, Right}, "Right" gives 1 and {"Left":
// null} gives 0, while {"Left": 1} or a two-member object is refused.
std::size_t decode_enum_index(const OJson& v, const EnumNames& names, std::string_view type_name) {
  const OJson* tag = &v;
  if (v.is_object()) {
    const auto& members = static_cast<const ObjectBase&>(v.get_ref<const OJson::object_t&>());
    if (members.size() != 1 || !members[0].second.is_null())
      throw Error("invalid type: map, expected " + std::string(type_name) + " variant name");
    for (std::size_t i = 0; i < names.count; ++i)
      if (members[0].first == names.names[i]) return i;
    throw Error("unknown variant `" + members[0].first + "`");
  }
  // Example: the number 3 for RdpDir throws "invalid type: integer `3`, expected RdpDir variant
  // name".
  if (!tag->is_string()) invalid_type(*tag, std::string(type_name) + " variant name");
  const auto& s = tag->get_ref<const std::string&>();
  for (std::size_t i = 0; i < names.count; ++i)
    if (s == names.names[i]) return i;
  throw Error("unknown variant `" + s + "`");
}

}  // namespace sjson
