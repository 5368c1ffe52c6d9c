/*
 * Mutex-guarded, time-limited records of this process's own injected input: note() appends,
 * consume() removes one match, and both first drop expired entries.
 */
#include "service/remote_desk/input/self_injection.h"

namespace service::remote_desk {

// Pops only from the front: stamped at 0 ms, an entry survives at 1000 ms and goes at 1001 ms.
void SelfInjectionLedger::expire(MonoInstant now) {
  while (!entries_.empty() && now > entries_.front().at && now - entries_.front().at > kLife) entries_.pop_front();
}

void SelfInjectionLedger::note(int kind, std::int64_t a, std::int64_t b, MonoInstant at) {
  std::lock_guard lk(m_);
  expire(at);
  // At 256 entries the oldest is dropped to make room.
  if (entries_.size() >= kMaxEntries) entries_.pop_front();
  entries_.push_back({kind, a, b, at});
}

bool SelfInjectionLedger::consume(int kind, std::int64_t a, std::int64_t b, MonoInstant now) {
  std::lock_guard lk(m_);
  expire(now);
  // Only the oldest matching entry is used up.
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    if (it->kind == kind && it->a == a && it->b == b) {
      entries_.erase(it);
      return true;
    }
  }
  return false;
}

std::size_t SelfInjectionLedger::size() const {
  std::lock_guard lk(m_);
  return entries_.size();
}

SelfInjectionLedger& motion_ledger() {
  static SelfInjectionLedger* l = new SelfInjectionLedger();
  return *l;
}
SelfInjectionLedger& key_ledger() {
  static SelfInjectionLedger* l = new SelfInjectionLedger();
  return *l;
}

}  // namespace service::remote_desk
