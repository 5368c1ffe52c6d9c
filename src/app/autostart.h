#pragma once
// Start at login through an XDG autostart entry that runs this executable by absolute path,
// without arguments.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "lib/result.h"

namespace app {

// $XDG_CONFIG_HOME/autostart/<file_name> (else $HOME/.config/autostart/...); nullopt without a
// home directory.
std::optional<std::filesystem::path> autostart_entry_path(std::string_view file_name = "orvantis-screen.desktop");

// The text of the entry for `executable` (absolute path, quoted for the Exec key).
std::string autostart_entry_text(std::string_view app_name, const std::filesystem::path& executable);

// The absolute path of the running executable.
std::filesystem::path current_executable();

// Each answers whether start at login is on afterwards, or fails with the error text the interface
// shows.
using AutostartResult = lib::Result<bool>;
AutostartResult autostart_is_enabled(const std::filesystem::path& entry);
AutostartResult autostart_enable(const std::filesystem::path& entry, std::string_view app_name,
                                 const std::filesystem::path& executable);
AutostartResult autostart_disable(const std::filesystem::path& entry);

}  // namespace app
