#pragma once
// Two small time rules of the local endpoints, pure and driven by the caller's clock so tests
// give the time points: a log line that may be written at most once per interval (utils'
// LogThrottle, which the log's own throttled lines use too), and a token bucket that spaces out
// what one connection asks of us.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>
#include <utility>

#include "utils/log_throttle.h"

namespace service::tcp {

using SteadyTime = std::chrono::steady_clock::time_point;

using utils::LogThrottle;

// A token bucket: `rate` tokens a second, at most `burst` kept. A request costing more tokens
// than there are is let through after the delay returned, which the caller waits out before
// reading anything more from that peer (the peer's own sending then stalls, nobody else's).
class TokenBucket {
 public:
  TokenBucket(double rate, double burst) : rate_(rate), burst_(burst), tokens_(burst) {}

  // The time to wait before the request is served; zero when it may be served at once.
  std::chrono::steady_clock::duration take(SteadyTime now, double cost) {
    if (rate_ <= 0) return {};  // no limit
    if (started_) {
      const double elapsed = std::chrono::duration<double>(now - last_).count();
      if (elapsed > 0) tokens_ = std::min(burst_, tokens_ + elapsed * rate_);
    }
    started_ = true;
    last_ = now;
    tokens_ -= cost;
    if (tokens_ >= 0) return {};
    return std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(-tokens_ / rate_));
  }

 private:
  double rate_;
  double burst_;
  double tokens_;
  SteadyTime last_{};
  bool started_ = false;
};

}  // namespace service::tcp
