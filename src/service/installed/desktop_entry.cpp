#include "service/installed/desktop_entry.h"

#include "utils/sjson.h"

namespace service::installed {

namespace {

// The blanks GLib's key-file reader skips (g_ascii_isspace).
bool blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

std::string_view trim_front(std::string_view s) {
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  return s;
}
std::string_view trim_back(std::string_view s) {
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

// A boolean value as the desktop reads it (blanks after it allowed): anything but these is an
// error, read as false.
bool entry_true(std::string_view v) {
  v = trim_back(v);
  return v == "true" || v == "1";
}

// \s \n \t \r \\ of string values; another escape stays as written, and a lone backslash at the
// end is dropped.
std::string unescape(std::string_view v) {
  std::string out;
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (v[i] != '\\') {
      out += v[i];
      continue;
    }
    if (i + 1 == v.size()) break;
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

// The name of a group line ("[name]", blanks after it allowed); nullopt when it is no group line
// the desktop reads (a name empty or holding a bracket or a control character).
std::optional<std::string_view> group_name(std::string_view line) {
  line = trim_back(line);
  if (line.size() < 2 || line.back() != ']') return std::nullopt;
  const std::string_view name = line.substr(1, line.size() - 2);
  if (name.empty()) return std::nullopt;
  for (char c : name)
    if (c == '[' || c == ']' || static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return std::nullopt;
  return name;
}

}  // namespace

std::optional<DesktopEntry> parse_desktop_entry(std::string_view text) {
  if (text.size() > kMaxDesktopEntryBytes || !sjson::is_valid_utf8(text)) return std::nullopt;
  DesktopEntry e;
  std::optional<std::string_view> group;  // the group of the lines that follow
  std::size_t pos = 0;
  while (pos <= text.size()) {
    std::size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(pos, end - pos);
    pos = end + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = trim_front(line);
    if (line.empty() || line.front() == '#') continue;
    if (line.front() == '[') {
      const auto name = group_name(line);
      // The entry's own group comes first; later groups are actions (one named again is merged).
      if (!name || (!group && *name != "Desktop Entry")) return std::nullopt;
      group = name;
      continue;
    }
    const std::size_t eq = line.find('=');
    if (eq == std::string_view::npos || !group) return std::nullopt;
    const std::string_view key = trim_back(line.substr(0, eq));
    if (key.empty()) return std::nullopt;
    if (*group != "Desktop Entry") continue;
    const std::string_view value = trim_front(line.substr(eq + 1));
    if (key == "Type")
      e.type = unescape(value);
    else if (key == "Name")
      e.name = unescape(value);
    else if (key == "Icon")
      e.icon = unescape(value);
    else if (key == "TryExec")
      e.try_exec = unescape(value);
    else if (key == "Exec")
      e.exec = unescape(value);
    else if (key == "NoDisplay")
      e.no_display = entry_true(value);
    else if (key == "Hidden")
      e.hidden = entry_true(value);
    else if (key == "X-GNOME-Autostart-enabled")
      e.autostart_enabled = entry_true(value);
  }
  if (!group) return std::nullopt;
  return e;
}

std::optional<std::string> exec_program(std::string_view line) {
  const auto separates = [](char c) { return c == ' ' || c == '\t' || c == '\n'; };
  std::optional<std::string> first;
  std::string word;
  bool in_word = false;
  std::size_t i = 0;
  while (i < line.size()) {
    const char c = line[i];
    if (!in_word) {
      if (separates(c)) {
        ++i;
        continue;
      }
      if (c == '#') {  // a comment to the end of the line
        while (i < line.size() && line[i] != '\n') ++i;
        continue;
      }
      in_word = true;
      word.clear();
    }
    if (separates(c)) {
      if (!first) first = word;
      in_word = false;
      ++i;
    } else if (c == '\'') {
      const std::size_t close = line.find('\'', i + 1);
      if (close == std::string_view::npos) return std::nullopt;
      word.append(line.substr(i + 1, close - i - 1));
      i = close + 1;
    } else if (c == '"') {
      bool closed = false;
      for (++i; i < line.size(); ++i) {
        const char d = line[i];
        if (d == '"') {
          closed = true;
          ++i;
          break;
        }
        if (d == '\\' && i + 1 < line.size()) {
          const char n = line[i + 1];
          if (n == '"' || n == '\\' || n == '$' || n == '`' || n == '\n') {
            if (n != '\n') word += n;
            ++i;
            continue;
          }
        }
        word += d;
      }
      if (!closed) return std::nullopt;
    } else if (c == '\\') {
      if (i + 1 == line.size()) return std::nullopt;
      if (line[i + 1] != '\n') word += line[i + 1];
      i += 2;
    } else {
      word += c;
      ++i;
    }
  }
  if (in_word && !first) first = word;
  return first;
}

}  // namespace service::installed
