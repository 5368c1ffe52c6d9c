#pragma once
// The input path's stage trace, for the latency benchmark: the monotonic time at which one
// forwarded input event passes each stage, from the capture read on the controlling computer to
// the injection on the controlled one. Off unless something turns it on (the test agent does, on
// the benchmark's request); while off a stage costs one relaxed atomic load.
//
// Records go into a fixed ring of the most recent kRingSize stamps; take() copies them out in
// order. Only the stages are kept, no event identity: the benchmark posts one event at a time and
// matches the stamps by time.
#include <time.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <utility>
#include <vector>

namespace lib::trace {

enum class Stage : std::uint8_t {
  CaptureRead = 1,  // the capture thread has the event from the input system
  Queued,           // the decision is made: the message is handed to the sender (queue or direct)
  Sent,             // sendto is called (on a veth pair the peer may be woken before it returns)
  Received,         // the receiving endpoint's recvmmsg returned the datagram
  Read,             // the datagram is read as an envelope (the receive hook runs)
  ToLoop,           // the session loop begins handling it
  ToInjection,      // the command is handed to the injection queue
  Injected,         // the injection thread posted it and flushes its connection
};

inline constexpr std::size_t kRingSize = 1 << 16;

inline std::int64_t now_ns() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

namespace detail {
struct Ring {
  std::atomic<bool> on{false};
  std::atomic<std::uint64_t> next{0};
  std::array<std::atomic<std::uint64_t>, kRingSize> slots{};  // stage << 56 | time in ns
};
inline Ring& ring() {
  static Ring r;
  return r;
}
}  // namespace detail

inline bool enabled() { return detail::ring().on.load(std::memory_order_relaxed); }

// Turning it on forgets what was recorded before.
inline void enable(bool on) {
  auto& r = detail::ring();
  if (on) r.next.store(0);
  r.on.store(on);
}

inline void stamp_at(Stage s, std::int64_t ns) {
  auto& r = detail::ring();
  if (!r.on.load(std::memory_order_relaxed)) return;
  const std::uint64_t i = r.next.fetch_add(1, std::memory_order_relaxed);
  const std::uint64_t v = (static_cast<std::uint64_t>(s) << 56) | (static_cast<std::uint64_t>(ns) & ((1ULL << 56) - 1));
  r.slots[i & (kRingSize - 1)].store(v, std::memory_order_relaxed);
}

inline void stamp(Stage s) {
  if (!enabled()) return;
  stamp_at(s, now_ns());
}

// The receive time of the datagram being read on this thread (the endpoint notes it after each
// recvmmsg; the receive hook stamps it once it knows the datagram is input).
inline std::int64_t& last_receive_ns() {
  thread_local std::int64_t t = 0;
  return t;
}

// The recorded stamps, oldest first: (stage, ns).
inline std::vector<std::pair<Stage, std::int64_t>> take() {
  auto& r = detail::ring();
  const std::uint64_t n = r.next.load();
  const std::uint64_t first = n > kRingSize ? n - kRingSize : 0;
  std::vector<std::pair<Stage, std::int64_t>> out;
  out.reserve(static_cast<std::size_t>(n - first));
  for (std::uint64_t i = first; i < n; ++i) {
    const std::uint64_t v = r.slots[i & (kRingSize - 1)].load(std::memory_order_relaxed);
    out.emplace_back(static_cast<Stage>(v >> 56), static_cast<std::int64_t>(v & ((1ULL << 56) - 1)));
  }
  return out;
}

}  // namespace lib::trace
