/*
 * Implements the thin command bodies and registers each with the dispatcher under its command
 * name. Every body ignores its arguments except transfer_file_exists, which reads the required
 * "path" argument.
 */
#include "commands/thin_commands.h"

#include <sys/stat.h>

#include "commands/dispatcher.h"
#include "platform/input_access.h"
#include "platform/opener.h"
#include "utils/log.h"

namespace commands::thin {

// Chosen at compile time from the target macros, so a build that defines neither macro answers
// "Linux".
const char* platform_name() {
#if defined(__APPLE__)
  return "MacOs";
#elif defined(_WIN32)
  return "Windows";
#else
  return "Linux";
#endif
}

bool transfer_file_exists(const std::string& path) {
  // A NUL byte cannot be part of a path: the text would otherwise be cut there and name another file.
  if (path.empty() || path.find('\0') != std::string::npos) return false;
  struct stat st {};
  // S_ISREG turns away the directories, devices, pipes and sockets that stat can also find.
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

void register_commands() {
  register_inline("get_plat", [](const Args&) { return CommandResult::of(std::string(platform_name())); });
  register_inline("clear_app_log", [](const Args&) {
    utils::clear_log();
    return CommandResult::null();
  });
  register_inline("open_mouse_setting", [](const Args&) {
    platform::open_mouse_setting();
    return CommandResult::null();
  });
  register_inline("check_accessibility_settings",
                  [](const Args&) { return CommandResult::of(platform::input_access_available()); });
  register_inline("transfer_file_exists", [](const Args& a) {
    return CommandResult::of(transfer_file_exists(a.required<std::string>("path")));
  });
}

}  // namespace commands::thin
