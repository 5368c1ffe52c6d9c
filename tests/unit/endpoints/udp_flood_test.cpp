// The UDP endpoint under a stranger's flood: the session peer's datagrams are read first and
// arrive as they would without the flood; what strangers send waits in a fair share, bounded in
// bytes, and beyond it is dropped unread. On loopback, several source addresses are several senders.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "lib/runtime.h"
#include "service/remote_desk/session/event_loop.h"
#include "service/tcp/udp_read_order.h"
#include "service/tcp/udp_server.h"
#include "service/tcp/udp_strangers.h"
#include "support/plain_udp_reader.h"
#include "unit/allocation_count.h"
#include "unit/endpoints/support.h"
#include "utils/sjson_limits.h"

namespace {

using endpoints_test::RawUdp;
using service::tcp::StrangerQueues;
using service::tcp::UdpServer;
using namespace std::chrono_literals;

std::vector<std::string> take_every(StrangerQueues& q) {
  std::vector<std::string> out;
  while (auto d = q.take()) out.push_back(d->source + ":" + d->bytes);
  return out;
}

// --- the strangers' share ------------------------------------------------------------------------

TEST(StrangerQueues, ASenderKeepsAtMostItsShareAndAnotherIsNotHeldBackByIt) {
  const std::string datagram(1000, 'x');
  const std::size_t cost = StrangerQueues::cost(datagram.size());
  const std::size_t entry = StrangerQueues::source_cost(8);
  StrangerQueues q({.per_source_bytes = entry + 5 * cost, .total_bytes = 1 << 20});
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(q.offer("10.0.0.9", datagram)) << i;
  EXPECT_FALSE(q.offer("10.0.0.9", datagram));
  EXPECT_FALSE(q.offer("10.0.0.9", "x"));  // a small one does not fit either
  EXPECT_EQ(q.dropped(), 2u);
  EXPECT_EQ(q.bytes(), entry + 5 * cost);
  EXPECT_TRUE(q.offer("10.0.0.7", datagram));
  EXPECT_EQ(q.take_all("10.0.0.9").size(), 5u);
  EXPECT_EQ(q.bytes(), entry + cost);
  EXPECT_TRUE(q.take());
  EXPECT_TRUE(q.empty());
  EXPECT_EQ(q.bytes(), 0u);
  EXPECT_TRUE(q.offer("10.0.0.9", datagram));  // a sender's share is free again once read
}

// Over the total, a sender within an even share takes the place of the newest datagram of the
// sender holding the most; a sender holding its even share or more is refused.
TEST(StrangerQueues, AtTheTotalALittleSenderTakesTheNewestPlaceOfTheLargest) {
  const std::size_t cost = StrangerQueues::cost(100);
  const std::size_t entry = StrangerQueues::source_cost(1);
  const std::size_t total = 3 * entry + 10 * cost;
  StrangerQueues q({.per_source_bytes = total, .total_bytes = total});
  for (char c = '0'; c <= '5'; ++c) ASSERT_TRUE(q.offer("a", std::string(100, c)));
  for (char c = '0'; c <= '1'; ++c) ASSERT_TRUE(q.offer("m", std::string(100, c)));
  for (char c = '0'; c <= '1'; ++c) ASSERT_TRUE(q.offer("b", std::string(100, c)));  // the total, exactly
  EXPECT_EQ(q.bytes(), total);
  EXPECT_FALSE(q.offer("a", std::string(100, '6')));  // "a" holds more than a third
  EXPECT_TRUE(q.offer("b", std::string(100, '2')));   // takes the place of a's newest
  EXPECT_EQ(q.bytes(), total);
  EXPECT_EQ(q.dropped(), 2u);
  const auto a = q.take_all("a");
  ASSERT_EQ(a.size(), 5u);
  EXPECT_EQ(a.back(), std::string(100, '4'));
  EXPECT_EQ(q.take_all("m").size(), 2u);
  EXPECT_EQ(q.take_all("b").size(), 3u);

  // Senders read whole leave nothing of themselves: the same arrivals after them, up to the total
  // and one more, meet what they would meet in a queue that never knew them.
  StrangerQueues fresh({.per_source_bytes = total, .total_bytes = total});
  for (StrangerQueues* queue : {&q, &fresh}) {
    for (char c = '0'; c <= '4'; ++c) ASSERT_TRUE(queue->offer("m", std::string(100, c)));
    for (char c = '0'; c <= '4'; ++c) ASSERT_TRUE(queue->offer("b", std::string(100, c)));
    EXPECT_TRUE(queue->offer("c", std::string(100, 'c')));  // room made by one of the two
  }
  EXPECT_EQ(q.bytes(), fresh.bytes());
  EXPECT_EQ(take_every(q), take_every(fresh));

  // A newcomer takes as many places as it needs, evenly from the largest, within an even share of
  // the total (or room for a full Ethernet datagram, when that is more); beyond that share it is
  // refused.
  const std::size_t two = 2 * entry + 10 * cost;
  StrangerQueues even({.per_source_bytes = two, .total_bytes = two});
  for (int i = 0; i < 5; ++i)
    ASSERT_TRUE(even.offer("a", std::string(100, 'a')) && even.offer("b", std::string(100, 'b')));
  EXPECT_FALSE(even.offer("c", std::string(2 * StrangerQueues::kRoomBytes, 'c')));  // more than its share
  EXPECT_TRUE(even.offer("c", std::string(100, 'c')));
  EXPECT_LE(even.bytes(), two);
  EXPECT_EQ(even.take_all("a").size(), even.take_all("b").size());
  EXPECT_EQ(even.take_all("c").size(), 1u);

  // A sender whose only datagram gave its place is forgotten.
  const std::size_t big = StrangerQueues::cost(3000);
  StrangerQueues one({.per_source_bytes = 2 * entry + big, .total_bytes = 2 * entry + big});
  ASSERT_TRUE(one.offer("a", std::string(3000, 'a')));
  EXPECT_TRUE(one.offer("b", "b"));
  EXPECT_EQ(one.bytes(), entry + StrangerQueues::cost(1));
  EXPECT_EQ(take_every(one), std::vector<std::string>{"b:b"});
}

// What waits is counted as at least what its copies take from the allocator, whatever their size
// and however many senders.
TEST(StrangerQueues, WhatWaitsIsCountedAsAtLeastWhatItTakes) {
  StrangerQueues q({.per_source_bytes = 1 << 20, .total_bytes = 64 << 20});
  const std::int64_t before = unit_test::allocations::heap_bytes_held_here();
  for (int sender = 0; sender < 40; ++sender)
    for (std::size_t size : {0, 1, 15, 16, 17, 1000, 1700, 65507})
      ASSERT_TRUE(q.offer("10.0.0." + std::to_string(sender), std::string(size, 'x')));
  // A crowd of one-datagram senders, half with addresses too long to be kept in place; their
  // datagrams are too long to be kept in place either, so nothing counted is left unused.
  for (int sender = 0; sender < 4096; ++sender)
    ASSERT_TRUE(q.offer((sender % 2 ? "fd00:0:0:0:0:0:0:" : "10.1.") + std::to_string(sender), std::string(16, 'x')));
  EXPECT_LE(unit_test::allocations::heap_bytes_held_here() - before, static_cast<std::int64_t>(q.bytes()));
  while (q.take()) {
  }
  EXPECT_EQ(q.bytes(), 0u);
  EXPECT_LE(unit_test::allocations::heap_bytes_held_here() - before, 0);  // the index's table too
}

// Thousands of forged addresses, each holding a datagram, leave a quiet sender's real message room:
// each sender is charged what its entry takes, not a fixed kilobyte. Whether the crowd holds tiny
// datagrams or has filled the total with a sender's flood beside it, the quiet sender's 300-byte
// message is admitted (in the second, in place of the flood's newest), and read in its turn.
TEST(StrangerQueues, AQuietSendersMessageIsAdmittedBesideThousandsOfSenders) {
  for (const bool flood_fills_the_total : {false, true}) {
    SCOPED_TRACE(flood_fills_the_total ? "a flood fills the total" : "tiny senders only");
    const std::size_t total = 2 * 1024 * 1024;  // four times the endpoint's
    StrangerQueues q({.per_source_bytes = StrangerQueues::Limits{}.per_source_bytes, .total_bytes = total});
    std::size_t crowd_refused = 0;
    for (int sender = 0; sender < 4096; ++sender)
      crowd_refused += !q.offer("10.2." + std::to_string(sender / 256) + "." + std::to_string(sender % 256), "x");
    EXPECT_EQ(crowd_refused, 0u);
    if (flood_fills_the_total)
      for (int flooder = 1; q.bytes() + 2048 < total; ++flooder)
        while (q.offer("10.3.0." + std::to_string(flooder), std::string(1200, 'f'))) {
        }
    EXPECT_TRUE(q.offer("10.0.0.3", std::string(300, 'q')));
    EXPECT_LE(q.bytes(), total);
    EXPECT_GE(q.senders(), 4096u + 1);
    const std::size_t waiting = q.senders();
    std::size_t turns = 0;
    bool quiet_read = false;
    while (auto d = q.take()) {
      ++turns;
      if (d->source == "10.0.0.3") {
        quiet_read = d->bytes == std::string(300, 'q');
        break;
      }
    }
    EXPECT_TRUE(quiet_read);
    EXPECT_LE(turns, waiting);  // in its turn, after each sender's first at most
  }
}

// The sender holding the most gives up its newest datagram, found without a walk of the others:
// senders in every class of holding, the largest one whichever order they came in.
TEST(StrangerQueues, AtTheTotalTheSenderHoldingTheMostGivesWayWhateverTheOrder) {
  const std::size_t cost = StrangerQueues::cost(100);
  const std::size_t entry = StrangerQueues::source_cost(2);
  for (const std::vector<int>& holdings :
       {std::vector<int>{1, 2, 4, 9}, std::vector<int>{9, 4, 2, 1}, std::vector<int>{2, 9, 1, 4}}) {
    std::size_t total = 0;
    for (int h : holdings) total += entry + static_cast<std::size_t>(h) * cost;
    StrangerQueues q({.per_source_bytes = total, .total_bytes = total});
    for (std::size_t s = 0; s < holdings.size(); ++s)
      for (int i = 0; i < holdings[s]; ++i)
        ASSERT_TRUE(q.offer("s" + std::to_string(holdings[s]), std::string(100, 'a' + i)));
    ASSERT_EQ(q.bytes(), total);
    EXPECT_TRUE(q.offer("s1", std::string(100, 'n')));  // "s1" holds least: "s9" gives way
    EXPECT_EQ(q.take_all("s9").size(), 8u);
    EXPECT_EQ(q.take_all("s4").size(), 4u);
    EXPECT_EQ(q.take_all("s2").size(), 2u);
    EXPECT_EQ(q.take_all("s1").size(), 2u);
    EXPECT_TRUE(q.empty());
    EXPECT_EQ(q.bytes(), 0u);
  }
}

// Senders holding about as much share a class: the one holding the most beyond its oldest datagram
// is found whether the sender asking for room is first in that class or another just left it.
TEST(StrangerQueues, TheSenderThatGivesWayIsFoundAmongThoseHoldingAboutAsMuch) {
  using Q = StrangerQueues;
  const std::size_t entry = Q::source_cost(1);
  {
    // "a" (first in the class) asks for room: "b", holding more in the same class, gives way.
    const std::size_t total = 2 * entry + 3 * Q::cost(10) + Q::cost(200) + Q::cost(300);
    Q q({.per_source_bytes = total, .total_bytes = total});
    for (const auto& [source, size] :
         std::vector<std::pair<const char*, std::size_t>>{{"a", 10}, {"a", 200}, {"b", 10}, {"b", 300}, {"b", 10}})
      ASSERT_TRUE(q.offer(source, std::string(size, 'x')));
    ASSERT_EQ(q.bytes(), total);
    EXPECT_TRUE(q.offer("a", "x"));
    EXPECT_EQ(q.take_all("b").size(), 2u);
    EXPECT_EQ(q.take_all("a").size(), 3u);
  }
  {
    // "a" and "b" hold the same; "a" is read once, leaving "b" alone in the class: "b" gives way
    // to a newcomer.
    const std::size_t total = 2 * entry + 6 * Q::cost(100);
    Q q({.per_source_bytes = total, .total_bytes = total});
    for (const char* source : {"a", "a", "a", "b", "b", "b"}) ASSERT_TRUE(q.offer(source, std::string(100, 'x')));
    EXPECT_EQ(q.take()->source, "a");
    EXPECT_TRUE(q.offer("c", std::string(100, 'c')));
    EXPECT_EQ(q.take_all("b").size(), 2u);
    EXPECT_EQ(q.take_all("a").size(), 2u);
  }
  {
    // A newcomer's first datagram is as much its own as a sender's oldest: one holding small ones
    // beyond its oldest gives way to it, down to its oldest if need be.
    const std::size_t total = entry + 13 * Q::cost(10);
    Q q({.per_source_bytes = total, .total_bytes = total});
    for (int i = 0; i < 13; ++i) ASSERT_TRUE(q.offer("a", std::string(10, 'a')));
    EXPECT_TRUE(q.offer("b", std::string(500, 'b')));
    EXPECT_EQ(q.take_all("a").size(), 5u);
  }
  {
    // A sender's share is an even one among those waiting, itself included once: "a", within it,
    // takes places of "b", holding more.
    const std::size_t total = 2 * entry + 60 * Q::cost(100);
    Q q({.per_source_bytes = total, .total_bytes = total});
    for (int i = 0; i < 60; ++i) ASSERT_TRUE(q.offer(i < 25 ? "a" : "b", std::string(100, 'x')));
    EXPECT_TRUE(q.offer("a", std::string(100, 'y')));
    EXPECT_EQ(q.take_all("b").size(), 34u);
  }
  {
    // A sender holding two gives way to a newcomer's one, whatever their bytes; one holding as many
    // as a sender would keeps them.
    const std::size_t total = 2 * (entry + Q::cost(2000));
    Q q({.per_source_bytes = total, .total_bytes = total});
    ASSERT_TRUE(q.offer("a", std::string(1400, 'a')));
    ASSERT_TRUE(q.offer("a", std::string(2000, 'a')));
    EXPECT_TRUE(q.offer("b", std::string(2000, 'b')));
    EXPECT_FALSE(q.offer("b", std::string(1000, 'b')));
    EXPECT_EQ(q.take_all("a"), std::vector<std::string>{std::string(1400, 'a')});
    EXPECT_EQ(q.take_all("b").size(), 1u);
  }
  {
    // Of two that would hold as many datagrams of as many bytes, the one holding them keeps them.
    const std::size_t total = 2 * entry + 3 * Q::cost(100);
    Q q({.per_source_bytes = total, .total_bytes = total});
    for (const char* source : {"a", "a", "b"}) ASSERT_TRUE(q.offer(source, std::string(100, 'x')));
    EXPECT_FALSE(q.offer("b", std::string(100, 'y')));
    EXPECT_EQ(q.take_all("a").size(), 2u);
  }
}
// At the total, a sender's next message is not refused while others hold more datagrams than it
// would, however small theirs: a quiet sender whose 300-byte message still waits sends another
// beside a hundred flooders holding three 1-byte datagrams each; a flooder cannot take that place
// back, holding more datagrams itself.
// Flooders holding two each, as many as the quiet sender would, keep theirs.
TEST(StrangerQueues, AQuietSendersNextMessageIsNotRefusedWhileFloodersHoldMoreDatagrams) {
  using Q = StrangerQueues;
  for (const int each : {3, 2}) {
    SCOPED_TRACE(each);
    const std::size_t total = 101 * Q::source_cost(6) + 100 * each * Q::cost(1) + Q::cost(300);
    Q q({.per_source_bytes = total, .total_bytes = total});
    ASSERT_TRUE(q.offer("quiet1", std::string(300, '1')));
    for (int i = 0; i < 100 * each; ++i) ASSERT_TRUE(q.offer("f" + std::to_string(100 + i % 100), "x"));
    ASSERT_EQ(q.bytes(), total);
    EXPECT_EQ(q.offer("quiet1", std::string(300, '2')), each > 2);
    EXPECT_FALSE(q.offer("f100", "x"));
    EXPECT_EQ(q.take_all("quiet1").size(), each > 2 ? 2u : 1u);
  }
}

// A crowd of forged addresses, each holding one message-sized datagram, fills the total, and goes on
// sending as fast as the senders are read. A quiet sender's 50 messages, each sent once the one
// before it was read, are all admitted and read in their turn: each takes the place of the crowd's
// datagram held longest among those holding the most bytes.
TEST(StrangerQueues, ACrowdHoldingOneDatagramEachNeverShutsOutAQuietSender) {
  using Q = StrangerQueues;
  const std::size_t total = 2 * 1024 * 1024;  // four times the endpoint's: a crowd of thousands
  for (const std::size_t size : {std::size_t{300}, Q::kRoomBytes}) {
    SCOPED_TRACE(size);
    Q q({.per_source_bytes = Q::Limits{}.per_source_bytes, .total_bytes = total});
    unsigned next = 0;
    const auto crowd_sends = [&] {
      ++next;
      return q.offer("10.9." + std::to_string(next / 256 % 256) + "." + std::to_string(next % 256),
                     std::string(size, 'c'));
    };
    while (q.bytes() + Q::source_cost(12) + Q::cost(size) <= total) ASSERT_TRUE(crowd_sends());
    if (size == 300) EXPECT_GE(q.senders(), 3855u);
    int read = 0;
    for (int m = 0; m < 50; ++m) {
      EXPECT_TRUE(q.offer("10.0.0.3", std::string(300, 'q'))) << m;
      const std::size_t waiting = q.senders();
      for (std::size_t turn = 0; turn < waiting; ++turn) {
        auto d = q.take();
        ASSERT_TRUE(d);
        (void)crowd_sends();
        if (d->source == "10.0.0.3") {
          ++read;
          break;
        }
      }
      EXPECT_LE(q.bytes(), total);
    }
    EXPECT_EQ(read, 50);

    // Of a crowd holding one each, the newcomer takes the place of one holding the most bytes.
    Q mixed({.per_source_bytes = total, .total_bytes = 2 * Q::source_cost(1) + Q::cost(300) + Q::cost(1000)});
    ASSERT_TRUE(mixed.offer("s", std::string(300, 's')));
    ASSERT_TRUE(mixed.offer("l", std::string(1000, 'l')));
    EXPECT_TRUE(mixed.offer("n", std::string(size, 'n')));
    EXPECT_EQ(mixed.take_all("l").size(), 0u);
    EXPECT_EQ(mixed.take_all("s").size(), size == 300 ? 1u : 0u);
  }
}
TEST(StrangerQueues, SendersTakeTurnsEachInArrivalOrder) {
  StrangerQueues q({});
  for (const auto& [source, text] : std::vector<std::pair<std::string, std::string>>{
           {"a", "1"}, {"a", "2"}, {"a", "3"}, {"b", "1"}, {"c", "1"}, {"c", "2"}})
    ASSERT_TRUE(q.offer(source, text));
  EXPECT_EQ(q.take()->bytes, "1");  // a
  ASSERT_TRUE(q.offer("b", "2"));
  EXPECT_EQ(take_every(q), (std::vector<std::string>{"b:1", "c:1", "a:2", "b:2", "c:2", "a:3"}));
  EXPECT_EQ(q.bytes(), 0u);
  // A sender that leaves before its turn passes it on to the one after it.
  for (const char* source : {"a", "b", "c"}) ASSERT_TRUE(q.offer(source, "1"));
  EXPECT_EQ(q.take_all("a").size(), 1u);
  EXPECT_EQ(take_every(q), (std::vector<std::string>{"b:1", "c:1"}));
  // A sender excepted (the peer) passes its turn, and is never taken, even alone.
  for (const char* source : {"p", "a", "p"}) ASSERT_TRUE(q.offer(source, source));
  EXPECT_EQ(*q.next_sender("p"), "a");
  EXPECT_EQ(q.take("p")->source, "a");
  EXPECT_EQ(q.next_sender("p"), nullptr);
  EXPECT_FALSE(q.take("p"));
  EXPECT_EQ(q.take_all("p").size(), 2u);
}

// --- the order the strangers' reader reads in ----------------------------------------------------

// Each case adds datagrams (a sender, a tag, a cost) to the order and reads it round by round.
TEST(StrangerReadOrder, ClassesOfCostTakeTurnsAndEachSendersOrderHolds) {
  using service::tcp::StrangerReadOrder;
  struct Add {
    std::string source, tag;
    std::size_t cost;
  };
  struct Case {
    const char* name;
    std::vector<Add> adds;
    std::vector<std::vector<std::string>> rounds = {};  // "source:tag", each round's in order
    std::vector<std::string> dropped = {};
    StrangerReadOrder::Limits limits = {};
  };
  const auto crowd = [](const std::string& prefix, int n, std::size_t cost) {
    std::vector<Add> adds;
    for (int i = 0; i < n; ++i) adds.push_back({prefix + std::to_string(i), "x", cost});
    return adds;
  };
  const auto names = [](const std::string& prefix, int from, int to) {
    std::vector<std::string> out;
    for (int i = from; i < to; ++i) out.push_back(prefix + std::to_string(i) + ":x");
    return out;
  };
  const auto with = [](std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  std::vector<Case> cases;
  // Two classes share a round of 1,024 half and half; what a class leaves of its part is its own.
  {
    Case c{"a cheap message behind a crowd of costly ones is read in the first round", crowd("c", 20, 100)};
    c.adds.push_back({"q", "q", 10});
    c.rounds = {with({"q:q"}, names("c", 0, 5)), names("c", 5, 15), names("c", 15, 20)};
    cases.push_back(c);
  }
  {
    Case c{"a costly message behind a crowd of cheap ones is read in the first round", crowd("l", 100, 10)};
    c.adds.push_back({"h", "h", 300});
    c.rounds = {with(names("l", 0, 51), {"h:h"}), names("l", 51, 100)};
    cases.push_back(c);
  }
  cases.push_back({"of one class, the oldest first whatever its cost",
                   {{"a", "a", 127}, {"b", "b", 64}, {"c", "c", 100}},
                   {{"a:a", "b:b", "c:c"}}});
  cases.push_back({"a sender's cheap one goes up with its costly one",
                   {{"a", "1", 10}, {"b", "1", 10}, {"a", "2", 100}},
                   {{"b:1", "a:1", "a:2"}}});
  cases.push_back({"a cheap one stays behind its sender's costly one",
                   {{"a", "1", 100}, {"b", "1", 10}, {"a", "2", 10}},
                   {{"b:1", "a:1", "a:2"}}});
  cases.push_back({"a sender's several go up together, in their order",
                   {{"a", "1", 10}, {"a", "2", 12}, {"b", "1", 100}, {"a", "3", 100}, {"c", "1", 10}},
                   {{"c:1", "a:1", "a:2", "b:1", "a:3"}}});
  // (An add from no sender stands for a round read there.) A class its only sender left for a costlier
  // one keeps nothing of its turns: the next to come to it waits its part like any other.
  cases.push_back({"a class a sender left by going up starts again from nothing",
                   {{"x", "1", 5}, {"a", "1", 15}, {"", "", 0}, {"a", "2", 100}, {"b", "1", 15}},
                   {{"x:1"}, {"b:1", "a:1"}, {"a:2"}},
                   {},
                   {.round_cost = 20}});
  // Nor one its last datagram left by being read: a cheap one coming to it later waits its part, so
  // the next class's reaches the same round.
  cases.push_back({"a class emptied by reading starts again from nothing",
                   {{"x", "1", 5}, {"h", "1", 100}, {"", "", 0}, {"y", "1", 7}, {"v", "1", 9}},
                   {{"x:1"}, {"y:1", "v:1"}, {"h:1"}},
                   {},
                   {.round_cost = 20}});
  cases.push_back({"a datagram costing just its class's part is read in that turn",
                   {{"x", "1", 7}, {"y", "1", 10}},
                   {{"x:1", "y:1"}},
                   {},
                   {.round_cost = 20}});
  cases.push_back({"a round reads one at least, however small its cost",
                   {{"a", "1", 1000}, {"b", "1", 300}},
                   {{"b:1"}, {"a:1"}},
                   {},
                   {.round_cost = 1}});
  {
    // Beyond what is kept, the class holding the most gives up its oldest: the crowd's, never the
    // message alone in its class, whether it came first or last.
    Case c{"more datagrams than are kept", crowd("c", 4, 100)};
    c.adds.push_back({"q", "q", 10});
    c.adds.push_back({"c9", "x", 100});
    c.rounds = {{"q:q", "c2:x", "c3:x", "c9:x"}};
    c.dropped = {"c0", "c1"};
    c.limits.datagrams = 4;
    cases.push_back(c);
    Case first{"more datagrams than are kept, the message first", {{"q", "q", 10}}};
    for (const Add& a : crowd("c", 5, 100)) first.adds.push_back(a);
    first.rounds = {{"q:q", "c2:x", "c3:x", "c4:x"}};
    first.dropped = {"c0", "c1"};
    first.limits.datagrams = 4;
    cases.push_back(first);
    // The class giving way is the one holding the most, be it the cheaper: a costly message alone in
    // its class stays beside a crowd of cheap ones.
    Case cheap{"more datagrams than are kept, a crowd of cheap ones", {{"h", "h", 100}}};
    for (const Add& a : crowd("l", 4, 10)) cheap.adds.push_back(a);
    cheap.rounds = {{"l1:x", "l2:x", "l3:x", "h:h"}};
    cheap.dropped = {"l0"};
    cheap.limits.datagrams = 4;
    cases.push_back(cheap);
    Case bytes = c;
    bytes.name = "more bytes than are kept";
    bytes.limits = {};
    bytes.limits.bytes = 4 * (StrangerReadOrder::held(1, 2) + StrangerReadOrder::sender_held(2));
    cases.push_back(bytes);
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StrangerReadOrder order(c.limits);
    std::vector<std::string> dropped;
    std::vector<std::vector<std::string>> rounds;
    const auto read_round = [&] {
      std::vector<std::string> round;
      for (const auto& d : order.round()) round.push_back(d.source + ":" + d.bytes);
      rounds.push_back(round);
    };
    for (const Add& a : c.adds) {
      if (a.source.empty()) {
        read_round();
        continue;
      }
      for (auto& source : order.add({a.source, a.tag}, a.cost)) dropped.push_back(source);
    }
    EXPECT_EQ(dropped, c.dropped);
    while (!order.empty() && rounds.size() <= c.rounds.size() + 5) read_round();
    EXPECT_EQ(rounds, c.rounds);
    EXPECT_EQ(order.bytes(), 0u);
  }
}

// What waits is counted as at least what it takes from the allocator, whatever the sizes, and
// however many senders, even as a sender's datagrams go up to a costlier class.
TEST(StrangerReadOrder, WhatWaitsIsCountedAsAtLeastWhatItTakes) {
  using service::tcp::StrangerReadOrder;
  StrangerReadOrder order({.round_cost = 1024, .datagrams = 1 << 20, .bytes = 1 << 30});
  const std::int64_t before = unit_test::allocations::heap_bytes_held_here();
  std::size_t cost = 1;
  for (int sender = 0; sender < 300; ++sender)
    for (std::size_t size : {16, 17, 1000, 65507}) {
      const std::string source = (sender % 2 ? "fd00:0:0:0:0:0:0:" : "10.1.") + std::to_string(sender);
      ASSERT_TRUE(order.add({source, std::string(size, 'x')}, cost = cost * 3 % 1000 + 1).empty());
    }
  EXPECT_LE(unit_test::allocations::heap_bytes_held_here() - before, static_cast<std::int64_t>(order.bytes()));
  while (!order.empty()) order.round();
  EXPECT_EQ(order.bytes(), 0u);
}

// Over many mixed sequences (a few senders and many, costs across classes, rounds between adds, bounds
// reached or not): every datagram is read once or dropped once, each sender's in the order it sent
// them, and what waits never passes the bounds once an add returns.
TEST(StrangerReadOrder, EveryDatagramIsReadOrDroppedOnceAndEachSendersInOrder) {
  using service::tcp::StrangerReadOrder;
  for (unsigned seed = 1; seed <= 40; ++seed) {
    SCOPED_TRACE(seed);
    std::mt19937 rng(seed);
    const std::size_t senders = seed % 4 == 0 ? 300 : 1 + seed % 7;
    StrangerReadOrder::Limits limits;
    limits.round_cost = 1 + rng() % 2048;
    limits.datagrams = seed % 3 == 0 ? 1 + rng() % 40 : 1000;
    limits.bytes = seed % 5 == 0 ? 2000 + rng() % 20000 : 1 << 30;
    StrangerReadOrder order(limits);
    std::map<std::string, int> sent, last_read;
    std::size_t added = 0, read = 0, dropped = 0;
    const auto read_round = [&] {
      for (const auto& d : order.round()) {
        const int n = std::stoi(d.bytes.substr(0, d.bytes.find(' ')));
        ASSERT_GT(n, last_read.count(d.source) ? last_read[d.source] : 0) << d.source;
        last_read[d.source] = n;
        ++read;
      }
    };
    for (int step = 0; step < 2000; ++step) {
      if (rng() % 4 == 0) {
        read_round();
        continue;
      }
      const std::string source = "10.0." + std::to_string(rng() % senders);
      const std::size_t cost = std::size_t{1} << (rng() % 11);
      dropped +=
          order.add({source, std::to_string(++sent[source]) + std::string(rng() % 300, ' ')}, cost + rng() % cost)
              .size();
      ++added;
      ASSERT_LE(order.size(), limits.datagrams);
      ASSERT_LE(order.bytes(), limits.bytes);
    }
    while (!order.empty()) read_round();
    EXPECT_EQ(read + dropped, added);
    EXPECT_EQ(order.bytes(), 0u);
  }
}

// --- the endpoint under a flood --------------------------------------------------------------------

// The costliest datagram to read that the endpoint admits: 4,096 values, each an empty object.
std::string costly_datagram() {
  std::string text = R"({"evt_type":"RemoteDesk","evt_data":[{})";
  for (int i = 0; i < 4091; ++i) text += ",{}";
  return text + "]}";
}

std::string message(const std::string& text) { return R"({"evt_type":"RemoteDesk","evt_data":")" + text + "\"}"; }

// Sends `text` from its own address to the endpoint at `bytes_per_second`, until destroyed, in
// bursts of at most 256 KiB (a link carries no more than its rate: a flooder held up by the machine
// does not catch up at once).
class Flood {
 public:
  Flood(const char* address, unsigned short port, std::string text, double bytes_per_second)
      : sender_(address), text_(std::move(text)) {
    thread_ = std::thread([this, port, bytes_per_second] {
      constexpr double kBurst = 256 * 1024;
      double credit = 0;
      auto last = std::chrono::steady_clock::now();
      while (!stop_.load()) {
        const auto now = std::chrono::steady_clock::now();
        credit = std::min(kBurst, credit + bytes_per_second * std::chrono::duration<double>(now - last).count());
        last = now;
        if (credit >= static_cast<double>(text_.size()) && sender_.send_to(port, text_)) {
          credit -= static_cast<double>(text_.size());
          sent_ += text_.size();
        } else {
          std::this_thread::sleep_for(100us);  // the flood's own pace
        }
      }
    });
  }
  ~Flood() {
    stop_ = true;
    thread_.join();
  }
  std::size_t sent_bytes() const { return sent_.load(); }

 private:
  RawUdp sender_;
  std::string text_;
  std::atomic<bool> stop_{false};
  std::atomic<std::size_t> sent_{0};
  std::thread thread_;
};

// What the endpoint handed on (its receive hook sees every envelope it publishes, in order).
struct Handed {
  std::mutex m;
  std::vector<std::string> peer, quiet;
  std::size_t flood = 0;
  void note(const types::GlobalUdpEvent& e) {
    std::lock_guard lk(m);
    if (!e.evt_data.is_string()) {
      ++flood;
      return;
    }
    (e.source_addr == "127.0.0.1" ? peer : quiet).push_back(e.evt_data.get<std::string>());
  }
  std::size_t count(const std::vector<std::string>& v) {
    std::lock_guard lk(m);
    return v.size();
  }
};

// Datagrams the kernel dropped at the UDP socket bound to 127.0.0.1:`port` (its buffer full).
std::uint64_t kernel_drops(unsigned short port) {
  std::ifstream f("/proc/net/udp");
  char local[16];
  std::snprintf(local, sizeof local, "0100007F:%04X", port);
  for (std::string line; std::getline(f, line);) {
    std::istringstream in(line);
    std::string slot, address, field;
    if (!(in >> slot >> address) || address != local) continue;
    while (in >> field) {
    }
    return std::stoull(field);  // the last field
  }
  return 0;
}

// Whether `got` is `sent` in its order with at most `missing` of it left out.
bool in_order_missing_at_most(const std::vector<std::string>& got, const std::vector<std::string>& sent,
                              std::size_t missing) {
  std::size_t at = 0;
  for (const auto& g : got) {
    while (at < sent.size() && sent[at] != g) ++at;
    if (at++ == sent.size()) return false;
  }
  return got.size() + missing >= sent.size();
}

// A stranger at 127.0.0.2 floods the endpoint at 400 Mbit/s with the costliest datagrams it reads
// (far more than one thread can parse), long enough to fill the socket's buffer many times over,
// while the session's peer (127.0.0.1) sends a datagram every 2 ms and once a burst larger than a
// stranger's share, and another stranger (127.0.0.3) one every 20 ms: every datagram of both is
// handed on, each sender's in its order, and the flood beyond its share is dropped unread. On a
// machine so busy that the receive thread is not run while the socket's buffer fills, the kernel
// drops arrivals whatever their sender: only then may a few of theirs be missing (2 % of the
// peer's, one of the other's).
TEST(UdpFlood, ThePeersDatagramsArriveWhileAStrangerFloods) {
  endpoints_test::temp_data_dir();
  auto server = std::make_unique<UdpServer>("127.0.0.1:0", lib::Runtime::global().executor(), UdpServer::Options{});
  auto handed = std::make_shared<Handed>();
  server->set_receive_hook([handed](types::GlobalUdpEvent& e) { handed->note(e); });
  server->set_peer_source([] { return std::string("127.0.0.1"); });
  ASSERT_TRUE(server->run().ok());
  const auto port = server->local_endpoint()->port();
  const std::string costly = costly_datagram();
  ASSERT_EQ(sjson::value_bound(costly), sjson::kMaxOutsideValues);

  std::vector<std::string> expected_peer, expected_quiet;
  {
    Flood flood("127.0.0.2", port, costly, 50e6);
    ASSERT_TRUE(endpoints_test::eventually([&] { return flood.sent_bytes() >= 48u << 20; }))
        << "the flood could not be sent";  // three times the largest socket buffer the endpoint gets
    RawUdp peer("127.0.0.1"), quiet("127.0.0.3");
    for (int i = 0; i < 200; ++i) {
      expected_peer.push_back("peer " + std::to_string(i));
      ASSERT_TRUE(peer.send_to(port, message(expected_peer.back())));
      if (i % 10 == 0) {
        expected_quiet.push_back("quiet " + std::to_string(i / 10));
        ASSERT_TRUE(quiet.send_to(port, message(expected_quiet.back())));
      }
      if (i == 100) {  // a burst larger than a stranger's share, as a batch of file chunks
        for (int chunk = 0; chunk < 300; ++chunk) {
          expected_peer.push_back("chunk " + std::to_string(chunk) + std::string(1000, '.'));
          ASSERT_TRUE(peer.send_to(port, message(expected_peer.back())));
        }
      }
      std::this_thread::sleep_for(2ms);  // the peer's own pace
    }
    std::cout << "the flood sent " << (flood.sent_bytes() >> 20) << " MiB\n";
  }
  endpoints_test::eventually([&] {
    std::lock_guard lk(handed->m);
    return !handed->peer.empty() && handed->peer.back() == expected_peer.back() && !handed->quiet.empty() &&
           handed->quiet.back() == expected_quiet.back();
  });
  const std::uint64_t dropped_by_kernel = kernel_drops(port);
  std::lock_guard lk(handed->m);
  std::cout << handed->peer.size() << " of the peer's " << expected_peer.size() << " and " << handed->quiet.size()
            << " of the other stranger's " << expected_quiet.size() << " arrived; the kernel dropped "
            << dropped_by_kernel << " arrivals\n";
  if (dropped_by_kernel == 0) {
    EXPECT_EQ(handed->peer, expected_peer);
    EXPECT_EQ(handed->quiet, expected_quiet);
  } else {
    EXPECT_TRUE(in_order_missing_at_most(handed->peer, expected_peer, expected_peer.size() / 50));
    EXPECT_TRUE(in_order_missing_at_most(handed->quiet, expected_quiet, 1));
  }
  EXPECT_GT(server->strangers_dropped(), 0u);
  std::cout << "the flood's datagrams read: " << handed->flood << ", dropped unread: " << server->strangers_dropped()
            << "\n";
  server->stop();
}

// Sends `payload` (1 byte unless told) at `per_second` from `sources` addresses (4,096 unless told:
// 127.2.0.0 to 127.2.15.255; all of 127.0.0.0/8 is this machine's, so these are many senders on
// loopback, each datagram's source set with IP_PKTINFO), each to every port of `ports`, until
// destroyed.
class ForgedFlood {
 public:
  ForgedFlood(std::vector<unsigned short> ports, double per_second, std::string payload = "x", unsigned sources = 4096)
      : ports_(std::move(ports)), payload_(std::move(payload)), sources_(sources) {
    thread_ = std::thread([this, per_second] { run(per_second); });
  }
  ~ForgedFlood() {
    stop_ = true;
    thread_.join();
  }
  std::uint64_t sent() const { return sent_.load(); }

 private:
  void run(double per_second) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    constexpr unsigned kBatch = 64;
    iovec iov{payload_.data(), payload_.size()};
    struct Control {
      alignas(cmsghdr) char bytes[CMSG_SPACE(sizeof(in_pktinfo))];
    };
    std::vector<Control> control(kBatch);
    std::vector<mmsghdr> msgs(kBatch);
    std::vector<sockaddr_in> to(ports_.size());
    for (std::size_t p = 0; p < ports_.size(); ++p) {
      to[p].sin_family = AF_INET;
      to[p].sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      to[p].sin_port = htons(ports_[p]);
    }
    unsigned next = 0;
    double credit = 0;
    auto last = std::chrono::steady_clock::now();
    while (!stop_.load()) {
      const auto now = std::chrono::steady_clock::now();
      credit = std::min(4.0 * kBatch, credit + per_second * std::chrono::duration<double>(now - last).count());
      last = now;
      if (credit < kBatch) {
        std::this_thread::sleep_for(100us);
        continue;
      }
      credit -= kBatch;
      const unsigned first = next;
      for (std::size_t p = 0; p < ports_.size(); ++p) {
        next = first;
        for (unsigned i = 0; i < kBatch; ++i, ++next) {
          msgs[i] = {};
          msgs[i].msg_hdr.msg_iov = &iov;
          msgs[i].msg_hdr.msg_iovlen = 1;
          msgs[i].msg_hdr.msg_name = &to[p];
          msgs[i].msg_hdr.msg_namelen = sizeof to[p];
          msgs[i].msg_hdr.msg_control = control[i].bytes;
          msgs[i].msg_hdr.msg_controllen = sizeof control[i].bytes;
          cmsghdr* c = CMSG_FIRSTHDR(&msgs[i].msg_hdr);
          c->cmsg_level = IPPROTO_IP;
          c->cmsg_type = IP_PKTINFO;
          c->cmsg_len = CMSG_LEN(sizeof(in_pktinfo));
          in_pktinfo info{};
          info.ipi_spec_dst.s_addr = htonl((127u << 24) | (2u << 16) | (next % sources_));
          std::memcpy(CMSG_DATA(c), &info, sizeof info);
        }
        const int n = ::sendmmsg(fd, msgs.data(), kBatch, 0);
        if (n > 0) sent_ += static_cast<std::uint64_t>(n);
      }
    }
    ::close(fd);
  }

  std::vector<unsigned short> ports_;
  std::string payload_;
  unsigned sources_;
  std::atomic<bool> stop_{false};
  std::atomic<std::uint64_t> sent_{0};
  std::thread thread_;
};

// A socket read as plainly as can be (recvmmsg, nothing parsed, the endpoint's receive buffer),
// noting the messages of 127.0.0.1 and of 127.0.0.3 as the endpoint's receive hook does.
class PlainReader {
 public:
  PlainReader() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    int bytes = UdpServer::Options{}.receive_buffer_bytes;
    if (::setsockopt(fd_, SOL_SOCKET, SO_RCVBUFFORCE, &bytes, sizeof bytes) != 0)
      ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&sin), sizeof sin);
    socklen_t len = sizeof sin;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sin), &len);
    port_ = ntohs(sin.sin_port);
    thread_ = std::thread([this] { run(); });
  }
  ~PlainReader() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  unsigned short port() const { return port_; }
  Handed handed;

 private:
  void run() {
    ::pthread_setname_np(::pthread_self(), "plain-recv");
    testsupport::read_udp_plainly(fd_, 2048, 50, stop_, [this](const sockaddr_in& from, std::string_view text) {
      // The flood's come from neither of the two.
      if (from.sin_addr.s_addr != htonl(0x7f000001) && from.sin_addr.s_addr != htonl(0x7f000003)) return;
      types::GlobalUdpEvent e;
      const auto at = text.rfind(":\"") + 2;  // the message's text, as the endpoint reads it
      e.evt_data = std::string(text.substr(at, text.rfind('"') - at));
      char address[INET_ADDRSTRLEN] = {};
      ::inet_ntop(AF_INET, &from.sin_addr, address, sizeof address);
      e.source_addr = address;
      handed.note(e);
    });
  }
  int fd_ = -1;
  unsigned short port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// The slack is for the scheduler alone: of two threads reading at the same pace one may be held off
// the CPU a little longer than the other, while the flood fills its buffer (at 200,000 a second,
// 16 MiB of buffer holds about 90 ms of it).
constexpr std::size_t kPeerSlack = 5, kQuietSlack = 1;

// Whatever a stranger sends, the peer's datagrams and a quiet sender's message are lost no more than
// a plain reader of the same flood loses them in the same run. Each row floods the endpoint, wired
// with the session's filters, and a plain reader alike: datagrams tiny, cheap or costly to parse
// (one Ethernet payload, or shapes near the value bound), a crowd's message-sized datagrams (pairing
// requests, which must be parsed: as cheap as the quiet sender's at rates one reader parses on a busy
// machine, costlier ones at any), from one address or 4,096 forged ones, at two rates, while the peer
// sends a datagram every millisecond and a quiet stranger a pairing request every 10 ms. An endpoint
// that walked every waiting sender on each arrival, or charged each a kilobyte, lost most of both
// under tiny datagrams from forged addresses (read every one: no filters); one that parsed
// strangers' datagrams on its receive thread lost the peer's under costly ones; one that read the
// strangers' in the order they came lost half the quiet sender's under the requests of four
// displays' values on a busy machine.
TEST(UdpFlood, UnderEveryFloodThePeerAndAQuietSenderLoseNoMoreThanAPlainReader) {
  const auto envelope = [](const std::string& data) { return R"({"evt_type":"RemoteDesk","evt_data":)" + data + "}"; };
  const auto sized = [](std::string head, std::string tail, std::size_t size) {
    return head + std::string(size - head.size() - tail.size(), 'a') + tail;
  };
  std::string objects = R"({"evt_type":"RemoteDesk","evt_data":[{})";
  while (objects.size() + 3 + 2 <= 1472) objects += ",{}";
  objects += "]}";
  std::string chain;
  for (int i = 1; i < 120; ++i) chain += R"({"":)";
  chain += "{}" + std::string(119, '}');
  std::string chains = "[" + chain;
  for (int c = 1; c < 34; ++c) chains += "," + chain;
  chains += "]";
  const std::string pair_head = R"({"evt_type":"RemoteDesk","evt_data":{"evt_type":"RequestPair","evt_data":")";
  // Pairing requests whose data is empty objects: filling one Ethernet payload, as many as a
  // stranger's datagram may hold, and as many as a light one holds (read before heavy ones).
  std::string costly_request = R"({"evt_type":"RemoteDesk","evt_data":{"evt_type":"RequestPair","evt_data":[{})";
  while (costly_request.size() + 3 + 3 <= 1472) costly_request += ",{}";
  costly_request += "]}}";
  const std::string heaviest_request =
      endpoints_test::message_of_empty_objects("RequestPair", service::remote_desk::stranger_datagram_value_bound());
  // As many values as a pairing request of a computer of four displays.
  const std::string four_displays = endpoints_test::message_of_empty_objects("RequestPair", 64);
  struct Row {
    const char* name;
    std::string payload;
    unsigned sources;
    double per_second;
    bool session_filters = true;
  };
  const std::vector<Row> rows = {
      {"tiny, forged", "x", 4096, 200000},
      {"tiny, forged, every datagram read", "x", 4096, 200000, false},
      {"cheap payload, forged", sized(R"({"evt_type":"RemoteDesk","evt_data":")", "\"}", 1472), 4096, 60000},
      {"costly payload, one source", objects, 1, 60000},
      {"costly payload, forged", objects, 4096, 60000},
      {"costly payload, forged, slower", objects, 4096, 25000},
      {"value bound, one source", costly_datagram(), 1, 5000},
      {"nested chains, forged", envelope(chains), 4096, 3000},
      {"crowd of 300-byte messages, forged", sized(R"({"evt_type":"RemoteDesk","evt_data":")", "\"}", 300), 4096,
       60000},
      {"crowd of 300-byte requests, forged", sized(pair_head, "\"}}", 300), 4096, 60000},
      {"crowd of 1,472-byte requests, forged", sized(pair_head, "\"}}", 1472), 4096, 60000},
      {"costly requests, forged", costly_request, 4096, 60000},
      // More than one reader parses on a busy machine, each costlier than the quiet sender's.
      {"requests of four displays' values, forged", four_displays, 4096, 60000},
      {"heaviest admitted requests, forged", heaviest_request, 4096, 60000},
      {"heaviest admitted requests, one source", heaviest_request, 1, 60000},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    endpoints_test::temp_data_dir();
    auto server = std::make_unique<UdpServer>("127.0.0.1:0", lib::Runtime::global().executor(), UdpServer::Options{});
    auto handed = std::make_shared<Handed>();
    server->set_receive_hook([handed](types::GlobalUdpEvent& e) {
      if (e.source_addr != "127.0.0.1" && e.source_addr != "127.0.0.3") return;  // the flood's
      types::GlobalUdpEvent noted;  // a quiet sender's request noted by its text
      noted.source_addr = e.source_addr;
      noted.evt_data = e.evt_data.is_object() && e.evt_data.contains("evt_data") && e.source_addr == "127.0.0.3"
                           ? e.evt_data["evt_data"]
                           : e.evt_data;
      handed->note(noted);
    });
    server->set_peer_source([] { return std::string("127.0.0.1"); });
    if (row.session_filters) {
      server->set_stranger_filter(service::remote_desk::stranger_may_act);
      server->set_stranger_text_filter(service::remote_desk::admit_stranger_text);
    }
    ASSERT_TRUE(server->run().ok());
    PlainReader plain;
    const std::vector<unsigned short> ports = {server->local_endpoint()->port(), plain.port()};
    constexpr int kPeerSends = 500;
    std::vector<std::string> expected_peer, expected_quiet;
    {
      ForgedFlood flood(ports, row.per_second, row.payload, row.sources);
      ASSERT_TRUE(endpoints_test::eventually([&] { return flood.sent() >= row.per_second; }));  // half a second
      RawUdp peer("127.0.0.1"), quiet("127.0.0.3");
      const auto first = std::chrono::steady_clock::now();
      for (int i = 0; i < kPeerSends; ++i) {
        std::this_thread::sleep_until(first + i * 1ms);  // the peer's own pace
        expected_peer.push_back("peer " + std::to_string(i));
        for (const auto port : ports) ASSERT_TRUE(peer.send_to(port, message(expected_peer.back())));
        if (i % 10 == 0) {
          expected_quiet.push_back("quiet " + std::to_string(i / 10) + std::string(200, '.'));
          for (const auto port : ports) ASSERT_TRUE(quiet.send_to(port, pair_head + expected_quiet.back() + "\"}}"));
        }
      }
    }
    const auto arrived = [&](Handed& h) {
      std::lock_guard lk(h.m);
      return !h.peer.empty() && h.peer.back() == expected_peer.back() && !h.quiet.empty() &&
             h.quiet.back() == expected_quiet.back();
    };
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (!(arrived(*handed) && arrived(plain.handed)) && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(10ms);
    const std::size_t endpoint_peer = handed->count(handed->peer), endpoint_quiet = handed->count(handed->quiet);
    const std::size_t plain_peer = plain.handed.count(plain.handed.peer);
    const std::size_t plain_quiet = plain.handed.count(plain.handed.quiet);
    std::cout << row.name << ": the peer's " << kPeerSends << ": endpoint " << endpoint_peer << ", plain reader "
              << plain_peer << "; the quiet sender's " << expected_quiet.size() << ": endpoint " << endpoint_quiet
              << ", plain reader " << plain_quiet << "; dropped unread " << server->strangers_dropped()
              << "; the kernel dropped " << kernel_drops(ports[0]) << " and " << kernel_drops(ports[1]) << "\n";
    EXPECT_GE(endpoint_peer + kPeerSlack, plain_peer);
    EXPECT_GE(endpoint_quiet + kQuietSlack, plain_quiet);
    std::lock_guard lk(handed->m);
    EXPECT_TRUE(in_order_missing_at_most(handed->peer, expected_peer, kPeerSends - endpoint_peer));
    EXPECT_TRUE(in_order_missing_at_most(handed->quiet, expected_quiet, expected_quiet.size() - endpoint_quiet));
    server->stop();
  }
}

// An endpoint whose receive thread a test holds while datagrams queue up (ReceiveHold: a "hold"
// datagram of 127.0.0.1, the peer until the hold is released, offered to the inline reader), whose
// session peer the test names, and which notes the first word of each message it hands on;
// `on_handed` then runs on the thread that read it, the state locked.
class HeldEndpoint {
 public:
  struct State : endpoints_test::ReceiveHold {
    std::string peer;
    unsigned short port = 0;
    std::vector<std::string> handed;
  };
  HeldEndpoint(const std::string& peer, std::function<void(State&)> on_handed)
      : server_((endpoints_test::temp_data_dir(),
                 std::make_unique<UdpServer>("127.0.0.1:0", lib::Runtime::global().executor(), UdpServer::Options{}))) {
    st_->peer = peer;
    server_->set_inline_reader([st = st_](std::string_view datagram, const std::string&, std::uint64_t) {
      std::unique_lock lk(st->m);
      return st->hold_here(lk, datagram);
    });
    server_->set_peer_source([st = st_] {
      std::lock_guard lk(st->m);
      return st->released ? st->peer : std::string("127.0.0.1");
    });
    server_->set_receive_hook([st = st_, on_handed](types::GlobalUdpEvent& e) {
      std::lock_guard lk(st->m);
      const auto& text = e.evt_data.get_ref<const std::string&>();
      st->handed.push_back(text.substr(0, text.find(' ')));
      on_handed(*st);
    });
  }
  bool start() {
    if (!server_->run().ok()) return false;
    std::lock_guard lk(st_->m);
    st_->port = server_->local_endpoint()->port();
    return true;
  }
  unsigned short port() const { return server_->local_endpoint()->port(); }
  lib::BroadcastReceiver<types::SharedUdpEvent> subscribe_peer() const { return server_->subscribe_peer(); }
  // Holds the receive thread on a datagram from `holder` while `send` sends, so that what it sends
  // is drained together, then lets it go on.
  bool hold_while(const RawUdp& holder, const std::function<bool()>& send) {
    if (!st_->hold(holder, port())) return false;
    const bool sent = send();
    st_->release();
    return sent;
  }
  // The words of the first `count` messages handed on (fewer when they did not come within 30 s).
  std::vector<std::string> handed(std::size_t count) {
    endpoints_test::eventually([&] {
      std::lock_guard lk(st_->m);
      return st_->handed.size() >= count;
    });
    std::lock_guard lk(st_->m);
    return st_->handed;
  }

 private:
  std::unique_ptr<UdpServer> server_;
  std::shared_ptr<State> st_ = std::make_shared<State>();
};

// A sender whose datagrams wait among the strangers' when it becomes the session's peer has those
// read before anything it sends later, so its order holds: the first of three makes it the peer and
// sends a fourth.
TEST(UdpFlood, ASenderThatBecomesThePeerHasWhatWaitsReadBeforeWhatItSendsNext) {
  auto sender = std::make_shared<RawUdp>("127.0.0.1");
  HeldEndpoint endpoint("", [sender](HeldEndpoint::State& st) {
    if (st.handed.back() != "1") return;
    st.peer = "127.0.0.1";
    sender->send_to(st.port, message("4"));
  });
  auto peer_rx = endpoint.subscribe_peer();
  ASSERT_TRUE(endpoint.start());
  ASSERT_TRUE(endpoint.hold_while(*sender, [&] {
    for (int n = 1; n <= 3; ++n)
      if (!sender->send_to(endpoint.port(), message(std::to_string(n) + std::string(1000, ' ')))) return false;
    return true;
  }));
  EXPECT_EQ(endpoint.handed(4), (std::vector<std::string>{"1", "2", "3", "4"}));
  // What waited is the peer's once it is read, as what it sends later: on the peer's channel.
  for (const char* expected : {"2", "3", "4"}) {
    auto r = peer_rx.recv_for(std::chrono::seconds(30));
    ASSERT_TRUE(r.has_value() && *r.value) << expected;
    const auto& text = (*r.value)->evt_data.get_ref<const std::string&>();
    EXPECT_EQ(text.substr(0, text.find(' ')), expected);
  }
}

// The peer's datagram is read while a stranger's is being read: reading a stranger's never holds the
// receive thread. The receive hook holds the reading of a stranger's datagram until the peer's
// sent meanwhile has been handed on (or 30 s passed).
TEST(UdpFlood, ThePeersDatagramIsReadWhileAStrangersIsBeingRead) {
  endpoints_test::temp_data_dir();
  auto server = std::make_unique<UdpServer>("127.0.0.1:0", lib::Runtime::global().executor(), UdpServer::Options{});
  struct Seen {
    std::mutex m;
    std::condition_variable cv;
    bool in_stranger = false, peer_handed = false;
  };
  auto seen = std::make_shared<Seen>();
  server->set_receive_hook([seen](types::GlobalUdpEvent& e) {
    std::unique_lock lk(seen->m);
    if (e.source_addr == "127.0.0.1") {
      seen->peer_handed = true;
    } else {
      seen->in_stranger = true;
    }
    seen->cv.notify_all();
    if (e.source_addr != "127.0.0.1") seen->cv.wait_for(lk, 30s, [&] { return seen->peer_handed; });
  });
  server->set_peer_source([] { return std::string("127.0.0.1"); });
  ASSERT_TRUE(server->run().ok());
  RawUdp peer("127.0.0.1"), stranger("127.0.0.2");
  ASSERT_TRUE(stranger.send_to(server->local_endpoint()->port(), message("stranger")));
  {
    std::unique_lock lk(seen->m);
    ASSERT_TRUE(seen->cv.wait_for(lk, 30s, [&] { return seen->in_stranger; }));
  }
  const auto sent_at = std::chrono::steady_clock::now();
  ASSERT_TRUE(peer.send_to(server->local_endpoint()->port(), message("peer")));
  std::unique_lock lk(seen->m);
  seen->cv.wait_for(lk, 30s, [&] { return seen->peer_handed; });
  EXPECT_TRUE(seen->peer_handed);
  // Handed on before the stranger's reading let go of it (it waits up to 30 s for this).
  EXPECT_LT(std::chrono::steady_clock::now() - sent_at, 25s);
  lk.unlock();
  server->stop();
}

// A sender's address is handed on as its dotted text, whatever the number of digits of each part.
TEST(UdpFlood, TheSendersAddressIsHandedOnAsItsText) {
  endpoints_test::temp_data_dir();
  auto server = std::make_unique<UdpServer>("127.0.0.1:0", lib::Runtime::global().executor(), UdpServer::Options{});
  struct Seen {
    std::mutex m;
    std::vector<std::string> sources;
  };
  auto seen = std::make_shared<Seen>();
  server->set_receive_hook([seen](types::GlobalUdpEvent& e) {
    std::lock_guard lk(seen->m);
    seen->sources.push_back(e.source_addr);
  });
  server->set_peer_source([] { return std::string("127.0.0.1"); });
  ASSERT_TRUE(server->run().ok());
  const std::vector<std::string> addresses = {"127.100.10.9", "127.99.255.0", "127.0.0.1"};
  for (const auto& address : addresses) {
    RawUdp sender(address.c_str());
    ASSERT_TRUE(sender.send_to(server->local_endpoint()->port(), message(address)));
    EXPECT_TRUE(endpoints_test::eventually([&] {
      std::lock_guard lk(seen->m);
      return !seen->sources.empty() && seen->sources.back() == address;
    })) << address;
  }
  server->stop();
}

// A message of `tag` holding `values` values in all, blanks added before its end up to `bytes`
// bytes.
std::string tagged(const std::string& tag, int values, std::size_t bytes = 0) {
  std::string text = R"({"evt_type":"RemoteDesk","evt_data":[")" + tag + "\"";
  for (int i = 5; i < values; ++i) text += ",0";
  if (text.size() + 2 < bytes) text += std::string(bytes - text.size() - 2, ' ');
  return text + "]}";
}

// Strangers' datagrams drained together, cheap (ten values) and costly (ninety): the reader takes
// them in classes of cost that take turns, the cheaper first, and a sender's datagrams keep their
// order (a cheap one behind its sender's costly one waits behind it). Beyond what is kept the oldest
// of the class holding the most is dropped; one that waited while its sender became the peer is
// dropped too, while one taken in the round that made its sender the peer is still read.
TEST(UdpFlood, StrangersDatagramsAreReadByCostInTurnsAndEachSendersOrderHolds) {
  struct Send {
    const char* from;
    std::string tag;
    int values;
    std::size_t bytes = 0;
  };
  struct Case {
    const char* name;
    std::vector<Send> sends = {};
    std::vector<std::string> handed = {};  // "source tag", in order
    std::uint64_t dropped = 0;
    const char* becomes_peer_after = "";  // the peer changes to this sender's address once one is read
    service::tcp::StrangerReadOrder::Limits reading{};
  };
  std::vector<Case> cases = {
      {"costly ones from three, a cheap one behind them",
       {{"127.0.0.11", "h1", 90}, {"127.0.0.12", "h2", 90}, {"127.0.0.13", "h3", 90}, {"127.0.0.14", "l", 10}},
       {"127.0.0.14 l", "127.0.0.11 h1", "127.0.0.12 h2", "127.0.0.13 h3"}},
      {"a cheap one behind its sender's costly one",
       {{"127.0.0.11", "h1", 90},
        {"127.0.0.12", "h2", 90},
        {"127.0.0.13", "h3", 90},
        {"127.0.0.14", "l", 10},
        {"127.0.0.12", "l2", 10}},
       {"127.0.0.14 l", "127.0.0.11 h1", "127.0.0.12 h2", "127.0.0.13 h3", "127.0.0.12 l2"}},
      {"a cheap one behind two of its sender's costly ones, one of them read",
       {{"127.0.0.11", "h1", 90},
        {"127.0.0.12", "h", 90},
        {"127.0.0.11", "h2", 90},
        {"127.0.0.11", "h3", 90},
        {"127.0.0.11", "l", 10}},
       {"127.0.0.11 h1", "127.0.0.12 h", "127.0.0.11 h2", "127.0.0.11 h3", "127.0.0.11 l"}},
      {"two of one class, the costlier first",
       {{"127.0.0.11", "a", 60}, {"127.0.0.12", "b", 40}},
       {"127.0.0.11 a", "127.0.0.12 b"}},
      {"a costly one whose sender the round's cheap one made the peer",
       {{"127.0.0.11", "h", 90}, {"127.0.0.12", "l", 10}},
       {"127.0.0.12 l", "127.0.0.11 h"},
       0,
       "127.0.0.11"},
      // Rounds too small for the costly one: it still waits when the next round begins.
      {"a costly one that waited while its sender became the peer",
       {{"127.0.0.11", "h", 90}, {"127.0.0.12", "l", 10}},
       {"127.0.0.12 l"},
       1,
       "127.0.0.11",
       {.round_cost = 20}},
  };
  // Six of 300 bytes come in one round, two more than either bound keeps: the two oldest are
  // dropped, the rest read in order.
  for (const bool by_bytes : {false, true}) {
    Case more{by_bytes ? "more bytes than are kept" : "more datagrams than are kept"};
    for (int i = 0; i < 6; ++i) more.sends.push_back({nullptr, "h" + std::to_string(i), 90, 300});
    more.handed = {"127.0.1.3 h2", "127.0.1.4 h3", "127.0.1.5 h4", "127.0.1.6 h5"};
    more.dropped = 2;
    using service::tcp::StrangerReadOrder;
    if (by_bytes) {
      more.reading.bytes = 4 * (StrangerReadOrder::held(300, 9) + StrangerReadOrder::sender_held(9));
    } else {
      more.reading.datagrams = 4;
    }
    cases.push_back(more);
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    endpoints_test::temp_data_dir();
    UdpServer::Options opt;
    opt.strangers_idle_wait = std::chrono::hours(1);
    opt.stranger_reading = c.reading;
    auto server = std::make_unique<UdpServer>("127.0.0.1:0", lib::Runtime::global().executor(), opt);
    struct State {
      std::mutex m;
      std::string peer = "127.0.0.4";  // only the one that holds, until a case changes it
      std::vector<std::string> handed;
    };
    auto st = std::make_shared<State>();
    server->set_peer_source([st] {
      std::lock_guard lk(st->m);
      return st->peer;
    });
    auto hold = std::make_shared<endpoints_test::ReceiveHold>();
    server->set_inline_reader([hold](std::string_view datagram, const std::string&, std::uint64_t) {
      std::unique_lock lk(hold->m);
      return hold->hold_here(lk, datagram);
    });
    const std::string becomes_peer = c.becomes_peer_after;
    server->set_receive_hook([st, becomes_peer](types::GlobalUdpEvent& e) {
      if (!e.evt_data.is_array()) return;
      std::lock_guard lk(st->m);
      st->handed.push_back(e.source_addr + " " + e.evt_data[0].get<std::string>());
      if (!becomes_peer.empty()) st->peer = becomes_peer;
    });
    ASSERT_TRUE(server->run().ok());
    const auto port = server->local_endpoint()->port();
    RawUdp holder("127.0.0.4");
    std::vector<std::unique_ptr<RawUdp>> senders;
    ASSERT_TRUE(hold->hold(holder, port));  // what follows is drained together
    for (std::size_t i = 0; i < c.sends.size(); ++i) {
      const std::string from = c.sends[i].from ? c.sends[i].from : "127.0.1." + std::to_string(i + 1);
      senders.push_back(std::make_unique<RawUdp>(from.c_str()));
      ASSERT_TRUE(senders.back()->send_to(port, tagged(c.sends[i].tag, c.sends[i].values, c.sends[i].bytes)));
    }
    hold->release();
    EXPECT_TRUE(endpoints_test::eventually([&] {
      std::lock_guard lk(st->m);
      return st->handed.size() + server->strangers_dropped() >= c.sends.size();
    }));
    std::lock_guard lk(st->m);
    EXPECT_EQ(st->handed, c.handed);
    EXPECT_EQ(server->strangers_dropped(), c.dropped);
    server->stop();
  }
}

// Every sender but the peer is a stranger: a sender's datagrams beyond its share wait nowhere and are
// dropped unread, while another sender's still arrive.
TEST(UdpFlood, EveryStrangersDatagramsKeepToItsShare) {
  // Whether the other's datagram comes before the sender's or after them: the strangers' reader,
  // which looks again only after an hour unless woken, is woken by a drain that kept a datagram
  // whatever became of the drain's last one.
  for (const bool other_first : {false, true}) {
    SCOPED_TRACE(other_first ? "the other's first" : "the other's last");
    endpoints_test::temp_data_dir();
    const std::string large = message("f" + std::string(1000, ' '));
    UdpServer::Options opt;
    opt.stranger_bytes = StrangerQueues::source_cost(9) + 4 * StrangerQueues::cost(large.size());
    opt.strangers_idle_wait = std::chrono::hours(1);
    auto server = std::make_unique<UdpServer>("127.0.0.1:0", lib::Runtime::global().executor(), opt);
    server->set_peer_source([] { return std::string("127.0.0.4"); });  // only the one that holds
    auto hold = std::make_shared<endpoints_test::ReceiveHold>();
    server->set_inline_reader([hold](std::string_view datagram, const std::string&, std::uint64_t) {
      std::unique_lock lk(hold->m);
      return hold->hold_here(lk, datagram);
    });
    auto handed = std::make_shared<Handed>();
    server->set_receive_hook([handed](types::GlobalUdpEvent& e) { handed->note(e); });
    ASSERT_TRUE(server->run().ok());
    const auto port = server->local_endpoint()->port();
    RawUdp sender("127.0.0.2"), other("127.0.0.3"), holder("127.0.0.4");
    ASSERT_TRUE(hold->hold(holder, port));  // what follows is drained together
    if (other_first) ASSERT_TRUE(other.send_to(port, message("other")));
    for (int i = 0; i < 10; ++i) ASSERT_TRUE(sender.send_to(port, large));
    if (!other_first) ASSERT_TRUE(other.send_to(port, message("other")));
    hold->release();
    EXPECT_TRUE(endpoints_test::eventually([&] { return handed->count(handed->quiet) == 5; }));
    EXPECT_EQ(server->strangers_dropped(), 6u);
    std::lock_guard lk(handed->m);
    EXPECT_EQ(std::count(handed->quiet.begin(), handed->quiet.end(), "other"), 1);
    server->stop();
  }
}

}  // namespace
