/*
 * Answers mono_now() from the steady clock, or from a shared nanosecond count once set_fake_clock
 * has stored one; advance_fake_clock moves that count until use_real_clock switches back.
 */
#include "service/remote_desk/clock.h"

#include <atomic>
#include <cstdint>

namespace service::remote_desk {

namespace {
std::atomic<bool> g_fake{false};
std::atomic<std::int64_t> g_fake_ns{0};
}  // namespace

MonoInstant mono_now() {
  if (g_fake.load(std::memory_order_acquire))
    return MonoInstant(std::chrono::nanoseconds(g_fake_ns.load(std::memory_order_acquire)));
  return MonoClock::now();
}

void set_fake_clock(MonoInstant at) {
  // The count is stored before the flag is released, so a reader whose acquire load sees the flag
  // also sees this instant.
  g_fake_ns.store(std::chrono::duration_cast<std::chrono::nanoseconds>(at.time_since_epoch()).count());
  g_fake.store(true, std::memory_order_release);
}

void advance_fake_clock(std::chrono::nanoseconds by) { g_fake_ns.fetch_add(by.count()); }

void use_real_clock() { g_fake.store(false, std::memory_order_release); }

}  // namespace service::remote_desk
