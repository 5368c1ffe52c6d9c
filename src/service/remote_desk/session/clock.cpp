/*
 * Forwards each clock call to the process session, so real or fake time comes from whichever
 * session is installed at the call.
 */
#include "service/remote_desk/session/clock.h"

#include "service/remote_desk/session/session.h"

namespace service::remote_desk {

MonoInstant mono_now() { return session().now(); }

void set_fake_clock(MonoInstant at) { session().set_fake_clock(at); }

void advance_fake_clock(std::chrono::nanoseconds by) { session().advance_fake_clock(by); }

void use_real_clock() { session().use_real_clock(); }

}  // namespace service::remote_desk
