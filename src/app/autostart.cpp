#include "app/autostart.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <system_error>

#include "global/globals.h"
#include "service/installed/desktop_entry.h"
#include "utils/fsutil.h"

namespace app {

std::optional<std::filesystem::path> autostart_entry_path(std::string_view file_name) {
  std::filesystem::path base;
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && xdg[0] == '/') {
    base = xdg;
  } else if (!global::HOME_DIR().empty()) {
    base = std::filesystem::path(global::HOME_DIR()) / ".config";
  } else {
    return std::nullopt;
  }
  return base / "autostart" / std::string(file_name);
}

namespace {

// The Exec key's program: as it is when it holds no reserved character, else a quoted argument
// with " ` $ \\ escaped; then the desktop-entry string escape of the backslash, and %% for a
// literal per cent sign. A plain path stays unquoted: some launchers take the first word as it is.
std::string exec_quoted(const std::string& path) {
  constexpr std::string_view reserved = " \t\"'\\><~|&;$*?#()`=[]";
  std::string value = path;
  if (path.find_first_of(reserved) != std::string::npos) {
    value = "\"";
    for (char c : path) {
      if (c == '"' || c == '`' || c == '$' || c == '\\') value += '\\';
      value += c;
    }
    value += '"';
  }
  std::string out;
  for (char c : value) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '%') {
      out += "%%";
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

std::string autostart_entry_text(std::string_view app_name, const std::filesystem::path& executable) {
  return "[Desktop Entry]\nType=Application\nName=" + std::string(app_name) +
         "\nExec=" + exec_quoted(executable.string()) +
         "\nTerminal=false\nNoDisplay=true\nX-GNOME-Autostart-enabled=true\n";
}

std::filesystem::path current_executable() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::filesystem::path() : p;
}

namespace {

// A program the desktop can run, found as GLib finds it: a name holding a '/' is that file (relative
// to the working folder), any other is looked for in each folder of PATH ("/bin:/usr/bin:." when
// unset; an empty folder is the working one). An executable file that is no folder (Linux grants
// root X_OK only where an execute bit is set, as GLib asks).
bool runnable(const std::string& file) {
  struct stat st {};
  return ::stat(file.c_str(), &st) == 0 && !S_ISDIR(st.st_mode) && ::access(file.c_str(), X_OK) == 0;
}

bool program_found(const std::string& program) {
  if (program.find('/') != std::string::npos) return runnable(program);
  const char* env = std::getenv("PATH");
  const std::string_view path = env ? env : "/bin:/usr/bin:.";
  for (std::size_t start = 0; start <= path.size();) {
    std::size_t end = path.find(':', start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view folder = path.substr(start, end - start);
    if (runnable((folder.empty() ? std::string(".") : std::string(folder)) + "/" + program)) return true;
    start = end + 1;
  }
  return false;
}

}  // namespace

AutostartResult autostart_is_enabled(const std::filesystem::path& entry) {
  try {
    auto text = utils::read_file(entry);
    if (!text) return false;
    // Read as the desktop reads it (GLib's reader, which GNOME's session uses): it starts nothing
    // of an entry it cannot read, whose first group is not [Desktop Entry], whose Type is not
    // Application, whose TryExec or Exec program it cannot find, or whose Exec does not split; and
    // one a user switched off stays in place with Hidden=true, or X-GNOME-Autostart-enabled=false
    // (GNOME's switch).
    const auto e = service::installed::parse_desktop_entry(*text);
    if (!e || e->type != "Application" || e->hidden || !e->autostart_enabled) return false;
    if (!e->try_exec.empty() && !program_found(e->try_exec)) return false;
    if (e->exec.empty()) return true;
    const auto program = service::installed::exec_program(e->exec);
    return program && program_found(*program);
  } catch (const std::system_error& e) {
    return lib::fail(utils::io_error_text(e.code()));
  }
}

AutostartResult autostart_enable(const std::filesystem::path& entry, std::string_view app_name,
                                 const std::filesystem::path& executable) {
  if (!executable.is_absolute()) return lib::fail("the executable path is not absolute");
  for (char c : executable.string())
    if (c == '\n' || c == '\r') return lib::fail("the executable path holds a line break");
  // The configuration folder is private when we create it; the autostart folder itself gets the
  // usual 0755 (the session reads it, and other tools expect that mode).
  std::error_code ec;
  const auto folder = entry.parent_path();
  if (!utils::create_private_dirs(folder.parent_path(), ec)) return lib::fail(utils::io_error_text(ec));
  if (::mkdir(folder.c_str(), 0755) == 0) {
    ::chmod(folder.c_str(), 0755);  // whatever the umask
  } else if (errno != EEXIST) {
    return lib::fail(utils::io_error_text(std::error_code(errno, std::generic_category())));
  } else if (!std::filesystem::is_directory(folder, ec)) {
    return lib::fail(utils::io_error_text(std::make_error_code(std::errc::not_a_directory)));
  }
  try {
    utils::atomic_write(entry, autostart_entry_text(app_name, executable));
  } catch (const std::system_error& e) {
    return lib::fail(utils::io_error_text(e.code()));
  }
  return autostart_is_enabled(entry);  // what the desktop will do with it
}

AutostartResult autostart_disable(const std::filesystem::path& entry) {
  std::error_code ec;
  std::filesystem::remove(entry, ec);
  if (ec) return lib::fail(utils::io_error_text(ec));
  return false;
}

}  // namespace app
