/*
 * Starts URLs, applications and settings programs. The builders app_command, url_command and
 * settings_command search a given PATH list and return an argument vector or nullopt.
 * SystemLauncher runs these commands either detached or through run_bounded, which waits a limited
 * time for the exit status, and it logs every failure as a warning. The mouse pane goes to
 * open_mouse_setting instead of these lists.
 */
#include "platform/launcher.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <thread>

#include "platform/opener.h"
#include "utils/bundle_info.h"
#include "utils/log.h"

namespace platform {

namespace {

using utils::LogCategory;
using utils::LogLevel;

std::string_view env_path() {
  const char* p = std::getenv("PATH");
  return p ? std::string_view(p) : std::string_view();
}

bool ends_with(std::string_view s, std::string_view suffix) {
  // Example: "a.desktop" (9 chars) ends with ".desktop" (8 chars) because its last 8 chars match;
  // a string shorter than the suffix never matches.
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

struct Kind {
  bool dir = false;
  bool regular = false;
  bool executable = false;
};

std::optional<Kind> kind_of(const std::string& path) {
  struct stat st {};
  // stat follows symbolic links, so a link is classified by its target; a missing or unreachable
  // path gives nullopt.
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  Kind k;
  k.dir = S_ISDIR(st.st_mode);
  k.regular = S_ISREG(st.st_mode);
  // Only regular files can count as executable; access(X_OK) checks the real user's permission.
  k.executable = k.regular && ::access(path.c_str(), X_OK) == 0;
  return k;
}

// The executable a bundle names in its information file: Contents/MacOS/<CFBundleExecutable>.
std::optional<std::string> bundle_executable(const std::string& bundle) {
  auto bytes = utils::read_regular_file(bundle + "/Contents/Info.plist", utils::kMaxInfoPlistBytes);
  if (!bytes) return std::nullopt;
  std::optional<utils::BundleInfo> info;
  try {
    info = utils::read_bundle_info(*bytes);
  } catch (const utils::PlistError&) {
    return std::nullopt;  // an unreadable information file names no executable; the caller logs it
  }
  if (!info || !info->executable) return std::nullopt;
  const std::string& exe = *info->executable;
  // The name is one file of Contents/MacOS, never a way out of it.
  if (exe.empty() || exe == "." || exe == ".." || exe.find('/') != std::string::npos) return std::nullopt;
  std::string p = bundle + "/Contents/MacOS/" + exe;
  auto k = kind_of(p);
  // The named file must exist and be an executable regular file, else the bundle yields no
  // command.
  if (!k || !k->executable) return std::nullopt;
  return p;
}

const char* pane_name(SettingsPane pane) {
  switch (pane) {
    case SettingsPane::Mouse:
      return "mouse";
    case SettingsPane::Keyboard:
      return "keyboard";
    case SettingsPane::Accessibility:
      return "accessibility";
  }
  // Reached only for a value outside the three named panes.
  return "settings";
}

class SystemLauncher : public Launcher {
 public:
  explicit SystemLauncher(std::chrono::milliseconds wait) : wait_(wait) {}

  bool open_url(const std::string& url) override {
    auto argv = url_command(url, env_path());
    if (!argv) {
      utils::print_log(LogLevel::WARNING, LogCategory::QuickStart, "open url: neither xdg-open nor gio is installed");
      return false;
    }
    if (auto st = run_bounded(*argv, wait_); !st.ok()) {
      utils::print_log(LogLevel::WARNING, LogCategory::QuickStart,
                       "open url failed: " + (*argv)[0] + ": " + st.error());
      return false;
    }
    return true;
  }

  bool open_app(const std::string& path) override {
    auto cmd = app_command(path, env_path());
    if (!cmd) {
      utils::print_log(LogLevel::WARNING, LogCategory::QuickStart, "open app: nothing to start at " + path);
      return false;
    }
    // Bundles and plain executables are spawned detached, and only their start is checked; a
    // .desktop file runs through gio launch, whose exit is awaited up to wait_.
    const lib::Status st = cmd->detached ? spawn_detached(cmd->argv).status() : run_bounded(cmd->argv, wait_);
    if (!st.ok())
      utils::print_log(LogLevel::WARNING, LogCategory::QuickStart, "open app failed: " + path + ": " + st.error());
    return st.ok();
  }

  void open_settings(SettingsPane pane) override {
    if (pane == SettingsPane::Mouse) {
      open_mouse_setting();
      return;
    }
    auto argv = settings_command(pane, env_path());
    if (!argv) {
      utils::print_log(LogLevel::WARNING, LogCategory::Common,
                       std::string("open settings: no ") + pane_name(pane) + " settings program is installed");
      return;
    }
    // Settings programs stay open until the user closes them: started, not waited for.
    if (auto pid = spawn_detached(*argv); !pid.ok())
      utils::print_log(
          LogLevel::WARNING, LogCategory::Common,
          std::string("Failed to open ") + pane_name(pane) + " settings: " + (*argv)[0] + ": " + pid.error());
  }

 private:
  std::chrono::milliseconds wait_;
};

}  // namespace

std::optional<AppCommand> app_command(const std::string& path, std::string_view path_list) {
  // Only absolute paths without NUL bytes are accepted; an embedded NUL would cut short the C
  // string that stat receives.
  if (path.empty() || path.front() != '/' || path.find('\0') != std::string::npos) return std::nullopt;
  auto k = kind_of(path);
  if (!k) return std::nullopt;
  if (k->dir) {
    auto exe = bundle_executable(path);
    if (!exe) return std::nullopt;
    return AppCommand{{*exe}, true};
  }
  if (!k->regular) return std::nullopt;  // FIFOs, devices, sockets are never started
  // This check comes before the executable check, so even an executable .desktop file goes through
  // gio.
  if (ends_with(path, ".desktop")) {
    auto gio = find_program("gio", path_list);
    if (!gio) return std::nullopt;
    return AppCommand{{*gio, "launch", path}, false};
  }
  if (k->executable) return AppCommand{{path}, true};
  return std::nullopt;
}

std::optional<std::vector<std::string>> url_command(const std::string& url, std::string_view path_list) {
  // xdg-open is preferred, and gio open is used only when xdg-open is not found.
  if (auto p = find_program("xdg-open", path_list)) return std::vector<std::string>{*p, url};
  if (auto p = find_program("gio", path_list)) return std::vector<std::string>{*p, "open", url};
  return std::nullopt;
}

std::optional<std::vector<std::string>> settings_command(SettingsPane pane, std::string_view path_list) {
  if (pane == SettingsPane::Mouse) {
    // The program named by the kMouseSettingsEnv variable, when set, is handed on together with
    // the PATH list.
    const char* env = std::getenv(kMouseSettingsEnv);
    std::optional<std::string_view> env_program;
    if (env) env_program = std::string_view(env);
    return mouse_settings_command(env_program, path_list);
  }
  static const std::vector<std::vector<std::string>> keyboard = {
      {"gnome-control-center", "keyboard"}, {"cinnamon-settings", "keyboard"}, {"systemsettings", "kcm_keyboard"},
      {"xfce4-keyboard-settings"},          {"mate-keyboard-properties"},      {"lxqt-config-input"}};
  static const std::vector<std::vector<std::string>> accessibility = {{"gnome-control-center", "universal-access"},
                                                                      {"cinnamon-settings", "universal-access"},
                                                                      {"systemsettings", "kcm_access"},
                                                                      {"xfce4-accessibility-settings"},
                                                                      {"mate-at-properties"}};
  const auto& candidates = pane == SettingsPane::Keyboard ? keyboard : accessibility;
  // Candidates are tried in list order and the first one found wins; its name is replaced by the
  // resolved path and the pane argument is kept, e.g. {"/usr/bin/cinnamon-settings", "keyboard"}
  // when gnome-control-center is absent.
  for (const auto& c : candidates) {
    if (auto p = find_program(c[0], path_list)) {
      auto argv = c;
      argv[0] = *p;
      return argv;
    }
  }
  return std::nullopt;
}

lib::Status run_bounded(const std::vector<std::string>& argv, std::chrono::milliseconds wait) {
  auto pid = spawn_process(argv, true);
  if (!pid.ok()) return pid.status();
  // The reaper owns the child: it waits for it however long it runs; we wait for it at most `wait`.
  auto status = std::make_shared<std::promise<int>>();
  auto result = status->get_future();
  std::thread([pid = *pid, status] {
    int st = 0;
    // Retries after a signal; any other failure stores -1, which the caller reports as an abnormal
    // end.
    while (::waitpid(pid, &st, 0) < 0) {
      if (errno != EINTR) {
        st = -1;
        break;
      }
    }
    status->set_value(st);
  }).detach();
  // On time-out the child counts as started, and the reaper keeps waiting so the child is still
  // collected.
  if (result.wait_for(wait) != std::future_status::ready) return {};  // still running: it started
  int st = result.get();
  if (st >= 0 && WIFEXITED(st) && WEXITSTATUS(st) == 0) return {};
  // Example: an exit with code 2 gives "exit status 2"; a child killed by a signal, or a failed
  // wait, gives "ended abnormally".
  if (st >= 0 && WIFEXITED(st)) return lib::fail("exit status " + std::to_string(WEXITSTATUS(st)));
  return lib::fail("ended abnormally");
}

std::shared_ptr<Launcher> make_system_launcher(std::chrono::milliseconds wait) {
  return std::make_shared<SystemLauncher>(wait);
}

}  // namespace platform
