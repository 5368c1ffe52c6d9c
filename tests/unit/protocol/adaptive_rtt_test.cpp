/*
 * Tests the retransmission timeout estimator. rto starts at 350 ms and each back_off doubles it up
 * to a 3 s ceiling. Each observed sample updates the smoothed RTT and variance and replaces any
 * back-off, with rto = srtt + 4 × rttvar held between 120 ms and 3 s.
 */
#include <gtest/gtest.h>

#include <chrono>

#include "service/remote_desk/files/adaptive_rtt.h"

namespace rd = service::remote_desk;
using namespace std::chrono_literals;
using std::chrono::nanoseconds;

namespace {

TEST(AdaptiveRtt, BackOffDoublesUpToThreeSeconds) {
  rd::AdaptiveRtt rtt;
  EXPECT_EQ(rtt.rto(), 350ms);
  const nanoseconds expected[] = {700ms, 1400ms, 2800ms, 3000ms, 3000ms};
  for (auto e : expected) {
    rtt.back_off();
    EXPECT_EQ(rtt.rto(), e);
  }
}

TEST(AdaptiveRtt, SampleSequences) {
  struct Case {
    std::vector<nanoseconds> samples;
    nanoseconds rto;
    double srtt;
    double rttvar;
  };
  // A first sample sets srtt to itself and rttvar to half of it. The second row then gives rttvar
  // = 0.75 × 50 + 0.25 × |100 − 200| = 62.5 and srtt = 0.875 × 100 + 0.125 × 200 = 112.5, so rto =
  // 112.5 + 250 = 362.5 ms.
  const Case cases[] = {
      {{100ms}, 300ms, 100, 50},    {{100ms, 200ms}, 362500us, 112.5, 62.5},
      {{10ms}, 120ms, 10, 5},      // raised to the floor
      {{2s}, 3000ms, 2000, 1000},  // lowered to the ceiling
      {{1500us}, 120ms, 1.5, 0.75}, {{0ns}, 120ms, 0, 0},
  };
  for (const auto& c : cases) {
    rd::AdaptiveRtt rtt;
    for (auto s : c.samples) rtt.observe(s);
    EXPECT_EQ(rtt.rto(), c.rto);
    EXPECT_DOUBLE_EQ(*rtt.srtt_ms(), c.srtt);
    EXPECT_DOUBLE_EQ(rtt.rttvar_ms(), c.rttvar);
  }
}

TEST(AdaptiveRtt, SampleReplacesBackOffAndCapApplies) {
  rd::AdaptiveRtt rtt;
  rtt.observe(100ms);
  // Three doublings of the 300 ms that the sample gave reach 2400 ms. back_off doubles the current
  // rto, not the initial 350 ms.
  rtt.back_off();
  rtt.back_off();
  rtt.back_off();
  EXPECT_EQ(rtt.rto(), 2400ms);
  rtt.observe(100ms);  // srtt 100, rttvar 37.5
  EXPECT_EQ(rtt.rto(), 250ms);

  rd::AdaptiveRtt at;
  at.observe(400ms);  // 400 + 4 x 200 = 1200 ms
  at.back_off();
  EXPECT_EQ(at.rto(), 2400ms);
  at.observe(800ms);  // rttvar 250, srtt 450: 1450 ms
  EXPECT_EQ(at.rto(), 1450ms);
  rd::AdaptiveRtt cap;
  cap.observe(400ms);
  cap.observe(400ms);
  cap.observe(400ms);
  cap.observe(std::chrono::hours(24 * 365 * 100));  // huge sample: ceiling, no overflow
  EXPECT_EQ(cap.rto(), 3000ms);
  cap.back_off();
  EXPECT_EQ(cap.rto(), 3s);
}

TEST(AdaptiveRtt, BackOffNearTheCapIsCapped) {
  rd::AdaptiveRtt rtt;
  rtt.observe(400ms);   // 1200 ms
  rtt.observe(400ms);   // rttvar 150, srtt 400: 1000 ms
  rtt.observe(1000ms);  // rttvar 262.5, srtt 475: 1525 ms
  EXPECT_EQ(rtt.rto(), 1525ms);
  // Doubling 1525 ms gives 3050 ms, which the ceiling cuts to 3 s.
  rtt.back_off();
  EXPECT_EQ(rtt.rto(), 3s);
}

}  // namespace
