#pragma once
// Two small time rules of the local endpoints, pure and driven by the caller's clock so tests
// give the time points: a log line that may be written at most once per interval, and a token
// bucket that spaces out what one connection asks of us.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>
#include <utility>

namespace service::tcp {

using SteadyTime = std::chrono::steady_clock::time_point;

// At most one line per `interval`. Not thread-safe: guard it with the caller's lock.
class LogThrottle {
 public:
  explicit LogThrottle(std::chrono::steady_clock::duration interval) : interval_(interval) {}

  // nullopt: stay silent (the event is counted). Otherwise the line may be written; the value is
  // the number of events kept silent since the last line.
  std::optional<std::uint64_t> admit(SteadyTime now) {
    if (logged_once_ && now - last_ < interval_) {
      ++silent_;
      return std::nullopt;
    }
    logged_once_ = true;
    last_ = now;
    return std::exchange(silent_, 0);
  }

 private:
  std::chrono::steady_clock::duration interval_;
  SteadyTime last_{};
  bool logged_once_ = false;
  std::uint64_t silent_ = 0;
};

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
