#pragma once
// Locking this computer's screen: the peer's LockScreen message and the lock chord end here. The
// entry point installs the command locker at start; tests install a fake.
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/service_slot.h"

namespace platform {

class ScreenLocker {
 public:
  virtual ~ScreenLocker() = default;
  // Starts locking without waiting for it; never throws, reports nothing when it cannot lock.
  virtual void lock() = 0;
};

// The installed implementation; null before one is installed (then nothing is locked).
inline std::shared_ptr<ScreenLocker> screen_locker() { return ServiceSlot<ScreenLocker>::get(); }
inline void set_screen_locker(std::shared_ptr<ScreenLocker> l) { ServiceSlot<ScreenLocker>::set(std::move(l)); }

// --- the command locker (the default) ------------------------------------------------------------

// Environment setting that replaces the locker: a program path, optionally followed by arguments
// separated by blanks (no shell is involved; nothing is expanded or quoted).
inline constexpr const char* kLockCommandEnv = "ORVANTIS_LOCK_COMMAND";

// The argument vectors tried in order: the setting's when it is set and not blank, else the
// session manager's locker ("loginctl lock-session") and then "xdg-screensaver lock".
std::vector<std::vector<std::string>> lock_command_candidates();

// Starts the candidates on a helper thread: the first that can be started wins, and one that
// exits with a failure status hands over to the next. Reads the setting at each lock.
std::shared_ptr<ScreenLocker> make_command_screen_locker();

}  // namespace platform
