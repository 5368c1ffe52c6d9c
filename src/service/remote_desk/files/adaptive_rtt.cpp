/*
 * Turns each round-trip sample into milliseconds, updates the smoothed estimate and its deviation,
 * and sets the time-out to the estimate plus four deviations, clamped to 120 ms through 3 s;
 * back_off doubles the time-out up to 3 s.
 */
#include "service/remote_desk/files/adaptive_rtt.h"

#include <cmath>
#include <limits>

namespace service::remote_desk {

namespace {
constexpr double kMinMs = 120.0;
constexpr double kMaxMs = 3000.0;
}  // namespace

void AdaptiveRtt::observe(Duration sample) {
  const auto ns = sample.count() < 0 ? 0 : sample.count();
  const double secs = static_cast<double>(ns / 1000000000);
  const double sub = static_cast<double>(ns % 1000000000);
  const double r = (sub / 1e9 + secs) * 1000.0;
  if (srtt_) {
    rttvar_ = 0.75 * rttvar_ + 0.25 * std::fabs(*srtt_ - r);
    srtt_ = 0.875 * *srtt_ + 0.125 * r;
  } else {
    srtt_ = r;
    // A first sample of 200 ms gives an estimate of 200, a deviation of 100 and a time-out of 200
    // + 4 × 100 = 600 ms.
    rttvar_ = r / 2.0;
  }
  double ms = *srtt_ + 4.0 * rttvar_;
  if (std::isnan(ms) || ms > kMaxMs) ms = kMaxMs;
  if (ms < kMinMs) ms = kMinMs;
  rto_ = Duration(static_cast<Duration::rep>(std::llround(ms * 1e6)));
}

void AdaptiveRtt::back_off() {
  constexpr auto kMax = std::numeric_limits<Duration::rep>::max();
  const auto cur = rto_.count();
  // Saturates at the largest count instead of overflowing when doubling.
  const Duration doubled = cur > kMax / 2 ? Duration(kMax) : Duration(cur * 2);
  const Duration cap = std::chrono::seconds(3);
  rto_ = doubled < cap ? doubled : cap;
}

}  // namespace service::remote_desk
