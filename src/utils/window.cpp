/*
 * Shows and hides the main and pair-confirm windows through an application handle, raising the
 * activation policy to Regular to show and dropping it to Accessory once no window needs it. Each
 * detail function takes the handle as a pointer, and its public twin passes the global handle. The
 * same file opens the file dialog and starts the mouse settings program. That program's command is
 * the one given to set_mouse_settings_command, or else the first known settings program found on
 * PATH.
 */
#include "utils/window.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <mutex>

#include "app/opener.h"
#include "global/globals.h"
#include "platform/app_handle.h"
#include "utils/log.h"

namespace utils {

using platform::ActivationPolicy;

void show_window_with_app(platform::AppHandle& app) {
  // Without a main window nothing changes, not even the activation policy.
  if (!app.window_exists(kMainWindow)) return;
  app.set_activation_policy(ActivationPolicy::Regular);
  app.show_window(kMainWindow);
  app.focus_window(kMainWindow);
}

namespace detail {

void show_pair_confirm_window(platform::AppHandle* app) {
  // A null handle or a missing window leaves everything as it was. The shadow and the styling are
  // applied both before and after show_window.
  if (!app || !app->window_exists(kPairConfirmWindow)) return;
  app->set_activation_policy(ActivationPolicy::Regular);
  app->center_window(kPairConfirmWindow);
  app->set_window_shadow(kPairConfirmWindow, false);
  app->style_pair_confirm_window();
  app->show_window(kPairConfirmWindow);
  app->set_window_shadow(kPairConfirmWindow, false);
  app->style_pair_confirm_window();
  app->focus_window(kPairConfirmWindow);
}

void hide_pair_confirm_window(platform::AppHandle* app) {
  if (!app) return;
  if (app->window_exists(kPairConfirmWindow)) app->hide_window(kPairConfirmWindow);
  // The policy drops to Accessory only when the main window is absent or not visible. A visibility
  // query that gives no answer counts as not visible.
  if (app->window_exists(kMainWindow) && app->is_window_visible(kMainWindow).value_or(false)) return;
  app->set_activation_policy(ActivationPolicy::Accessory);
}

std::optional<std::string> open_file_selector(platform::AppHandle* app) {
  if (!app) return std::nullopt;
  auto chosen = app->open_file_dialog(platform::FileDialogOptions{});
  // A cancelled dialog gives nullopt; when several paths come back, only the first is returned.
  if (chosen.empty()) return std::nullopt;
  return chosen.front();
}

}  // namespace detail

void show_pair_confirm_window() { detail::show_pair_confirm_window(global::GLOBAL_APP_HANDLE().get()); }
void hide_pair_confirm_window() { detail::hide_pair_confirm_window(global::GLOBAL_APP_HANDLE().get()); }
std::optional<std::string> open_file_selector() {
  return detail::open_file_selector(global::GLOBAL_APP_HANDLE().get());
}

namespace {

// The user-given command, guarded by g_mouse_mutex; an empty vector means none was given.
std::mutex g_mouse_mutex;
std::vector<std::string> g_mouse_command;

// Splits PATH at each colon and tests every non-empty entry for an executable `program`. Empty
// entries, as in "a::b" or a trailing colon, are skipped and never read as the current directory.
// An unset PATH finds nothing.
bool on_path(const std::string& program) {
  const char* path = std::getenv("PATH");
  if (!path) return false;
  std::string_view rest(path);
  while (!rest.empty()) {
    auto colon = rest.find(':');
    std::string_view dir = rest.substr(0, colon);
    if (!dir.empty()) {
      std::filesystem::path candidate = std::filesystem::path(std::string(dir)) / program;
      if (::access(candidate.c_str(), X_OK) == 0) return true;
    }
    // The last entry has no colon after it, so the walk ends there.
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return false;
}

}  // namespace

void set_mouse_settings_command(std::vector<std::string> argv) {
  std::lock_guard lk(g_mouse_mutex);
  g_mouse_command = std::move(argv);
}

std::vector<std::string> detail::mouse_settings_command() {
  {
    std::lock_guard lk(g_mouse_mutex);
    // The given command is copied out under the lock; an empty one falls through to the known
    // programs.
    if (!g_mouse_command.empty()) return g_mouse_command;
  }
  static const std::vector<std::vector<std::string>> known = {
      {"gnome-control-center", "mouse"},
      {"cinnamon-settings", "mouse"},
      {"systemsettings", "kcm_mouse"},
      {"xfce4-mouse-settings"},
      {"mate-mouse-properties"},
      {"lxqt-config-input"},
  };
  // The first program found, in table order, wins. When none is installed, an empty command is
  // returned.
  for (const auto& argv : known)
    if (on_path(argv.front())) return argv;
  return {};
}

// Gives nullopt when the program was started, else the failure text, which is also logged.
std::optional<std::string> open_mouse_setting() {
  auto argv = detail::mouse_settings_command();
  if (argv.empty()) {
    print_log(LogLevel::WARNING, LogCategory::SysCmd, "no mouse settings program is installed; request skipped");
    return std::string("Failed to open mouse setting: no settings program found");
  }
  if (auto err = app::spawn_detached(argv)) {
    std::string text = "Failed to open mouse setting: " + *err;
    print_log(LogLevel::ERROR, LogCategory::SysCmd, text);
    return text;
  }
  return std::nullopt;
}

}  // namespace utils
