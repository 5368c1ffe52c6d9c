#pragma once
// What the desktop shell decides, kept apart from GTK so that it runs in tests: the setup hook,
// the run-event callback with the exit rule, the single-instance callback, the tray menu and the
// close requests of the two windows.
#include <boost/asio/awaitable.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/result.h"

namespace platform {
class AppHandle;
}

namespace app {

// --- run events and the exit rule ---------------------------------------------------------------

struct RunEvent {
  enum class Kind { UrlsOpened, ExitRequested, RestartRequested };
  Kind kind = Kind::ExitRequested;
  std::vector<std::string> urls;  // UrlsOpened
  std::optional<int> code;        // ExitRequested
};

// Failed: the setup hook reported an error; the process stops with it.
enum class RunOutcome { Continue, Exit, Restart, Failed };

// Exit proceeds only with code 0; the interface's restart request restarts; everything else is
// refused and the application goes on.
RunOutcome exit_rule(const RunEvent& event);

// The run-event callback: URLs opened (background link hides "main", any other shows it; clears
// INITIAL_WINDOW_PENDING) and exit requests through the exit rule.
RunOutcome on_run_event(platform::AppHandle& app, const RunEvent& event);

// Hides "main" and drops the application to the accessory policy.
void hide_main_window_for_background(platform::AppHandle& app);

// A second launch handed its arguments (program path first) to this instance. Shows "main"
// unless they hold a background link; links of our scheme are then handled as opened URLs.
void on_single_instance(platform::AppHandle& app, const std::vector<std::string>& args);

// --- setup hook ---------------------------------------------------------------------------------

struct TrayItem {
  std::string id;
  std::string text;
};
// quit, open, version, in this order.
const std::vector<TrayItem>& tray_items();

// What the setup hook needs of the shell beyond the application handle. Each fails with the error
// text that ends the hook.
class SetupOps {
 public:
  virtual ~SetupOps() = default;
  virtual lib::Status create_tray_menu(const std::vector<TrayItem>& items) = 0;
  // Transparent background of "pair-confirm" and its web view; a desktop without a compositor
  // keeps the window opaque and says so, which is not an error.
  virtual lib::Status make_pair_confirm_transparent() = 0;
  virtual void install_close_handlers() = 0;
  virtual lib::Status build_tray_icon() = 0;
};

// The setup hook. `args` are the process arguments, program path first. Fails with the first
// shell step's error.
lib::Status init_app(const std::shared_ptr<platform::AppHandle>& app, const std::vector<std::string>& args,
                     SetupOps& ops);

// A chosen tray item. Unknown ids are ignored.
void on_tray_item(platform::AppHandle& app, std::string_view id);

// A close request on a window; true when the close is prevented ("main" is hidden instead,
// "pair-confirm" stays as it is).
bool on_close_requested(platform::AppHandle& app, std::string_view label);

// --- seams the entry point fills with the services' start-up (service::init) -------------------

// The task that starts every background service; the setup hook spawns it once on the runtime.
using StartupTask = std::function<boost::asio::awaitable<void>()>;
void set_startup_task(StartupTask task);

// Runs before anything else at start (data folder, settings file). A step fails with the message
// that stops start-up, or succeeds to go on.
using SettingsStep = std::function<lib::Status()>;
void set_settings_step(SettingsStep step);
// Runs the installed step (none installed: nothing to do). Fails with the step's stopping message.
lib::Status run_settings_step();

// Runs once the shell has stopped, before the process ends or restarts itself in place (what the
// services still hold in memory, such as history records waiting for their write, reaches the disk).
using ShutdownStep = std::function<void()>;
void set_shutdown_step(ShutdownStep step);
// Runs the installed step (none installed: nothing to do).
void run_shutdown_step();

}  // namespace app
