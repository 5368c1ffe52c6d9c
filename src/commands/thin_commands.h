#pragma once
// the thin bodies: get_plat, clear_app_log, open_mouse_setting,
// check_accessibility_settings, transfer_file_exists.
#include <string>

namespace commands::thin {

// The platform answered by get_plat: the real one ("Linux" here; answering "MacOs" would make the
// interface show the macOS permission guide).
const char* platform_name();

// True when the path names an existing regular file (a symbolic link counts by its target);
// false otherwise, also when the path cannot be examined or holds a NUL byte.
bool transfer_file_exists(const std::string& path);

void register_commands();

}  // namespace commands::thin
