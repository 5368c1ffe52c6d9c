#pragma once
// Desktop entries (".desktop" files of the XDG "applications" folders): the keys of the
// "[Desktop Entry]" group that the application list and the start-at-login switch need, read as
// the desktop (GLib's key-file reader) reads them: blanks before the key, around '=' and after a
// boolean are no part of either, blanks after another value are; a boolean is true when it reads
// "true" or "1"; the last of a repeated key holds, and a group named twice is one group. A file
// the desktop refuses reads as none: its first group is not "[Desktop Entry]", a line is neither a
// group, a key with its value nor a comment, or a key comes before the first group. A pure reader
// over the file's text (fuzzed).
#include <optional>
#include <string>
#include <string_view>

namespace service::installed {

struct DesktopEntry {
  std::string type;      // Type
  std::string name;      // Name (the unlocalised one), escapes resolved
  std::string icon;      // Icon
  std::string try_exec;  // TryExec, escapes resolved (a lone backslash at its end dropped)
  std::string exec;      // Exec, the same way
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

// nullopt when the desktop refuses the text (above) or it is not valid UTF-8.
std::optional<DesktopEntry> parse_desktop_entry(std::string_view text);

// The program an Exec command line runs: its first word, split and unquoted as a POSIX shell does
// ('...', "..." with \ \" \$ \` escaped, a backslash outside quotes, # starting a comment).
// nullopt when the line does not split (a quote left open, a backslash at its end) or holds no word.
std::optional<std::string> exec_program(std::string_view command_line);

}  // namespace service::installed
