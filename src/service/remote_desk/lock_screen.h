#pragma once
// Locking this computer's screen: the peer's LockScreen message and the lock chord end here.
#include <string>
#include <vector>

namespace service::remote_desk {

// Environment setting that replaces the locker: a program path, optionally followed by arguments
// separated by blanks (no shell is involved; nothing is expanded or quoted).
inline constexpr const char* kLockCommandEnv = "ORVANTIS_LOCK_COMMAND";

// The argument vectors tried in order: the setting's when it is set and not blank, else the
// session manager's locker ("loginctl lock-session") and then "xdg-screensaver lock".
std::vector<std::vector<std::string>> lock_command_candidates();

// Starts the locker without waiting for it; the first candidate that can be started wins, and a
// candidate that exits with a failure status hands over to the next one. Never throws; nothing
// is reported when no locker can be found.
void lock_system_screen();

}  // namespace service::remote_desk
