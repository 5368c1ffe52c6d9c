#include <gtest/gtest.h>

#include "utils/sjson.h"

namespace {

enum class Edge { Left, Right, Top, Bottom, Off };

struct Sample {
  std::string name;
  std::uint32_t count = 0;
  std::optional<std::string> note;
  sjson::Json extra;
  Edge edge = Edge::Left;
};

struct WithDefault {
  std::string id;
  bool remember = false;
  std::string source = "none";
};

}  // namespace

SJSON_ENUM(Edge, Left, Right, Top, Bottom, Off)
SJSON_RECORD(Sample, name, count, note, extra, edge)
SJSON_RECORD_FIELDS(WithDefault, ::sjson::field("id", &WithDefault::id),
                    ::sjson::field_default("remember", &WithDefault::remember),
                    ::sjson::field_default_or_null("source", &WithDefault::source))

namespace {

TEST(StrictJson, RecordReadsObjectArrayAndEnumForms) {
  auto a = sjson::from_text<Sample>(R"({"name":"n","count":3,"extra":{"b":1,"a":2},"edge":"Top","unknown":1})");
  EXPECT_EQ(a.name, "n");
  EXPECT_EQ(a.count, 3u);
  EXPECT_FALSE(a.note);
  EXPECT_EQ(a.edge, Edge::Top);

  auto b = sjson::from_text<Sample>(R"(["n", 3, null, null, {"Bottom": null}])");
  EXPECT_EQ(b.edge, Edge::Bottom);
  EXPECT_TRUE(b.extra.is_null());
}

TEST(StrictJson, InvalidRecordTexts) {
  const char* cases[] = {
      R"({"name":"n","name":"m","count":1,"extra":0,"edge":"Left"})",  // repeated key in a record
      R"({"count":1,"extra":0,"edge":"Left"})",                        // missing required field
      R"({"name":"n","count":1,"edge":"Left"})",                       // untyped field must be present
      R"({"name":"n","count":-1,"extra":0,"edge":"Left"})",            // negative u32
      R"({"name":"n","count":4294967296,"extra":0,"edge":"Left"})",    // out of range
      R"({"name":"n","count":1.5,"extra":0,"edge":"Left"})",           // fraction
      R"({"name":1,"count":1,"extra":0,"edge":"Left"})",               // number is no text
      R"({"name":"n","count":1,"extra":0,"edge":"left"})",             // enum names are exact
      R"({"name":"n","count":1,"extra":0,"edge":{"Left":1}})",         // object form needs null
      R"({"name":"n","count":1,"extra":0,"edge":"Left"} {})",          // trailing data
      R"(["n", 3, null, null])",                                       // array form too short
      R"(["n", 3, null, null, "Left", 1])",                            // array form too long
  };
  for (const char* text : cases) {
    EXPECT_THROW(sjson::from_text<Sample>(text), sjson::Error) << text;
  }
  // The smallest object that can repeat a key, and one repeating it with another between.
  EXPECT_THROW(sjson::from_text<WithDefault>(R"({"id":"a","id":"b"})"), sjson::Error);
  EXPECT_THROW(sjson::from_text<WithDefault>(R"({"id":"a","remember":true,"id":"b"})"), sjson::Error);
}

TEST(StrictJson, DefaultedFieldsTakeTheirDefault) {
  auto v = sjson::from_text<WithDefault>(R"({"id":"x"})");
  EXPECT_FALSE(v.remember);
  EXPECT_EQ(v.source, "none");
  v = sjson::from_text<WithDefault>(R"({"id":"x","remember":true,"source":null})");
  EXPECT_TRUE(v.remember);
  EXPECT_EQ(v.source, "none");
  // A plain default covers a missing key only: null is no boolean.
  EXPECT_THROW(sjson::from_text<WithDefault>(R"({"id":"x","remember":null})"), sjson::Error);
  // Array form: trailing defaulted fields may be left off, required ones may not.
  EXPECT_TRUE(sjson::from_text<WithDefault>(R"(["x", true])").remember);
  EXPECT_EQ(sjson::from_text<WithDefault>(R"(["x"])").id, "x");
  EXPECT_THROW(sjson::from_text<WithDefault>(R"([])"), sjson::Error);
  EXPECT_THROW(sjson::from_text<WithDefault>(R"(["x", true, "s", 1])"), sjson::Error);
}

TEST(StrictJson, UntypedValuesKeepLastKeyAndWriteSorted) {
  auto v = sjson::parse_untyped(R"({"z":1,"b":{"y":1,"x":2},"a":[{"k":1,"k":2}],"z":3})");
  EXPECT_EQ(sjson::dump(v), R"({"a":[{"k":2}],"b":{"x":2,"y":1},"z":3})");
  // Byte order, not locale order: upper case before lower case, multi-byte after ASCII.
  EXPECT_EQ(sjson::dump(sjson::parse_untyped(R"({"é":1,"b":2,"B":3})")), "{\"B\":3,\"b\":2,\"é\":1}");
}

TEST(StrictJson, TypedRecordsWriteInDeclarationOrderWithoutAbsentOptionals) {
  Sample s{"n", 7, std::nullopt, sjson::parse_untyped(R"({"b":1,"a":2})"), Edge::Off};
  EXPECT_EQ(sjson::to_string(s), R"({"name":"n","count":7,"extra":{"a":2,"b":1},"edge":"Off"})");
  s.note = "x";
  EXPECT_EQ(sjson::to_string(s), R"({"name":"n","count":7,"note":"x","extra":{"a":2,"b":1},"edge":"Off"})");
}

TEST(StrictJson, EscapingOnlyQuoteBackslashAndControls) {
  std::string text = "\"\\/\b\t\n\f\r";
  text += '\x01';
  text += '\x1f';
  text +=
      "\x7f"
      "é中";
  EXPECT_EQ(sjson::dump(sjson::Json(text)),
            "\"\\\"\\\\/\\b\\t\\n\\f\\r\\u0001\\u001f\x7f"
            "é中\"");
}

TEST(StrictJson, NestingLimitIs128) {
  auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  EXPECT_NO_THROW(sjson::parse_raw(nested(128)));
  EXPECT_THROW(sjson::parse_raw(nested(129)), sjson::Error);
  EXPECT_THROW(sjson::parse_raw(std::string(200, '{')), sjson::Error);
}

TEST(StrictJson, InvalidUtf8IsRejectedOrReplacedWhenLossy) {
  const std::string bad =
      "\"a\xff"
      "b\"";
  EXPECT_THROW(sjson::parse_raw(bad), sjson::Error);
  EXPECT_EQ(sjson::lossy_utf8(bad),
            "\"a\xEF\xBF\xBD"
            "b\"");
  EXPECT_EQ(sjson::parse_untyped(sjson::lossy_utf8(bad)).get<std::string>(),
            "a\xEF\xBF\xBD"
            "b");
  // A truncated sequence is one replacement; a lone continuation byte is one each.
  EXPECT_EQ(sjson::lossy_utf8("\xE4\xB8"), "\xEF\xBF\xBD");
  EXPECT_EQ(sjson::lossy_utf8("\x80\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD");
  EXPECT_EQ(sjson::lossy_utf8("ok中"), "ok中");
}

TEST(StrictJson, NulByteAndLeadingByteOrderMarkAreRefused) {
  using namespace std::string_literals;
  // The library's lexer took a NUL byte for the end of the input and skipped a leading BOM.
  const std::string refused[] = {
      "[1]\0"s,        // 5b315d00 read as [1]
      "\"a\"\0\xff"s,  // NUL then invalid UTF-8
      "\0"s,
      "{}\0   "s,
      "\"a\0b\""s,                                                    // raw NUL inside a text
      "{\"evt_type\":\"RemoteDesk\",\"evt_data\":1}\0\xff garbage"s,  // a datagram with a tail
      "\xEF\xBB\xBF{}"s,                                              // efbbbf7b7d read as {}
      "\xEF\xBB\xBF  [1]"s,
  };
  for (const auto& text : refused) {
    EXPECT_THROW(sjson::parse_raw(text), sjson::Error) << ::testing::PrintToString(text);
    EXPECT_THROW(sjson::parse_untyped(text), sjson::Error) << ::testing::PrintToString(text);
  }
  // The escape \u0000 and U+FEFF inside a text are JSON like any other character.
  EXPECT_EQ(sjson::parse_untyped(R"("a\u0000b")").get<std::string>(), "a\0b"s);
  EXPECT_EQ(sjson::parse_untyped("[\"\xEF\xBB\xBF\"]")[0].get<std::string>(), "\xEF\xBB\xBF");
  // The write-read round trip keeps a NUL character: it is written escaped.
  EXPECT_EQ(sjson::parse_untyped(sjson::dump(sjson::Json("x\0y"s))).get<std::string>(), "x\0y"s);
}

TEST(StrictJson, MapsRefuseRepeatedKeys) {
  using M = std::map<std::string, std::uint32_t>;
  EXPECT_EQ(sjson::from_text<M>(R"({"b":1,"a":2})").size(), 2u);
  EXPECT_THROW(sjson::from_text<M>(R"({"a":1,"a":2})"), sjson::Error);
}

}  // namespace
