/*
 * Locks this computer's screen through the platform locker, when one is installed.
 */
#include "service/remote_desk/session/lock_screen.h"

#include "platform/screen_locker.h"

namespace service::remote_desk {

void lock_system_screen() {
  if (auto locker = platform::screen_locker()) locker->lock();
}

}  // namespace service::remote_desk
