// The FileData fast reader agrees with the strict module: on the module's own rules applied to
// the envelope, and on random mutations of it.
#include <gtest/gtest.h>

#include <random>

#include "service/remote_desk/files/file_msg.h"
#include "types/udp_fast_path.h"
#include "utils/base64.h"

namespace {

namespace rd = service::remote_desk;

// What the endpoint did before the fast path: UTF-8 repaired, then the strict module.
std::optional<types::GlobalUdpEvent> strict(std::string_view bytes) {
  // Valid UTF-8 goes straight to the strict parser. Other input is first repaired with lossy_utf8,
  // so bad bytes are rejected only if the repaired text breaks a strict rule.
  try {
    return sjson::is_valid_utf8(bytes) ? types::parse_udp_event(bytes)
                                       : types::parse_udp_event(sjson::lossy_utf8(bytes));
  } catch (const sjson::Error&) {
    // Any parse error becomes nullopt, so a rejection by either reader compares as the same "no
    // event".
    return std::nullopt;
  }
}

std::optional<types::GlobalUdpEvent> fast(std::string_view bytes) {
  try {
    // The fast reader under test; its sjson errors are turned into nullopt in the same way as
    // strict().
    return types::read_udp_datagram(bytes);
  } catch (const sjson::Error&) {
    return std::nullopt;
  }
}

// Both readers must accept or both reject. When both accept, the message and source address must
// also match, and the input is printed on any mismatch.
void expect_agree(const std::string& text) {
  const auto a = strict(text), b = fast(text);
  // ASSERT returns from this helper on a mismatch, so message_of is never reached with an empty
  // optional.
  ASSERT_EQ(a.has_value(), b.has_value()) << text;
  if (!a) return;
  EXPECT_EQ(types::message_of(*a), types::message_of(*b)) << text;
  EXPECT_EQ(a->source_addr, b->source_addr) << text;
}

// Builds the envelope by plain concatenation with no escaping: id and data are placed inside
// quotes and index goes in raw. This lets cases inject bad numbers, escapes or raw bytes.
std::string envelope(const std::string& id, const std::string& index, const std::string& data,
                     const std::string& source = "") {
  return R"({"evt_type":"RemoteDesk","evt_data":{"evt_type":"FileData","evt_data":[")" + id + "\"," + index + ",\"" +
         data + R"("]},"source_addr":")" + source + "\"}";
}

TEST(FileDataFastPath, TheWrittenFormIsTakenFastAndReadTheSame) {
  // 1152 bytes encode to 1536 Base64 characters (1152 / 3 * 4), with no padding.
  const std::string data = utils::base64_encode(std::string(1152, '\x7f'));
  // The writer's output must match the hand-built envelope byte for byte, so the tests below
  // exercise the exact shape the writer produces.
  const std::string written = rd::file_datagram(rd::RdpNotifyType::FileData, rd::FileDataMsg{"transfer-1", 42, data});
  EXPECT_EQ(written, envelope("transfer-1", "42", data));
  // A value with file_data set shows that the fast matcher took this text itself.
  auto m = types::match_file_data_envelope(written);
  ASSERT_TRUE(m.has_value());
  ASSERT_TRUE(m->file_data.has_value());
  EXPECT_EQ(m->file_data->id, "transfer-1");
  EXPECT_EQ(m->file_data->index, 42u);
  EXPECT_EQ(m->file_data->data, data);
  // The index is also reachable as the second element of evt_data in the generic message.
  EXPECT_EQ(types::message_of(*m)["evt_data"][1], 42u);
  expect_agree(written);
}

TEST(FileDataFastPath, EveryRuleOfTheStrictModuleStillHolds) {
  const std::string d = "QUJD";
  const std::string good = envelope("t", "7", d);
  // Each case sits on a boundary: the index range (2^64-1 fits, 2^64 does not), number forms,
  // string escapes and bytes, the Base64 field, source_addr, and the envelope's shape. Only
  // agreement is required, not acceptance.
  const std::string cases[] = {
      good,
      envelope("t", "0", d),
      envelope("t", "18446744073709551615", d),
      envelope("t", "18446744073709551616", d),  // beyond 64 bits
      envelope("t", "07", d),                    // leading zero
      envelope("t", "-7", d),
      envelope("t", "7.0", d),
      envelope("t", "7e0", d),
      envelope("t\\u0041", "7", d),              // escapes go the strict way
      envelope("t\\x", "7", d),                  // a bad escape
      envelope("\xe6\x96\x87", "7", d),          // non-ASCII text
      envelope("\xff", "7", d),                  // invalid UTF-8
      envelope(std::string("a\0b", 3), "7", d),  // raw NUL
      envelope("a\tb", "7", d),                  // raw control character
      envelope("t", "7", "QU JD"),
      envelope("t", "7", d, "10.0.0.1"),
      "\xef\xbb\xbf" + good,  // byte-order mark
      good + " ",             // trailing white space
      good + "x",             // trailing data
      good + "{}",
      std::string(good).insert(1, " "),
      good.substr(0, good.size() - 1),
      R"({"evt_type":"RemoteDesk","evt_type":"RemoteDesk","evt_data":{"evt_type":"FileData","evt_data":["t",7,"QUJD"]},"source_addr":""})",
      R"({"evt_type":"RemoteDesk","evt_data":{"evt_type":"FileData","evt_data":["t",7,"QUJD"],"evt_data":1},"source_addr":""})",
      R"({"evt_type":"RemoteDesk","evt_data":{"evt_type":"FileData","evt_data":["t",7,"QUJD"]},"source_addr":null})",
      R"({"evt_type":"RemoteDesk","evt_data":{"evt_type":"FileData","evt_data":["t",7,"QUJD"]}})",
      R"({"evt_type":"RemoteDesk","evt_data":{"evt_type":"FileData","evt_data":["t",7,"QUJD"]},"source_addr":"","x":1})",
  };
  for (const auto& c : cases) expect_agree(c);
}

TEST(FileDataFastPath, AgreesOnRandomMutations) {
  // A fixed seed makes every run mutate the same way, so a failure can be reproduced.
  std::mt19937 gen(20261212);
  const std::string base = envelope("id-9", "1234", utils::base64_encode("hello, world"), "1.2.3.4");
  // JSON punctuation, number characters, Base64 characters, plus a few control and non-ASCII
  // bytes.
  const char alphabet[] = "{}[]\",:\\ 0123456789eE.-+/=AZaz\x00\x7f\xc3\xa9\xff\xef\xbb\xbf";
  for (int round = 0; round < 20000; ++round) {
    std::string s = base;
    // One to three edits per round.
    const int edits = 1 + static_cast<int>(gen() % 3);
    for (int e = 0; e < edits; ++e) {
      // at ranges over 0..size, so an insert can append; replace and erase skip at == size.
      const std::size_t at = gen() % (s.size() + 1);
      // sizeof alphabet - 1 drops the literal's terminating NUL, while the embedded NUL can still
      // be picked.
      const char c = alphabet[gen() % (sizeof alphabet - 1)];
      switch (gen() % 3) {
        case 0:
          if (at < s.size()) s[at] = c;
          break;
        case 1:
          s.insert(s.begin() + static_cast<long>(at), c);
          break;
        default:
          if (at < s.size()) s.erase(at, 1);
          break;
      }
    }
    expect_agree(s);
    // Stops at the first disagreeing input rather than logging up to 20000 failures.
    if (::testing::Test::HasFailure()) break;
  }
}

}  // namespace
