// The bounded hand-over from a producer thread to one consumer: nothing handed over is lost, room is
// counted in values and in weight (one value fits whatever it weighs), closing ends it.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <vector>

#include "lib/handoff.h"

namespace {

using namespace std::chrono_literals;

std::vector<int> take_all(lib::Handoff<int>& h) {
  std::vector<int> out;
  while (auto v = h.try_take()) out.push_back(*v);
  return out;
}

// Each row fills a hand-over of `capacity` values and `max_weight` with values of `weight` until a
// push finds no room at once: how many went in; then one taken makes room for one more.
TEST(Handoff, HoldsAtMostItsCountAndWeightAndOneValueWhateverItWeighs) {
  struct Row {
    std::size_t capacity, max_weight, weight, fits;
  };
  for (const Row& r :
       {Row{3, 100, 1, 3}, Row{10, 100, 30, 3}, Row{10, 90, 30, 3}, Row{10, 100, 500, 1}, Row{1, 100, 0, 1}}) {
    SCOPED_TRACE(::testing::Message() << r.capacity << " values, " << r.max_weight << " weight, each " << r.weight);
    lib::Handoff<int> h(r.capacity, r.max_weight);
    std::size_t in = 0;
    for (int v = 0; v < 20; ++v) {
      int value = v;
      if (!h.push_within(value, r.weight, 0ms)) {
        EXPECT_EQ(value, v);  // left with the caller
        break;
      }
      ++in;
    }
    EXPECT_EQ(in, r.fits);
    EXPECT_EQ(h.size(), r.fits);
    ASSERT_TRUE(h.try_take());
    int again = 99;
    EXPECT_TRUE(h.push_within(again, r.weight, 0ms));
    // The weight taken out is given back: emptied, it holds as much again.
    (void)take_all(h);
    std::size_t refilled = 0;
    for (int v = 0; v < 20; ++v) {
      int value = v;
      if (!h.push_within(value, r.weight, 0ms)) break;
      ++refilled;
    }
    EXPECT_EQ(refilled, r.fits);
  }
}

// A producer waiting for room goes on as soon as the consumer takes a value, in the order handed.
TEST(Handoff, AWaitingProducerGoesOnOnceAValueIsTaken) {
  lib::Handoff<int> h(1, 100);
  int first = 1;
  ASSERT_TRUE(h.push_within(first, 1, 0ms));
  auto second = std::async(std::launch::async, [&] {
    int v = 2;
    return h.push_within(v, 1, 30s);
  });
  EXPECT_EQ(second.wait_for(50ms), std::future_status::timeout);
  EXPECT_EQ(h.try_take(), 1);
  EXPECT_EQ(second.wait_for(20s), std::future_status::ready);  // woken, not timed out
  EXPECT_TRUE(second.get());
  EXPECT_EQ(take_all(h), std::vector<int>{2});
}

// Closed: pushes fail, a waiting producer is let go, the consumer takes what is left, then it is
// finished; the doorbell rang for every hand-over and for the close.
TEST(Handoff, ClosingFailsPushesAndLeavesWhatWasHandedToTake) {
  lib::Handoff<int> h(1, 100);
  auto bell = h.doorbell();
  int one = 1;
  ASSERT_TRUE(h.push_within(one, 1, 0ms));
  EXPECT_TRUE(bell.try_recv().has_value());
  auto waiting = std::async(std::launch::async, [&] {
    int v = 2;
    return h.push_within(v, 1, 30s);
  });
  EXPECT_EQ(waiting.wait_for(50ms), std::future_status::timeout);
  h.close();
  EXPECT_FALSE(waiting.get());
  EXPECT_TRUE(h.closed());
  EXPECT_FALSE(h.finished());
  EXPECT_TRUE(bell.try_recv().has_value());
  int late = 3;
  EXPECT_FALSE(h.push_within(late, 0, 0ms));
  EXPECT_EQ(take_all(h), std::vector<int>{1});
  EXPECT_TRUE(h.finished());
}

}  // namespace
