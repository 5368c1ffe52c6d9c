// What the WebSocket endpoint holds for its clients, measured as this process's resident memory
// while clients send the most expensive shapes of JSON a largest message can carry.
#include <gtest/gtest.h>

#include <poll.h>
#include <unistd.h>

#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "lib/runtime.h"
#include "service/tcp/common_handler.h"
#include "service/tcp/ws_server.h"
#include "support/ws_client.h"
#include "unit/allocation_count.h"
#include "unit/endpoints/support.h"
#include "unit/endpoints/ws_fixture.h"
#include "utils/process_limits.h"
#include "utils/sjson_limits.h"

namespace {

namespace asio = boost::asio;
namespace websocket = boost::beast::websocket;
using tcp = asio::ip::tcp;
using service::tcp::WsServer;
using testsupport::WsClient;
using namespace std::chrono_literals;

namespace allocations = unit_test::allocations;
constexpr std::size_t kMiB = 1024 * 1024;

std::size_t resident_bytes() {
  std::ifstream statm("/proc/self/statm");
  std::size_t pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

TEST(WsMessageLimits, ValueBoundCountsEveryValueAndNothingInsideStrings) {
  struct Case {
    const char* text;
    std::size_t bound;
  };
  const Case cases[] = {
      {"0", 1},
      {"[]", 2},  // an empty array is counted as if it held one value: a bound, not a count
      {"[0,0,0]", 4},
      {"[[],[]]", 5},
      {"[{},{}]", 3},
      {R"({"a":1,"b":[true,null]})", 6},
      {R"(["[,:{", "\"[,", "\\"])", 4},  // brackets, commas and escaped quotes inside strings
      {R"({"evt_type":"Common","evt_data":{"cmd":"GetVersion","data":null}})", 7},
  };
  for (const auto& c : cases) EXPECT_EQ(sjson::value_bound(c.text), c.bound) << c.text;
  EXPECT_EQ(sjson::value_bound("[0,0,0,0,0,0,0,0]", 3), 4u);  // stops once past the limit
}

// What the weight of a text is made of: objects, arrays, members, commas, texts, and the texts too
// long to be kept in place (more than 15 bytes between their quotes, escapes counted as written).
TEST(WsMessageLimits, TextCountsFindEveryKindOfBlockOutsideTheTexts) {
  struct Case {
    std::string text;
    sjson::TextCounts counts;  // its bytes are the text's length, checked apart
  };
  const std::string fifteen(15, 'a'), sixteen(16, 'b');
  const Case cases[] = {
      {"0", {0, 1, 0, 0, 0, 0, 0, 0}},
      {R"({"a":[1,"x"],"b":{}})", {0, 6, 2, 1, 2, 2, 3, 0}},
      {"[\"" + fifteen + "\",\"" + sixteen + "\"]", {0, 3, 0, 1, 0, 1, 2, 1}},
      {"{\"" + sixteen + "\":\"" + fifteen + "\"}", {0, 2, 1, 0, 1, 0, 2, 1}},
      {R"(["{[:,\"", "\\\\\\\\\\\\\\\\"])", {0, 3, 0, 1, 0, 1, 2, 1}},  // inside texts nothing counts
      {"[\"" + sixteen + "\\\"", {0, 2, 0, 1, 0, 0, 1, 0}},             // a text that never ends
  };
  for (const auto& c : cases) {
    const auto got = sjson::count_text(c.text);
    EXPECT_EQ(got.bytes, c.text.size()) << c.text;
    EXPECT_EQ(std::tie(got.values, got.objects, got.arrays, got.members, got.commas, got.strings, got.long_strings),
              std::tie(c.counts.values, c.counts.objects, c.counts.arrays, c.counts.members, c.counts.commas,
                       c.counts.strings, c.counts.long_strings))
        << c.text;
  }
}

// An envelope of a family nobody handles whose data is `body`, the whole text `size` bytes long
// with `fill` repeated between `open` and `close` (the remainder padded with blanks).
std::string envelope_of(const std::string& open, const std::string& fill, const std::string& sep,
                        const std::string& close, std::size_t size) {
  std::string text = endpoints_test::envelope_filled("Mos", open, fill, sep, close, size);
  // Padded before the data, which starts where `open` does.
  const std::size_t data_at = std::string(R"({"evt_type":"Mos","evt_data":)").size();
  if (text.size() < size) text.insert(data_at, size - text.size(), ' ');
  return text;
}

class WsMemory : public endpoints_test::WsServerTest {};

TEST_F(WsMemory, WorstShapedLargestMessagesKeepWhatTheEndpointHoldsWithin64MiB) {
#ifdef __SANITIZE_ADDRESS__
  // AddressSanitizer keeps freed blocks in its quarantine and adds its shadow memory: the resident
  // figure then measures the sanitizer, not what the endpoint holds.
  GTEST_SKIP() << "resident memory is not the endpoint's under AddressSanitizer";
#endif
#ifdef __SANITIZE_THREAD__
  // ThreadSanitizer's shadow and its record of every allocation count as resident memory too.
  GTEST_SKIP() << "resident memory is not the endpoint's under ThreadSanitizer";
#endif
  utils::return_large_blocks_on_free();  // as the program does at start
  WsServer::Options opt;
  opt.request_bytes_rate = 0;  // the pace is not what is measured here: every message comes at once
  opt.request_rate = 0;
  opt.idle_timeout = std::chrono::milliseconds(0);  // `other` only listens, for as long as this takes
  start(opt);
  server_->set_last_cross_screen("state");
  // A handler that never takes anything: the channel keeps whatever it may for it.
  auto idle_handler = server_->subscribe();
  auto other = std::make_unique<WsClient>();
  ASSERT_FALSE(other->connect(port_));
  ASSERT_EQ(other->read(), "state");

  const std::size_t size = opt.max_message_bytes;
  const std::string deep = std::string(125, '[') + "0" + std::string(125, ']');  // the parser's depth, all but 3
  struct Shape {
    const char* name;
    std::string text;
    int messages = 10;
  };
  const Shape shapes[] = {
      {"[0,...]", envelope_of("[", "0", ",", "]", size)},
      {"[[],...]", envelope_of("[", "[]", ",", "]", size)},
      {"[{},...]", envelope_of("[", "{}", ",", "]", size)},
      {"nested to the parser's limit", envelope_of("[", deep, ",", "]", size)},
      {"one long string", envelope_of("[\"", "a", "", "\"]", size), 40},
      {"as many values as admitted, then a string",
       envelope_of("[", "{}", ",", ",\"" + std::string(size - 3 * (sjson::kMaxOutsideValues - 100), 'b') + "\"]", size),
       40},
  };
  constexpr std::size_t kBound = 64 * kMiB;
  // Enough of each to pass the channel's byte budget several times over; a refused shape is
  // refused from the first, so a few show it.
  const std::size_t baseline = resident_bytes();
  std::size_t worst = 0;
  std::unique_ptr<WsClient> c;
  for (const auto& shape : shapes) {
    ASSERT_LE(shape.text.size(), size) << shape.name;
    int refused = 0;
    for (int i = 0; i < shape.messages; ++i) {
      if (!c) {
        c = std::make_unique<WsClient>();
        ASSERT_FALSE(c->connect(port_)) << shape.name;
        ASSERT_EQ(c->read(), "state") << shape.name;
      }
      (void)c->try_send(shape.text);  // a refused one may find its connection closed already
      (void)c->try_send(R"({"evt_type":"CrossScreen","evt_data":{"cmd":"Get"}})");
      // The answer to Get comes once the message before it was handled; a refused one closes.
      if (auto answer = c->read(30s); !answer) {
        ASSERT_EQ(c->last_error(), websocket::error::closed) << shape.name;
        EXPECT_EQ(c->close_reason().code, websocket::close_code::too_big) << shape.name;
        EXPECT_NE(std::string(c->close_reason().reason.c_str()).find("JSON values"), std::string::npos)
            << shape.name << ": " << c->close_reason().reason.c_str();
        ++refused;
        c.reset();
      } else {
        ASSERT_EQ(answer, "state") << shape.name;
      }
      const std::size_t now = resident_bytes();
      worst = std::max(worst, now > baseline ? now - baseline : 0);
      // Stop at once beyond the bound rather than go on filling memory.
      ASSERT_LE(worst, kBound) << shape.name << ", message " << i;
    }
    std::cout << shape.name << ": " << refused << " of " << shape.messages << " refused; resident memory grew "
              << worst / kMiB << " MiB at most so far\n";
  }
  std::cout << "worst growth of resident memory: " << worst / kMiB << " MiB\n";
  // The client that sent nothing was served throughout.
  server_->send_str("still served");
  EXPECT_EQ(other->read(), "still served");
}

// The value bound of a message, at the bound and one past it: a message of exactly 4,096 JSON
// values is parsed and published, one of 4,097 closes its connection unparsed.
TEST_F(WsMemory, AMessageOfExactly4096ValuesIsTakenAndOneMoreIsRefused) {
  WsServer::Options opt;
  ASSERT_EQ(opt.max_message_values, 4096u);
  start(opt);
  server_->set_last_cross_screen("state");
  struct Case {
    std::size_t values;
    bool taken;
  };
  for (const Case c : {Case{4096, true}, Case{4097, false}}) {
    // Four values before the array's first element: the envelope, evt_type, evt_data and the array.
    std::string text = R"({"evt_type":"Mos","evt_data":[0)";
    for (std::size_t i = 5; i < c.values; ++i) text += ",0";
    text += "]}";
    ASSERT_EQ(sjson::value_bound(text), c.values);
    WsClient client;
    ASSERT_FALSE(client.connect(port_));
    ASSERT_EQ(client.read(), "state");
    const auto published = server_->published_count();
    (void)client.try_send(text);  // a refused one may find its connection closed already
    (void)client.try_send(R"({"evt_type":"CrossScreen","evt_data":{"cmd":"Get"}})");
    const auto answer = client.read(30s);
    if (c.taken) {
      EXPECT_EQ(answer, "state") << c.values;
      EXPECT_EQ(server_->published_count(), published + 1) << c.values;
    } else {
      EXPECT_EQ(answer, std::nullopt) << c.values;
      EXPECT_EQ(client.close_reason().code, websocket::close_code::too_big);
      EXPECT_EQ(std::string(client.close_reason().reason.c_str()), "message holds more than 4096 JSON values");
      EXPECT_EQ(server_->published_count(), published);
    }
  }
}

// While the handler is held, 100 clients each send one request of 256 KiB and leave: what waits
// for the handler, from the connections that closed as from those still open, stays within the
// bound of all (weighed in the bytes this binary allocated, once every connection ended). A client
// that comes after them is answered once the handler runs.
TEST_F(WsMemory, RequestsOfClientsThatLeftStayWithinTheBoundOfAll) {
  WsServer::Options opt;
  opt.request_rate = 0;
  opt.request_bytes_rate = 0;
  opt.max_all_waiting_bytes = 5 * kMiB;
  start(opt);
  auto requests = server_->serve_family(types::GlobalWsEventType::Common);  // taken from later
  // A Common request the handler takes and skips (no such command): no answer to read.
  const std::string heavy =
      R"({"evt_type":"Common","evt_data":{"cmd":"Heavy","data":")" + std::string(256 * 1024, 'a') + R"("}})";
  const std::size_t weight = sjson::parsed_weight(sjson::count_text(heavy));
  const std::int64_t before = allocations::live_bytes();
  for (int i = 0; i < 100; ++i) {
    WsClient leaving;
    ASSERT_FALSE(leaving.connect(port_)) << i;
    leaving.send(heavy);
  }
  ASSERT_TRUE(endpoints_test::eventually([&] { return server_->connection_count() == 0; }));
  const std::int64_t held = allocations::live_bytes() - before;
  std::cout << "held for the handler: " << held / 1024 << " KiB, " << server_->published_count()
            << " requests queued\n";
  EXPECT_LE(held, static_cast<std::int64_t>(opt.max_all_waiting_bytes + 512 * 1024));
  EXPECT_GE(server_->published_count(), opt.max_all_waiting_bytes / weight) << "the bound of all was not filled";

  WsClient later;
  ASSERT_FALSE(later.connect(port_));
  later.send(R"({"evt_type":"Common","evt_data":{"cmd":"GetVersion","data":null}})");
  service::init::start_common_handler(*server_, std::move(requests));
  const auto answer = later.read(30s);
  ASSERT_TRUE(answer.has_value());
  EXPECT_NE(answer->find(R"("cmd":"GetVersion")"), std::string::npos) << *answer;
}

// A raw connection that completes the handshake, then sends the start of one text frame of
// `announced` bytes and `sent` bytes of its payload, and holds the rest back.
class HalfSent {
 public:
  HalfSent(unsigned short port, std::size_t announced, std::size_t sent) : s_(ioc_) {
    s_.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port));
    const std::string req = endpoints_test::upgrade_request();
    asio::write(s_, asio::buffer(req));
    asio::streambuf answer;
    asio::read_until(s_, answer, "\r\n\r\n");
    std::string frame = {'\x81', '\xff'};  // a whole text frame, masked, 64-bit length
    for (int shift = 56; shift >= 0; shift -= 8) frame += static_cast<char>((announced >> shift) & 0xff);
    frame += std::string(4, '\0');  // mask key 0: the payload goes as it is
    frame += std::string(sent, ' ');
    asio::write(s_, asio::buffer(frame));
  }
  int fd() { return s_.native_handle(); }
  // The close code the endpoint sent, or 0 when none came within `limit`.
  int close_code(std::chrono::milliseconds limit) {
    pollfd p{s_.native_handle(), POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(limit.count())) != 1) return 0;
    unsigned char head[4] = {};
    boost::system::error_code ec;
    asio::read(s_, asio::buffer(head), ec);
    if (ec || head[0] != 0x88) return 0;
    return head[2] << 8 | head[3];
  }

 private:
  asio::io_context ioc_;
  tcp::socket s_;
};

TEST_F(WsMemory, HalfReceivedMessagesOfAllConnectionsTogetherStayWithinTheirBudget) {
  WsServer::Options opt;
  opt.request_bytes_rate = 0;
  opt.max_reading_bytes = 1024 * 1024;
  start(opt);
  // Two halves of 600 kB pass the budget together: whichever came second is closed with 1013
  // ("try again later", with the reason); the other waits for the rest of its message.
  HalfSent first(port_, 1000 * 1000, 600 * 1000);
  HalfSent second(port_, 1000 * 1000, 600 * 1000);
  pollfd both[2] = {{first.fd(), POLLIN, 0}, {second.fd(), POLLIN, 0}};
  ASSERT_EQ(::poll(both, 2, 30000) >= 1, true) << "neither was closed";
  HalfSent& closed = (both[0].revents & POLLIN) ? first : second;
  HalfSent& kept = (both[0].revents & POLLIN) ? second : first;
  EXPECT_EQ(closed.close_code(1s), 1013);
  EXPECT_EQ(kept.close_code(200ms), 0);
  // A small message of a third client is served meanwhile.
  auto third = std::make_unique<WsClient>();
  ASSERT_FALSE(third->connect(port_));
  server_->set_last_cross_screen("state");
  third->send(R"({"evt_type":"CrossScreen","evt_data":{"cmd":"Get"}})");
  EXPECT_EQ(third->read(), "state");
}

}  // namespace
