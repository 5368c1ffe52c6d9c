#pragma once
// Desktop entries (".desktop" files of the XDG "applications" folders): the keys of the
// "[Desktop Entry]" group that the application list needs. A pure reader over the file's text
// (fuzzed).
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

  // An application the list offers: Type=Application with a name, neither NoDisplay nor Hidden.
  bool listed() const { return type == "Application" && !name.empty() && !no_display && !hidden; }
};

// Largest desktop entry read.
inline constexpr std::size_t kMaxDesktopEntryBytes = 256u * 1024u;

// nullopt when the text has no "[Desktop Entry]" group or is not valid UTF-8.
std::optional<DesktopEntry> parse_desktop_entry(std::string_view text);

}  // namespace service::installed
