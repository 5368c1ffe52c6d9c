#pragma once
// Desktop entries (".desktop" files of the XDG "applications" folders): the keys of the
// "[Desktop Entry]" group that the application list and the start-at-login switch need, read as
// the desktop reads them (blanks around the key and '=' are no part of either; a boolean is true
// when it reads "true" or "1"; the last of a repeated key holds). A pure reader over the file's
// text (fuzzed).
#include <optional>
#include <string>
#include <string_view>

namespace service::installed {

struct DesktopEntry {
  std::string type;      // Type
  std::string name;      // Name (the unlocalised one), escapes resolved
  std::string icon;      // Icon
  std::string try_exec;  // TryExec
  bool no_display = false;
  bool hidden = false;
  // X-GNOME-Autostart-enabled: an autostart entry GNOME's Startup Applications switched off holds
  // it false; once given, only a true value starts the program at login.
  bool autostart_enabled = true;

  // An application the list offers: Type=Application with a name, neither NoDisplay nor Hidden.
  bool listed() const { return type == "Application" && !name.empty() && !no_display && !hidden; }
};

// Largest desktop entry read.
inline constexpr std::size_t kMaxDesktopEntryBytes = 256u * 1024u;

// nullopt when the text has no "[Desktop Entry]" group or is not valid UTF-8.
std::optional<DesktopEntry> parse_desktop_entry(std::string_view text);

}  // namespace service::installed
