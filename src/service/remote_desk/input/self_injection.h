#pragma once
// What this process injected, so that its own synthetic input can be told from another program's:
// the input-synthesis facility marks its events only as synthetic, not with their sender. The
// injection thread notes each posting; the capture side and the key hook each consume matching
// synthetic events from their own ledger. Entries not seen within a second are forgotten.
#include <chrono>
#include <cstdint>
#include <deque>
#include <mutex>

#include "service/remote_desk/session/clock.h"

namespace service::remote_desk {

class SelfInjectionLedger {
 public:
  static constexpr std::chrono::milliseconds kLife{1000};
  static constexpr std::size_t kMaxEntries = 256;

  // kind: what was posted (motion, key...); a and b: its values as the capture side will see them.
  void note(int kind, std::int64_t a, std::int64_t b, MonoInstant at);
  // True (and the entry is used up) when a live entry with these values exists.
  bool consume(int kind, std::int64_t a, std::int64_t b, MonoInstant now);
  std::size_t size() const;

 private:
  void expire(MonoInstant now);
  struct Entry {
    int kind;
    std::int64_t a, b;
    MonoInstant at;
  };
  mutable std::mutex m_;
  std::deque<Entry> entries_;
};

inline constexpr int kLedgerRelativeMotion = 1;
inline constexpr int kLedgerAbsoluteMotion = 2;
inline constexpr int kLedgerKey = 3;  // a: system key code, b: 1 down / 0 up

// Motions, read by the capture side; keys, read by the key hook.
SelfInjectionLedger& motion_ledger();
SelfInjectionLedger& key_ledger();

}  // namespace service::remote_desk
