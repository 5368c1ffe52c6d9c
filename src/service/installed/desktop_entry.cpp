#include "service/installed/desktop_entry.h"

#include "utils/sjson.h"

namespace service::installed {

namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// A boolean value as the desktop reads it: anything but these is an error, read as false.
bool entry_true(std::string_view v) { return v == "true" || v == "1"; }

// \s \n \t \r \\ of string values.
std::string unescape(std::string_view v) {
  std::string out;
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (v[i] != '\\' || i + 1 == v.size()) {
      out += v[i];
      continue;
    }
    switch (v[++i]) {
      case 's':
        out += ' ';
        break;
      case 'n':
        out += '\n';
        break;
      case 't':
        out += '\t';
        break;
      case 'r':
        out += '\r';
        break;
      case '\\':
        out += '\\';
        break;
      default:
        out += '\\';
        out += v[i];
    }
  }
  return out;
}

}  // namespace

std::optional<DesktopEntry> parse_desktop_entry(std::string_view text) {
  if (text.size() > kMaxDesktopEntryBytes || !sjson::is_valid_utf8(text)) return std::nullopt;
  DesktopEntry e;
  bool in_group = false, seen_group = false;
  std::size_t pos = 0;
  while (pos <= text.size()) {
    std::size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = trim(text.substr(pos, end - pos));
    pos = end + 1;
    if (line.empty() || line.front() == '#') continue;
    if (line.front() == '[') {
      in_group = line == "[Desktop Entry]";
      // Only the first group may be the entry's own; later groups are actions.
      if (in_group && seen_group) break;
      seen_group = seen_group || in_group;
      continue;
    }
    if (!in_group) continue;
    std::size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view key = trim(line.substr(0, eq));
    std::string_view value = trim(line.substr(eq + 1));
    if (key == "Type")
      e.type = std::string(value);
    else if (key == "Name")
      e.name = unescape(value);
    else if (key == "Icon")
      e.icon = unescape(value);
    else if (key == "TryExec")
      e.try_exec = unescape(value);
    else if (key == "NoDisplay")
      e.no_display = entry_true(value);
    else if (key == "Hidden")
      e.hidden = entry_true(value);
    else if (key == "X-GNOME-Autostart-enabled")
      e.autostart_enabled = entry_true(value);
  }
  if (!seen_group) return std::nullopt;
  return e;
}

}  // namespace service::installed
