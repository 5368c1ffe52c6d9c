/*
 * Keeps the shell's decisions as plain functions over an AppHandle, plus three seams filled from
 * outside. on_run_event, on_single_instance and init_app each use any_background to decide whether
 * to hide or show "main". INITIAL_WINDOW_PENDING is shared by init_app and on_run_event: an Opened
 * event that clears it first stops init_app from showing the window. The startup task, the
 * settings step and the shutdown step are set under one mutex and copied out under it before they
 * run.
 */
#include "app/shell_logic.h"

#include <mutex>

#include "global/globals.h"
#include "lib/runtime.h"
#include "platform/app_handle.h"
#include "platform/app_windows.h"
#include "platform/notify.h"
#include "utils/deep_link.h"
#include "utils/log.h"

namespace app {

using platform::ActivationPolicy;
using utils::LogCategory;
using utils::LogLevel;

namespace {

bool any_background(const std::vector<std::string>& texts) {
  for (const auto& t : texts)
    if (utils::is_background_deep_link(t)) return true;
  return false;
}

const char* bool_text(bool b) { return b ? "true" : "false"; }

// One mutex serves all three seams. The run functions release it before calling the copy, so a
// step that calls a setter does not block on it.
std::mutex g_seam_mutex;
StartupTask g_startup_task;
SettingsStep g_settings_step;
ShutdownStep g_shutdown_step;

}  // namespace

RunOutcome exit_rule(const RunEvent& event) {
  switch (event.kind) {
    case RunEvent::Kind::ExitRequested:
      // Only an explicit code of 0 exits: a code of 3 or no code at all gives Continue.
      return event.code && *event.code == 0 ? RunOutcome::Exit : RunOutcome::Continue;
    case RunEvent::Kind::RestartRequested:
      return RunOutcome::Restart;
    case RunEvent::Kind::UrlsOpened:
      return RunOutcome::Continue;
  }
  // Reached only for a Kind value outside the listed enumerators, and the application goes on.
  return RunOutcome::Continue;
}

void hide_main_window_for_background(platform::AppHandle& app) {
  if (app.window_exists(platform::kMainWindow)) app.hide_window(platform::kMainWindow);
  app.set_activation_policy(ActivationPolicy::Accessory);
  utils::print_info_log("[DeepLinkDebug] main window hidden; activation-policy=Accessory", LogCategory::Common);
}

RunOutcome on_run_event(platform::AppHandle& app, const RunEvent& event) {
  if (event.kind == RunEvent::Kind::UrlsOpened) {
    bool background = any_background(event.urls);
    utils::print_info_log("[DeepLinkDebug] macOS Opened urls=" + utils::debug_list(event.urls) + ", background=" +
                              bool_text(background) + ", action=" + (background ? "hide-window" : "show-window"),
                          LogCategory::Common);
    // Cleared before hiding or showing, so init_app, if it runs later, leaves the window as this
    // event set it.
    global::INITIAL_WINDOW_PENDING().exchange(false, std::memory_order_seq_cst);
    if (background) {
      hide_main_window_for_background(app);
    } else {
      platform::show_window_with_app(app);
    }
    return RunOutcome::Continue;
  }
  RunOutcome outcome = exit_rule(event);
  // Only refused exits are logged; restarts and allowed exits pass through silently.
  if (event.kind == RunEvent::Kind::ExitRequested && outcome == RunOutcome::Continue) {
    utils::print_info_log(
        "exit request with code " + (event.code ? std::to_string(*event.code) : std::string("none")) + " refused",
        LogCategory::Common);
  }
  return outcome;
}

void on_single_instance(platform::AppHandle& app, const std::vector<std::string>& args) {
  bool background = any_background(args);
  utils::print_info_log("[DeepLinkDebug] single-instance args=" + utils::debug_list(args) + ", background=" +
                            bool_text(background) + ", action=" + (background ? "keep-background" : "show-window"),
                        LogCategory::Common);
  // Shown before the links are handled; non-background links then pass through on_run_event, which
  // shows the window again.
  if (!background) platform::show_window_with_app(app);
  // On this desktop a link reaches a running program as a new launch: hand the links of our
  // scheme on as opened URLs, as the desktop would have done by an event.
  std::vector<std::string> links;
  // Starts at 1 so that the program path is never taken as a link.
  for (std::size_t i = 1; i < args.size(); ++i)
    if (utils::is_our_deep_link(args[i])) links.push_back(args[i]);
  if (!links.empty()) on_run_event(app, RunEvent{RunEvent::Kind::UrlsOpened, links, std::nullopt});
}

const std::vector<TrayItem>& tray_items() {
  static const std::vector<TrayItem> items = {{"quit", "Quit"}, {"open", "Open"}, {"version", "Version"}};
  return items;
}

lib::Status init_app(const std::shared_ptr<platform::AppHandle>& app, const std::vector<std::string>& args,
                     SetupOps& ops) {
  utils::ensure_log_file_exists();
  bool background = any_background(args);
  utils::print_info_log(
      "[DeepLinkDebug] process startup args=" + utils::debug_list(args) + ", background=" + bool_text(background),
      LogCategory::Common);
  auto& pending = global::INITIAL_WINDOW_PENDING();
  // A background link among the start arguments cancels the first showing before the tray or
  // windows are set up.
  if (background) pending.exchange(false, std::memory_order_seq_cst);
  utils::print_info_log(std::string("[DeepLinkDebug] macOS init preserves initial-window-pending=") +
                            bool_text(pending.load(std::memory_order_seq_cst)),
                        LogCategory::Common);
  // The application starts with the accessory policy whatever the arguments hold.
  app->set_activation_policy(ActivationPolicy::Accessory);

  // Each failing shell step returns at once, so the steps after it do not happen: the global
  // handle, the close handlers, the tray icon and the startup task.
  if (auto st = ops.create_tray_menu(tray_items()); !st.ok()) return st;

  // The "open" tray item shows windows through this stored handle, not through the handle it is
  // given.
  global::set_GLOBAL_APP_HANDLE(app);

  bool has_main = app->window_exists(platform::kMainWindow);
  if (has_main) {
    app->center_window(platform::kMainWindow);
    // exchange reads and clears the flag in one step. If an Opened event already cleared it, that
    // event chose the window's state, and the window is not shown here.
    if (pending.exchange(false, std::memory_order_seq_cst)) {
      utils::print_info_log("[DeepLinkDebug] no background Opened event before init, action=show-window",
                            LogCategory::Common);
      platform::show_window_with_app(*app);
    } else {
      utils::print_info_log("[DeepLinkDebug] initial window display was cancelled by an Opened event",
                            LogCategory::Common);
    }
  }
  if (app->window_exists(platform::kPairConfirmWindow)) {
    if (auto st = ops.make_pair_confirm_transparent(); !st.ok()) return st;
  }
  ops.install_close_handlers();
  if (auto st = ops.build_tray_icon(); !st.ok()) return st;

  // Copied under the lock and spawned outside it; with no task set, nothing is spawned.
  StartupTask task;
  {
    std::lock_guard lk(g_seam_mutex);
    task = g_startup_task;
  }
  if (task) lib::Runtime::global().spawn(task(), "startup");
  return {};
}

void on_tray_item(platform::AppHandle& app, std::string_view id) {
  if (id == "quit") {
    app.request_exit(0);
  } else if (id == "open") {
    // Reads the stored global handle, so "open" does nothing until init_app has stored one.
    if (auto handle = global::GLOBAL_APP_HANDLE()) platform::show_window_with_app(*handle);
  } else if (id == "version") {
    if (app.window_exists(platform::kMainWindow)) {
      // "version" raises the policy to regular and brings "main" forward when it exists, and it
      // notifies "settings" even when "main" is missing.
      app.set_activation_policy(ActivationPolicy::Regular);
      app.center_window(platform::kMainWindow);
      app.show_window(platform::kMainWindow);
      app.focus_window(platform::kMainWindow);
    }
    platform::notify_of(types::NotifyEventType::WindowActive, std::string("settings"));
  }
}

bool on_close_requested(platform::AppHandle& app, std::string_view label) {
  if (label == platform::kMainWindow) {
    app.hide_window(platform::kMainWindow);
    app.set_activation_policy(ActivationPolicy::Accessory);
    // Returning true keeps the window alive; it is only hidden, and the app drops back to the
    // accessory policy.
    return true;
  }
  if (label == platform::kPairConfirmWindow) return true;
  // Any other window closes normally.
  return false;
}

void set_startup_task(StartupTask task) {
  std::lock_guard lk(g_seam_mutex);
  g_startup_task = std::move(task);
}

void set_settings_step(SettingsStep step) {
  std::lock_guard lk(g_seam_mutex);
  g_settings_step = std::move(step);
}

void set_shutdown_step(ShutdownStep step) {
  std::lock_guard lk(g_seam_mutex);
  g_shutdown_step = std::move(step);
}

void run_shutdown_step() {
  ShutdownStep step;
  {
    std::lock_guard lk(g_seam_mutex);
    step = g_shutdown_step;
  }
  if (step) step();
}

lib::Status run_settings_step() {
  SettingsStep step;
  {
    std::lock_guard lk(g_seam_mutex);
    step = g_settings_step;
  }
  // With no step installed, the result counts as success and start-up goes on.
  if (!step) return {};
  return step();
}

}  // namespace app
