#pragma once
// The rule of a throttled log line, pure and driven by the caller's clock so tests give the time
// points: at most one line per interval, the next one counting the events kept silent meanwhile.
#include <chrono>
#include <cstdint>
#include <optional>
#include <utility>

namespace utils {

// At most one line per `interval`. Not thread-safe: guard it with the caller's lock.
class LogThrottle {
 public:
  explicit LogThrottle(std::chrono::steady_clock::duration interval) : interval_(interval) {}

  // nullopt: stay silent (the event is counted). Otherwise the line may be written; the value is
  // the number of events kept silent since the last line.
  std::optional<std::uint64_t> admit(std::chrono::steady_clock::time_point now) {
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
  std::chrono::steady_clock::time_point last_{};
  bool logged_once_ = false;
  std::uint64_t silent_ = 0;
};

}  // namespace utils
