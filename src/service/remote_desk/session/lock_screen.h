#pragma once
// Locking this computer's screen: the peer's LockScreen message and the lock chord end here.
namespace service::remote_desk {

// Asks the installed screen locker (platform/screen_locker.h) to lock, without waiting for it.
// Never throws; nothing happens when no locker is installed.
void lock_system_screen();

}  // namespace service::remote_desk
