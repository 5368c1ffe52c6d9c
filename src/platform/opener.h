#pragma once
// Opening the desktop's own settings programs. Programs are started with an argument vector
// (posix_spawn, never a shell), detached: the caller does not wait for them.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/result.h"

namespace platform {

// The environment setting that names the mouse settings program to use instead of the search.
inline constexpr const char* kMouseSettingsEnv = "ORVANTIS_MOUSE_SETTINGS";

// Opens the desktop's mouse settings: the program named by $ORVANTIS_MOUSE_SETTINGS when set, else
// the first installed of the known desktops' mouse settings programs (searched on $PATH). Logged and skipped when none
// is found or it cannot be started; never fails towards the caller.
void open_mouse_setting();

// --- pieces, exposed for tests ------------------------------------------------------------------

// The executable named `program` (a path when it holds a "/", else searched in the ":"-separated
// `path_list`); nullopt when there is none.
std::optional<std::string> find_program(std::string_view program, std::string_view path_list);

// The argument vector open_mouse_setting starts, from the two environment values (nullopt: the
// variable is unset); nullopt when no program is found.
std::optional<std::vector<std::string>> mouse_settings_command(std::optional<std::string_view> env_program,
                                                               std::string_view path_list);

// Starts argv[0] (an executable path, or a program name looked up on $PATH) with `argv`, standard
// input from /dev/null and no descriptor of ours beyond standard output and error; `own_session`
// puts it in a session of its own. The caller reaps it. Answers the pid, or why it could not start.
lib::Result<int> spawn_process(const std::vector<std::string>& argv, bool own_session);

// spawn_process in a session of its own, detached: the child is reaped in the background.
lib::Result<int> spawn_detached(const std::vector<std::string>& argv);

}  // namespace platform
