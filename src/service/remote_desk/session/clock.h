#pragma once
// The monotonic clock of the cross-screen timing rules (pairing life, peer contact, give-back
// gate). The session (session.h) owns it; tests set a fake instant instead of sleeping.
#include <chrono>

namespace service::remote_desk {

using MonoClock = std::chrono::steady_clock;
using MonoInstant = MonoClock::time_point;

MonoInstant mono_now();

// The process session's clock. Test clock: once set, mono_now() answers the fake instant until
// use_real_clock() (or until a fresh session is installed).
void set_fake_clock(MonoInstant at);
void advance_fake_clock(std::chrono::nanoseconds by);
void use_real_clock();

}  // namespace service::remote_desk
