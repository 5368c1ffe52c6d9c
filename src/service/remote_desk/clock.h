#pragma once
// The monotonic clock of the cross-screen timing rules (pairing life, peer contact, give-back
// gate). Tests replace it with a settable fake instead of sleeping.
#include <chrono>

namespace service::remote_desk {

using MonoClock = std::chrono::steady_clock;
using MonoInstant = MonoClock::time_point;

MonoInstant mono_now();

// Test clock: once set, mono_now() answers the fake instant until use_real_clock().
void set_fake_clock(MonoInstant at);
void advance_fake_clock(std::chrono::nanoseconds by);
void use_real_clock();

}  // namespace service::remote_desk
