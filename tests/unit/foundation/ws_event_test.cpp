/*
 * Checks the websocket envelope code in types/ws_event.h: which envelope and Common message texts
 * parse, that the two canned answers come out byte for byte, that untyped payloads are written
 * with sorted keys, and that platform names match exactly. The parsing tests run table rows
 * through the parsers and treat a thrown sjson::Error as a rejection.
 */
#include <gtest/gtest.h>

#include "types/ws_event.h"

namespace {

using types::GlobalWsEventType;

// One table row: the raw text and whether parsing must succeed.
struct EnvelopeCase {
  const char* text;
  bool valid;
};

TEST(WsEnvelope, ReadingTable) {
  // As the rows show, evt_data must be present even when null, and event type names match
  // case-exactly. Extra keys are allowed, and so is trailing whitespace, but a second document is
  // not. The array form needs exactly two elements. A repeated key is refused at the envelope
  // level, and an object-valued evt_type is accepted.
  const EnvelopeCase cases[] = {
      {R"({"evt_type":"Common","evt_data":null})", true},
      {R"({"evt_type":"Common"})", false},
      {R"({"evt_type":"ReVuv","evt_data":1})", false},
      {R"({"evt_type":"revuv","evt_data":1})", false},
      {R"({"evt_type":"REVuv","evt_data":1})", true},
      {R"({"evt_type":"Common","evt_data":{},"x":1})", true},
      {R"({"evt_type":"Common","evt_data":{}}{"evt_type":"Common","evt_data":{}})", false},
      {R"(["Common",{"cmd":"GetVersion","data":null}])", true},
      {R"(["Common"])", false},
      {R"(["Common",1,2])", false},
      {R"({"evt_type":"Common","evt_type":"Common","evt_data":1})", false},
      {R"({"evt_type":"Common","evt_data":1}  )", true},
      {R"({"evt_type":{"Common":null},"evt_data":1})", true},
      {"not json", false},
  };
  for (const auto& c : cases) {
    bool ok = true;
    // Only sjson::Error counts as a rejection; any other exception escapes and fails the test
    // outright.
    try {
      types::parse_ws_event(c.text);
    } catch (const sjson::Error&) {
      ok = false;
    }
    EXPECT_EQ(ok, c.valid) << c.text;
  }
}

TEST(WsEnvelope, CommonMessageTable) {
  const EnvelopeCase cases[] = {
      {R"({"cmd":"GetVersion","data":null})", true},
      {R"({"cmd":"GetVersion","data":[1,2]})", true},
      {R"({"cmd":"GetVersion"})", false},
      {R"({"cmd":"getversion","data":null})", false},
      {R"({"cmd":"OpenApp","data":{},"extra":true})", true},
      // The message travels inside the envelope's untyped data, where a repeated key keeps its last value.
      {R"({"cmd":"GetVersion","cmd":"OpenApp","data":{}})", true},
      {R"("GetVersion")", false},
  };
  for (const auto& c : cases) {
    bool ok = true;
    try {
      // Each message is wrapped in a Common envelope, so parse_common_msg reads it from the
      // untyped evt_data; a throw from either step counts.
      auto env = types::parse_ws_event(std::string(R"({"evt_type":"Common","evt_data":)") + c.text + "}");
      types::parse_common_msg(env.evt_data);
    } catch (const sjson::Error&) {
      ok = false;
    }
    EXPECT_EQ(ok, c.valid) << c.text;
  }
}

// Whole-string comparison, so key order and spacing are part of the contract.
TEST(WsEnvelope, AnswersAreByteExact) {
  EXPECT_EQ(types::get_version_answer_text(),
            R"({"evt_type":"Common","evt_data":{"cmd":"GetVersion","data":{"version":"1.1.1","feature":[)"
            R"({"name":"mos","version":"1"},{"name":"reVuv","version":"1"},{"name":"quickStart","version":"1"},)"
            R"({"name":"sysCmdMouseMenu","version":"1"}]}}})");
  EXPECT_EQ(types::open_app_answer_text(),
            R"({"evt_type":"Common","evt_data":{"cmd":"OpenApp","data":{"opened":true}}})");
}

TEST(WsEnvelope, UntypedPayloadIsWrittenSorted) {
  // Keys arrive out of order at both levels, so the expected text proves that nested objects are
  // sorted too.
  auto env = types::parse_ws_event(R"({"evt_type":"CrossScreen","evt_data":{"z":1,"m":{"b":2,"a":1},"a":0}})");
  EXPECT_EQ(env.evt_type, GlobalWsEventType::CrossScreen);
  EXPECT_EQ(types::ws_event_text_of(env.evt_type, env.evt_data),
            R"({"evt_type":"CrossScreen","evt_data":{"a":0,"m":{"a":1,"b":2},"z":1}})");
}

TEST(WsEnvelope, PlatformNamesAreExact) {
  // Only the exact spelling decodes; differences in case throw.
  EXPECT_EQ(sjson::decode<types::GlobalPlat>(sjson::OJson("MacOS")), types::GlobalPlat::MacOS);
  EXPECT_THROW(sjson::decode<types::GlobalPlat>(sjson::OJson("MacOs")), sjson::Error);
  EXPECT_THROW(sjson::decode<types::GlobalPlat>(sjson::OJson("macos")), sjson::Error);
}

}  // namespace
