// The direct reader against the strict module's two steps (parse_raw, then to_untyped or the record
// codec): the same refusals, the same values with the same number types, on every edge the JSON
// grammar and the library's reader have; and the envelope read straight from the text.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "types/udp_event.h"
#include "types/udp_fast_path.h"
#include "utils/sjson_direct.h"
#include "utils/sjson_limits.h"

namespace {

// The two-step reading, and whether the top-level object repeats a key; nothing when refused.
struct Reference {
  // The value to_untyped makes from parse_raw's tree; the direct reader's value must match it by
  // identical and by dump.
  sjson::Json value;
  // Set when check_no_repeated_keys throws on the raw top-level object; the text is still accepted
  // and the value kept.
  bool repeated_top_key = false;
};
// Any sjson::Error from parse_raw or to_untyped becomes nullopt, so a refusal at either step gives
// the same verdict.
std::optional<Reference> two_steps(std::string_view text) {
  try {
    const sjson::OJson raw = sjson::parse_raw(text);
    Reference r{sjson::to_untyped(raw), false};
    // Only an object can repeat a key at the top, so arrays and scalars keep the flag false.
    if (raw.is_object()) {
      // The repeat check has its own catch, so a repeated key marks the result instead of reaching
      // the outer catch as a refusal.
      try {
        sjson::check_no_repeated_keys(raw);
      } catch (const sjson::Error&) {
        r.repeated_top_key = true;
      }
    }
    return r;
  } catch (const sjson::Error&) {
    return std::nullopt;
  }
}

// Wraps read_direct the same way as two_steps, so the two readers' verdicts compare through
// has_value().
std::optional<sjson::DirectValue> direct(std::string_view text) {
  try {
    return sjson::read_direct(text);
  } catch (const sjson::Error&) {
    return std::nullopt;
  }
}

// Writes depth copies of open, then inner, then depth copies of close. For example, nested(2, "[",
// "", "]") gives [[]] and nested(2, "{\"a\":", "1", "}") gives {"a":{"a":1}}.
std::string nested(int depth, const std::string& open, const std::string& inner, const std::string& close) {
  std::string s;
  for (int i = 0; i < depth; ++i) s += open;
  s += inner;
  for (int i = 0; i < depth; ++i) s += close;
  return s;
}

using T = sjson::Json::value_t;

// One input text, whether both readers must accept it, and the Json type an accepted value must
// have.
struct Case {
  std::string text;
  bool accepted;
  T type = T::null;  // of the value, when accepted
};

// `n` copies of `value`, comma-separated.
std::string siblings(const std::string& value, int n) {
  // Starts with one copy and adds ",value" for each further one, so siblings("[0]", 3) gives
  // [0],[0],[0]. An n of 1 or less still gives the single copy.
  std::string out = value;
  for (int i = 1; i < n; ++i) out += "," + value;
  return out;
}

// In the depth cases, each level of nested(64, "[{\"k\":", "1", "}]") opens two containers, making
// 128, the bound. Putting [] in place of 1 adds a 129th, which is why that case is refused.
std::vector<Case> text_cases() {
  using namespace std::string_literals;
  // The number cases fix the type rule. Non-negative integers up to 18446744073709551615 are
  // unsigned, and negative ones down to -9223372036854775808 are signed. Anything past those
  // bounds, or with a fraction or exponent, is a double. So -0 is a signed integer while -0.0 is a
  // double.
  return {
      // numbers: the integer types at their bounds, doubles past them
      {"0", true, T::number_unsigned},
      {"-0", true, T::number_integer},
      {"-0.0", true, T::number_float},
      {"18446744073709551615", true, T::number_unsigned},
      {"18446744073709551616", true, T::number_float},
      {"9223372036854775808", true, T::number_unsigned},
      {"-9223372036854775808", true, T::number_integer},
      {"-9223372036854775809", true, T::number_float},
      {"123456789012345678901234567890", true, T::number_float},
      {"1.5", true, T::number_float},
      {"1e5", true, T::number_float},
      {"1E+5", true, T::number_float},
      {"-2.5e-3", true, T::number_float},
      {"1.7976931348623157e308", true, T::number_float},
      {"4.9e-324", true, T::number_float},
      {"1e-400", true, T::number_float},  // underflow reads as zero
      {"0.1", true, T::number_float},
      {"1e309", false},
      {"-1e309", false},
      {std::string(400, '9'), false},  // an integer too long for a double
      {"01", false},
      {"-01", false},
      {"00", false},
      {"+1", false},
      {"-", false},
      {"- 1", false},
      {"1.", false},
      {".5", false},
      {"1e", false},
      {"1e+", false},
      {"1.e5", false},
      {"0x10", false},
      {"1f", false},
      {"NaN", false},
      {"Infinity", false},
      {"[-]", false},
      {"[1.]", false},
      {"[01]", false},
      // too long for a 64-bit integer: read as a double, its digits a small buffer's worth and one more
      {"1" + std::string(62, '0'), true, T::number_float},
      {"1" + std::string(63, '0'), true, T::number_float},
      // literals
      {"true", true, T::boolean},
      {"false", true, T::boolean},
      {"null", true, T::null},
      {"tru", false},
      {"nul", false},
      {"truex", false},
      {"trux", false},
      {"fals", false},
      {"falsy", false},
      {"[nulL]", false},
      {"True", false},
      // texts and escapes
      {R"("")", true, T::string},
      {R"("a\"b\\c\/d\b\f\n\r\t")", true, T::string},
      {R"("\u0041\u00e9\u20AC\uFFFF")", true, T::string},
      {R"("\u007F\u0080\u07FF\u0800\uD7FF\uE000")", true, T::string},  // each length's edges
      {R"("\uD83D\uDE00 \ud83d\ude00")", true, T::string},
      {R"("\u0000")", true, T::string},  // an escaped NUL is a character of the text
      {"\"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\x7f\"", true, T::string},
      {R"("\uDBFF\uDFFF")", true, T::string},
      {R"("\uD800")", false},
      {R"("\uDBFF")", false},
      {R"("\uD800\uE000")", false},
      {R"("\uD800\uDBFF")", false},
      {R"("\uD800x")", false},
      {R"("\uD800\u0041")", false},
      {R"("\uD800\uD800")", false},
      {R"("\uDC00")", false},
      {R"("\uDC00\uD800")", false},
      {R"("\uD800\")", false},
      {R"("\u12")", false},
      {R"("\u123)", false},
      {R"("\u12G4")", false},
      {R"("\x41")", false},
      {R"("\a")", false},
      {R"("\)", false},
      {R"("abc)", false},
      {"\"a\tb\"", false},
      {"\"\x01\"", false},
      {"\"\x1f\"", false},
      {"\"\n\"", false},
      {"\"\xff\"", false},
      {"\"\xc0\xaf\"", false},
      {"\"\xed\xa0\x80\"", false},
      {"\"\xe2\x82\"", false},
      // structure, white space and what may follow
      {" \t\r\n[1, {\"a\" : [] } ]\n", true, T::array},
      {"{}", true, T::object},
      {"[]", true, T::array},
      // closed values give their depth back: more siblings than the depth bound, each nested once
      {"[" + siblings("[0]", 200) + "]", true, T::array},
      {"[" + siblings(R"({"a":0})", 200) + "]", true, T::array},
      {"[" + siblings("[]", 200) + "," + siblings("{}", 200) + "]", true, T::array},
      {"", false},
      {"   ", false},
      {"[1,]", false},
      {"[,1]", false},
      {"[1 2]", false},
      {"[1]]", false},
      {"[", false},
      {"{", false},
      {R"({"a"})", false},
      {R"({"a":})", false},
      {R"({"a":1,})", false},
      {R"({,})", false},
      {R"({1:2})", false},
      {R"({"a" 1})", false},
      {R"({"a":1 "b":2})", false},
      {"[1]\x0c", false},
      {"[1]\v", false},
      {"\xc2\xa0[1]", false},
      {"/*c*/1", false},
      {"1 // c", false},
      {"1 2", false},
      {"[1]\0"s, false},
      {"\"a\0b\""s, false},
      {"\0"s, false},
      {"\xEF\xBB\xBF[1]", false},
      // nesting: kMaxDepth containers, not one more
      {nested(128, "[", "", "]"), true, T::array},
      {nested(129, "[", "", "]"), false},
      {nested(128, "{\"a\":", "1", "}"), true, T::object},
      {nested(129, "{\"a\":", "1", "}"), false},
      {"[" + nested(200, "[],", "", "") + "{}]", true, T::array},  // an empty container closes its level
      {"[" + nested(200, "{},", "", "") + "[]]", true, T::array},
      {nested(64, "[{\"k\":", "1", "}]"), true, T::array},
      {nested(64, "[{\"k\":", "[]", "}]"), false},
      // repeated keys: the last value wins, ordered by key
      {R"({"b":1,"a":2,"b":{"x":1,"x":[2]}})", true, T::object},
      {R"({"a":1,"\u0061":2})", true, T::object},
      {R"([{"a":1,"a":2}])", true, T::array},
  };
}

// Both readers must match the table's verdict. For an accepted text, they must also agree on the
// value's type, on its content by identical and by dump, and on the repeated-top-key flag.
TEST(DirectJson, TakesExactlyWhatTheStrictModuleTakesWithTheSameValue) {
  for (const auto& c : text_cases()) {
    // Only the first 80 bytes go into the trace, since some texts run to hundreds of characters.
    SCOPED_TRACE(testing::PrintToString(c.text.substr(0, 80)));
    const auto want = two_steps(c.text);
    const auto got = direct(c.text);
    // Checked before the direct reader, so a wrong expectation in the table shows apart from a
    // disagreement by the direct reader.
    ASSERT_EQ(want.has_value(), c.accepted) << "the strict module's own verdict";
    ASSERT_EQ(got.has_value(), c.accepted);
    if (!got) continue;
    EXPECT_EQ(got->value.type(), c.type);
    // identical is needed besides dump-level equality because Json's own == takes 1, 1u and 1.0 as
    // equal. That would let a reader pick another number type unnoticed.
    EXPECT_TRUE(sjson::identical(got->value, want->value))
        << sjson::dump(got->value) << " vs " << sjson::dump(want->value);
    // dump also compares key order and how each number is written out.
    EXPECT_EQ(sjson::dump(got->value), sjson::dump(want->value));
    EXPECT_EQ(got->repeated_top_key, want->repeated_top_key);
  }
}

TEST(DirectJson, DecodesEscapesAndKeepsTheLastRepeatedValue) {
  EXPECT_EQ(sjson::read_direct(R"("a\"\\\/\b\f\n\r\t\u00e9\uD83D\uDE00\u0000z")").value.get<std::string>(),
            std::string("a\"\\/\b\f\n\r\t\xc3\xa9\xf0\x9f\x98\x80", 15) + std::string(1, '\0') + "z");
  // The top-level "b" is repeated, so repeated_top_key is set. The value still keeps the last b
  // (true), the inner "x" repeat keeps [2], and dump writes keys sorted, so a comes before b.
  const auto v = sjson::read_direct(R"({"b":1,"a":{"x":1,"x":[2]},"b":true})");
  EXPECT_TRUE(v.repeated_top_key);
  EXPECT_EQ(sjson::dump(v.value), R"({"a":{"x":[2]},"b":true})");
  const auto inner = sjson::read_direct(R"({"a":{"x":1,"x":2}})");
  EXPECT_FALSE(inner.repeated_top_key) << "a repeat inside is not the top level's";
  // Each integer type's bound comes back as that type. 0.1 must round to the same double the
  // compiler gives the literal.
  EXPECT_EQ(sjson::read_direct("18446744073709551615").value.get<std::uint64_t>(), 18446744073709551615u);
  EXPECT_EQ(sjson::read_direct("-9223372036854775808").value.get<std::int64_t>(), INT64_MIN);
  EXPECT_EQ(sjson::read_direct("0.1").value.get<double>(), 0.1);
}

TEST(DirectJson, IdenticalTellsNumberTypesAndSignedZerosApart) {
  const sjson::Json one_u = std::uint64_t{1}, one_i = std::int64_t{1}, one_f = 1.0;
  EXPECT_TRUE(one_u == one_i) << "Json's own == takes them as equal";
  EXPECT_FALSE(sjson::identical(one_u, one_i));
  EXPECT_FALSE(sjson::identical(one_i, one_f));
  // 0.0 and -0.0 compare equal as doubles, so identical has to look at the sign as well.
  EXPECT_FALSE(sjson::identical(sjson::Json(0.0), sjson::Json(-0.0)));
  // The difference sits two levels down, under an array and an object, so identical must recurse
  // into both.
  EXPECT_FALSE(
      sjson::identical(sjson::Json::parse(R"({"a":[1,{"b":1}]})"), sjson::Json::parse(R"({"a":[1,{"b":1.0}]})")));
  EXPECT_FALSE(sjson::identical(sjson::Json::parse(R"({"a":1})"), sjson::Json::parse(R"({"b":1})")));
  EXPECT_TRUE(
      sjson::identical(sjson::Json::parse(R"({"a":[1,{"b":"x"}]})"), sjson::Json::parse(R"({"a":[1,{"b":"x"}]})")));
}

// --- the envelope --------------------------------------------------------------------------------

std::optional<types::GlobalUdpEvent> record_codec(std::string_view text) {
  // The generic record codec is the reference reading of the envelope; any sjson::Error counts as
  // a refusal.
  try {
    return sjson::from_text<types::GlobalUdpEvent>(text);
  } catch (const sjson::Error&) {
    return std::nullopt;
  }
}

// parse_udp_event is the envelope reader under test, wrapped the same way so the verdicts compare
// through has_value().
std::optional<types::GlobalUdpEvent> envelope(std::string_view text) {
  try {
    return types::parse_udp_event(text);
  } catch (const sjson::Error&) {
    return std::nullopt;
  }
}

TEST(DirectJson, EnvelopeReadsAsTheRecordCodecReadsIt) {
  // 127 arrays inside evt_data plus the envelope object make 128 levels, the bound. deep_bad's 128
  // arrays make 129 and must be refused.
  const std::string deep_ok = R"({"evt_type":"RemoteDesk","evt_data":)" + nested(127, "[", "", "]") + "}";
  const std::string deep_bad = R"({"evt_type":"RemoteDesk","evt_data":)" + nested(128, "[", "", "]") + "}";
  std::string empty_objects = R"({"evt_type":"RemoteDesk","evt_data":[{})";  // a stranger's costliest datagram
  while (empty_objects.size() + 5 <= 1472) empty_objects += ",{}";
  // The loop stops once another ",{}" (3 bytes) plus the closing "]}" (2 bytes) would pass 1472.
  // The finished text is therefore between 1470 and 1472 bytes of empty objects, each a value to
  // read.
  empty_objects += "]}";
  // The depth sits under a key the envelope does not use, which must still be read and bounded.
  // 127 objects plus the envelope make 128 levels, and one more in deep_other_bad makes 129.
  const std::string deep_other =
      R"({"evt_type":"RemoteDesk","evt_data":1,"x":)" + nested(127, "{\"a\":", "1", "}") + "}";
  const std::string deep_other_bad =
      R"({"evt_type":"RemoteDesk","evt_data":1,"x":)" + nested(128, "{\"a\":", "1", "}") + "}";
  // 127 arrays inside the kind's object inside the envelope make 129 levels. The kind's value is
  // not null either, so the text is refused on either count.
  const std::string deep_kind_bad = R"({"evt_type":{"RemoteDesk":)" + nested(127, "[", "", "]") + R"(},"evt_data":1})";
  // The accepted cases cover the object form with keys in any order and extra keys ignored, even
  // ones repeating keys inside. They also cover the array form with two or three items and the
  // kind as a name or as {"name":null}. The refused cases repeat a top-level key, or have a wrong
  // kind or field type, or are bad text.
  const struct {
    std::string text;
    bool accepted;
  } cases[] = {
      // the forms a peer writes, and the forms the codec takes besides
      {R"({"evt_type":"RemoteDesk","evt_data":{"evt_type":"Heartbeat","evt_data":""},"source_addr":""})", true},
      {R"( { "source_addr" : "10.0.0.2" , "evt_data" : [1,-2,3.5] , "evt_type" : "RemoteDesk" } )", true},
      {R"({"evt_type":"RemoteDesk","evt_data":null})", true},
      {R"({"evt_type":"RemoteDesk","evt_data":{"b":1,"a":2,"b":3}})", true},
      {R"({"evt_type":"RemoteDesk","evt_data":1,"extra":{"x":1,"x":2},"other":[]})", true},
      {R"({"evt_type":{"RemoteDesk":null},"evt_data":1})", true},
      {R"({"evt\u005ftype":"Remote\u0044esk","evt_data":1,"source_addr":"\u0031"})", true},
      {R"(["RemoteDesk",{"a":1},"9.9.9.9"])", true},
      {R"(["RemoteDesk",{"a":1}])", true},
      {R"([{"RemoteDesk":null},2])", true},
      {deep_ok, true},
      {deep_other, true},
      {empty_objects, true},
      // repeated keys at the top, however written
      {R"({"evt_type":"RemoteDesk","evt_data":1,"evt_data":2})", false},
      {R"({"evt_type":"RemoteDesk","evt_type":"RemoteDesk","evt_data":1})", false},
      {R"({"evt_type":"RemoteDesk","evt_data":1,"source_addr":"","source_addr":""})", false},
      {R"({"evt_type":"RemoteDesk","evt\u005ftype":"RemoteDesk","evt_data":1})", false},
      {R"({"evt_type":"RemoteDesk","evt_data":1,"x":1,"y":2,"x":1})", false},
      // the kind
      {R"({"evt_type":"remotedesk","evt_data":1})", false},
      {R"({"evt_type":"Other","evt_data":1})", false},
      {R"({"evt_type":null,"evt_data":1})", false},
      {R"({"evt_type":1,"evt_data":1})", false},
      {R"({"evt_type":["RemoteDesk"],"evt_data":1})", false},
      {R"({"evt_type":{},"evt_data":1})", false},
      {R"({"evt_type":{"RemoteDesk":1},"evt_data":1})", false},
      {R"({"evt_type":{"RemoteDesk":{}},"evt_data":1})", false},
      {R"({"evt_type":{"Other":null},"evt_data":1})", false},
      {R"({"evt_type":{"RemoteDesk":null,"RemoteDesk":null},"evt_data":1})", false},
      {R"({"evt_type":{"RemoteDesk":null,"x":null},"evt_data":1})", false},
      {deep_kind_bad, false},
      // fields missing or of the wrong type
      {R"({"evt_data":1})", false},
      {R"({"evt_type":"RemoteDesk"})", false},
      {R"({})", false},
      {R"({"evt_type":"RemoteDesk","evt_data":1,"source_addr":null})", false},
      {R"({"evt_type":"RemoteDesk","evt_data":1,"source_addr":5})", false},
      {R"({"evt_type":"RemoteDesk","evt_data":1,"source_addr":["a"]})", false},
      // the text itself
      {deep_bad, false},
      {deep_other_bad, false},
      {R"({"evt_type":"RemoteDesk","evt_data":1} x)", false},
      {R"({"evt_type":"RemoteDesk","evt_data":01})", false},
      {R"({"evt_type":"RemoteDesk","evt_data":1,"x":1e999})", false},
      {R"({"evt_type":"RemoteDesk","evt_data":1,})", false},
      {R"({"evt_type":"RemoteDesk","evt_data":"\uDC00"})", false},
      {"\xEF\xBB\xBF{\"evt_type\":\"RemoteDesk\",\"evt_data\":1}", false},
      {"", false},
      {"1", false},
      {"\"RemoteDesk\"", false},
      {"[1,2]", false},
      {R"(["RemoteDesk"])", false},
      {R"(["RemoteDesk",1,"",4])", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 100));
    // The codec's reading is the reference. The envelope must agree with it on evt_type, on
    // evt_data by identical (so number types match), and on source_addr.
    const auto want = record_codec(c.text);
    const auto got = envelope(c.text);
    ASSERT_EQ(want.has_value(), c.accepted) << "the record codec's own verdict";
    ASSERT_EQ(got.has_value(), c.accepted);
    if (!got) continue;
    EXPECT_EQ(got->evt_type, want->evt_type);
    EXPECT_TRUE(sjson::identical(got->evt_data, want->evt_data));
    EXPECT_EQ(got->source_addr, want->source_addr);
    // No case here sets file_data; each envelope must come back with it empty.
    EXPECT_FALSE(got->file_data);
  }
}

TEST(DirectJson, ReadDatagramsGiveTheSameEnvelopeAndWeight) {
  // A real pairing request, one with text to replace, and a FileData datagram (the fast reader's).
  const std::string pairing =
      R"({"evt_type":"RemoteDesk","evt_data":{"evt_type":"RequestPair","evt_data":{"monitors":[{"width":1920,)"
      R"("height":1080,"is_primary":true,"index":0},{"width":1440,"height":900,"is_primary":false,"index":1}],)"
      R"("os_info":"Debian 12","screen_resolution":{"width":1920,"height":1080},"addr":"","name":"desk",)"
      R"("device_id":"0b7f","session_id":"42-1700","dir":"Right","trust_uuid":"t-1","automatic":true}},"source_addr":""})";
  // evt_data holds a byte sequence that is not valid UTF-8, so the text the codec reads must first
  // pass through lossy_utf8.
  const std::string invalid_utf8 = "{\"evt_type\":\"RemoteDesk\",\"evt_data\":\"caf\xc3\x28\",\"source_addr\":\"\"}";
  const std::string file_data =
      R"({"evt_type":"RemoteDesk","evt_data":{"evt_type":"FileData","evt_data":["id",3,"QUJD"]},"source_addr":""})";
  for (const std::string& bytes : {pairing, invalid_utf8, file_data}) {
    SCOPED_TRACE(bytes.substr(0, 60));
    // The codec reads the repaired text while read_weighed_datagram gets the raw bytes. It has to
    // reach the same message and weight from them on its own.
    const std::string text = sjson::lossy_utf8(bytes);
    const auto read = types::read_weighed_datagram(bytes);
    const auto want = sjson::from_text<types::GlobalUdpEvent>(text);
    EXPECT_TRUE(sjson::identical(types::message_of(read.event), want.evt_data));
    // The weight must equal what envelope_weight makes of the repaired text's counts, for the
    // FileData datagram as for the other two.
    EXPECT_EQ(read.weight, types::envelope_weight(sjson::count_text(text)));
  }
}

// --- what comes before a text is read: its count and its UTF-8 check ----------------------------

TEST(DirectJson, CountingSkipsTextsToTheirUnescapedQuote) {
  // Expected counts per text: values, strings, strings long enough to count as long, and object
  // members.
  const struct {
    std::string text;
    std::size_t values, strings, long_strings, members;
  } cases[] = {
      {R"({"a":"x,y:[z"})", 2, 2, 0, 1},
      {R"(["a\"b,c",1])", 3, 1, 0, 0},
      {R"(["a\\",1])", 3, 1, 0, 0},
      {R"(["0123456789abcdef",["0123456789abcde"]])", 4, 2, 1, 0},
      {R"(["0123456789abcd\"",2])", 3, 1, 1, 0},
      {R"(["abc,d)", 2, 1, 0, 0},  // a text that never ends: nothing after its quote counts
      {R"(["ab\)", 2, 1, 0, 0},
      {R"(["ab\",1)", 2, 1, 0, 0},
      {R"("",:"")", 3, 2, 0, 1},
      // texts longer than what is read byte by byte, with a reverse solidus past that
      {"[\"" + std::string(100, 'a') + "\",1]", 3, 1, 1, 0},
      {"[\"" + std::string(100, 'a') + "\\\",1,\",2]", 3, 1, 1, 0},
      {"[\"" + std::string(100, 'a') + "\\\\\",1]", 3, 1, 1, 0},
      {"[\"" + std::string(100, 'a') + ",1]", 2, 1, 0, 0},
  };
  // For {"a":"x,y:[z"}, the object and its value give 2 values, the key and value give 2 strings,
  // and there is 1 member. The comma, colon and bracket inside the text are skipped.
  // "0123456789abcdef" (16 bytes) counts as long while the 15-byte one does not, and an escaped
  // quote's two bytes count toward that length.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto counts = sjson::count_text(c.text);
    EXPECT_EQ(counts.values, c.values);
    EXPECT_EQ(counts.strings, c.strings);
    EXPECT_EQ(counts.long_strings, c.long_strings);
    EXPECT_EQ(counts.members, c.members);
  }
}

// Each case places a valid sequence, a bad byte or a truncated sequence before, at or across an
// 8-byte boundary. For example, "1234567\xc3\xa9" splits a two-byte sequence between the first and
// second step.
TEST(DirectJson, Utf8CheckReadsAcrossItsEightByteSteps) {
  const struct {
    std::string bytes;
    bool valid;
  } cases[] = {
      {"12345678", true},
      {"1234567\xc3\xa9", true},
      {"12345678\xc3\xa9", true},
      {"123456789012345\xf0\x9f\x98\x80xyz", true},
      {"12345678\xff", false},
      {"\xff"
       "1234567",
       false},
      {"12345678"
       "\xc3"
       "1234567",
       false},
      {"1234567\xc3", false},
      {"12345678901234\xe2\x82", false},
      {"123456781234567\x80", false},
      {"\xed\xa0\x80"
       "12345678",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.bytes));
    EXPECT_EQ(sjson::is_valid_utf8(c.bytes), c.valid);
  }
}

}  // namespace
