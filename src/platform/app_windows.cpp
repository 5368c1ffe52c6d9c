/*
 * Implements the window helpers as sequences of AppHandle calls. Each detail form takes a handle
 * pointer and does nothing for null, and each public form passes the current global handle.
 */
#include "platform/app_windows.h"

namespace platform {

void show_window_with_app(AppHandle& app) {
  if (!app.window_exists(kMainWindow)) return;
  app.set_activation_policy(ActivationPolicy::Regular);
  app.show_window(kMainWindow);
  app.focus_window(kMainWindow);
}

namespace detail {

// The window is centred and styled before it is shown, and the shadow and style are applied again
// once it is shown.
void show_pair_confirm_window(AppHandle* app) {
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

void hide_pair_confirm_window(AppHandle* app) {
  if (!app) return;
  if (app->window_exists(kPairConfirmWindow)) app->hide_window(kPairConfirmWindow);
  // Visibility that cannot be answered (nullopt) counts as hidden, so only a visible "main" keeps
  // the Regular policy.
  if (app->window_exists(kMainWindow) && app->is_window_visible(kMainWindow).value_or(false)) return;
  app->set_activation_policy(ActivationPolicy::Accessory);
}

std::optional<std::string> open_file_selector(AppHandle* app) {
  if (!app) return std::nullopt;
  // Default options: a single file, with no title, folder or filters.
  auto chosen = app->open_file_dialog(FileDialogOptions{});
  if (chosen.empty()) return std::nullopt;
  // Only the first chosen path is returned; a cancelled dialog gives an empty list and so no path.
  return chosen.front();
}

}  // namespace detail

// The temporary shared_ptr lives until the call returns, so the handle stays alive while it is
// used.
void show_pair_confirm_window() { detail::show_pair_confirm_window(global::GLOBAL_APP_HANDLE().get()); }
void hide_pair_confirm_window() { detail::hide_pair_confirm_window(global::GLOBAL_APP_HANDLE().get()); }
std::optional<std::string> open_file_selector() {
  return detail::open_file_selector(global::GLOBAL_APP_HANDLE().get());
}

}  // namespace platform
