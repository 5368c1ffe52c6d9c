#pragma once
// Retransmission time-out of the file sender: a smoothed round-trip estimator (gains 1/8 and 1/4,
// four deviations) starting at 350 ms, kept between 120 ms and 3 s, doubled on each time-out up
// to 3 s. One instance per transfer; not shared.
#include <chrono>
#include <optional>

namespace service::remote_desk {

class AdaptiveRtt {
 public:
  using Duration = std::chrono::nanoseconds;

  AdaptiveRtt() = default;

  // Feeds one round-trip sample of a batch sent once and recomputes the time-out.
  void observe(Duration sample);
  // Lengthens the time-out after a time-out.
  void back_off();

  Duration rto() const { return rto_; }
  std::optional<double> srtt_ms() const { return srtt_; }
  double rttvar_ms() const { return rttvar_; }

 private:
  std::optional<double> srtt_;
  double rttvar_ = 0;
  Duration rto_ = std::chrono::milliseconds(350);
};

}  // namespace service::remote_desk
