// Answers to computers that are not the peer: their own bounded queue in front of a socket that may
// stay full for seconds (answers to addresses nobody holds wait there for their ARP), and on real
// loopback, their own socket beside the one the session's messages leave by.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <cerrno>
#include <string>
#include <utility>
#include <vector>

#include "lib/runtime.h"
#include "service/tcp/udp_answers.h"
#include "service/tcp/udp_server.h"
#include "unit/endpoints/support.h"

namespace {

using boost::asio::ip::udp;
using service::tcp::StrangerAnswers;

// A socket whose buffer takes `room` more datagrams (a full one answers EAGAIN, as the kernel's
// does while answers wait for ARP), or refuses every send with `refuse` (an unreachable network).
struct FakeSocket {
  int room = 1000;
  int refuse = 0;
  std::vector<std::string> sent;
  int arms = 0;
  StrangerAnswers answers;
  explicit FakeSocket(StrangerAnswers::Limits limits)
      : answers(
            limits,
            [this](const udp::endpoint&, std::string_view text) {
              if (refuse) return refuse;
              if (room == 0) return EAGAIN;
              --room;
              sent.emplace_back(text);
              return 0;
            },
            [this] { ++arms; }) {}
};

const udp::endpoint kTo(boost::asio::ip::make_address_v4("10.0.0.9"), 40001);

TEST(StrangerAnswers, LeaveAtOnceOrWaitBoundedInCountAndBytesTheOldestDropped) {
  const struct Case {
    const char* name;
    StrangerAnswers::Limits limits;
    std::vector<std::string> answers;  // offered while the socket is full
    std::vector<std::string> kept;     // what leaves once it takes datagrams again, in order
  } cases[] = {
      {"within both bounds", {4, 100}, {"a", "b", "c"}, {"a", "b", "c"}},
      {"the count bound", {2, 100}, {"a", "b", "c", "d"}, {"c", "d"}},
      {"the bytes bound", {10, 10}, {"aaaa", "bbbb", "cccc"}, {"bbbb", "cccc"}},
      {"exactly the bytes bound", {10, 8}, {"aaaa", "bbbb"}, {"aaaa", "bbbb"}},
      {"an answer larger than the queue is dropped itself", {10, 8}, {"aaaa", "123456789", "bbbb"}, {"aaaa", "bbbb"}},
      {"an answer as large as the queue takes all of it", {10, 8}, {"aaaa", "12345678"}, {"12345678"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeSocket sock(c.limits);
    EXPECT_TRUE(sock.answers.answer(kTo, "first").ok());  // nothing waits: it leaves at once
    EXPECT_EQ(sock.sent, std::vector<std::string>{"first"});
    EXPECT_EQ(sock.arms, 0);

    sock.room = 0;
    for (const auto& a : c.answers) EXPECT_TRUE(sock.answers.answer(kTo, a).ok());
    EXPECT_EQ(sock.arms, 1);  // one wait for the socket, however many wait for it
    EXPECT_EQ(sock.answers.waiting(), c.kept.size());
    EXPECT_EQ(sock.answers.dropped(), c.answers.size() - c.kept.size());

    // The socket takes one more, then is full again: the rest keep waiting, armed again.
    sock.room = 1;
    sock.answers.writable();
    EXPECT_EQ(sock.sent.size(), 2u);
    const int arms = c.kept.size() > 1 ? 2 : 1;
    EXPECT_EQ(sock.arms, arms);
    // Room for all: the queue empties in order and nothing is armed.
    sock.room = 100;
    sock.answers.writable();
    EXPECT_EQ(sock.answers.waiting(), 0u);
    EXPECT_EQ(sock.arms, arms);
    std::vector<std::string> left(sock.sent.begin() + 1, sock.sent.end());
    EXPECT_EQ(left, c.kept);

    // What left gave its room back: the same answers wait again as they did the first time.
    sock.room = 0;
    for (const auto& a : c.answers) EXPECT_TRUE(sock.answers.answer(kTo, a).ok());
    EXPECT_EQ(sock.answers.waiting(), c.kept.size());
  }
}

TEST(StrangerAnswers, KeepOrderBehindWaitingAnswersAndDropWhatTheSystemRefuses) {
  FakeSocket sock({8, 1024});
  sock.room = 0;
  EXPECT_TRUE(sock.answers.answer(kTo, "a").ok());
  // The socket has room again, but "a" waits: "b" goes behind it, never ahead.
  sock.room = 10;
  EXPECT_TRUE(sock.answers.answer(kTo, "b").ok());
  EXPECT_TRUE(sock.sent.empty());
  sock.answers.writable();
  EXPECT_EQ(sock.sent, (std::vector<std::string>{"a", "b"}));

  // A send refused for another reason than a full buffer: the caller hears it, nothing waits.
  sock.refuse = ENETUNREACH;
  EXPECT_FALSE(sock.answers.answer(kTo, "c").ok());
  EXPECT_EQ(sock.answers.waiting(), 0u);
  // Refused while the queue is sent: that answer is done with, the next one still goes.
  sock.refuse = 0;
  sock.room = 0;
  EXPECT_TRUE(sock.answers.answer(kTo, "d").ok());
  EXPECT_TRUE(sock.answers.answer(kTo, "e").ok());
  sock.refuse = EHOSTUNREACH;
  sock.answers.writable();
  EXPECT_EQ(sock.answers.waiting(), 0u);
  EXPECT_EQ(sock.answers.dropped(), 0u);
  EXPECT_EQ(sock.arms, 2);
}

// On loopback: an answer leaves from a socket of its own, never the one the session's messages use.
TEST(StrangerAnswers, LeaveTheEndpointBySocketOfTheirOwn) {
  service::tcp::UdpServer server("127.0.0.1:0", lib::Runtime::global().executor(), {});
  endpoints_test::RawUdp receiver;
  const std::string dest = "127.0.0.1:" + std::to_string(receiver.port());
  EXPECT_TRUE(server.send_str_to_now(dest, "to the peer").ok());
  EXPECT_TRUE(server.answer_stranger(dest, "busy").ok());
  auto peer_message = receiver.recv();
  auto answer = receiver.recv();
  ASSERT_TRUE(peer_message && answer);
  if (peer_message->first == "busy") std::swap(peer_message, answer);  // two sockets: either may come first
  EXPECT_EQ(answer->first, "busy");
  ASSERT_TRUE(server.send_port());
  EXPECT_EQ(peer_message->second, *server.send_port());
  EXPECT_NE(answer->second, *server.send_port());
  EXPECT_EQ(server.answer_stranger("localhost:40001", "x").error(), service::tcp::kNoAddressesText);
  EXPECT_EQ(server.stranger_answers_dropped(), 0u);
}

}  // namespace
