#include "service/installed/install.h"

#include "commands/dispatcher.h"
#include "lib/runtime.h"
#include "platform/input_access.h"
#include "service/init/startup.h"
#include "service/installed/apps.h"
#include "service/installed/quick_start_service.h"
#include "service/installed/settings.h"
#include "service/sys_cmd/sys_cmd.h"

namespace service::installed {

void install_quick_start() {
  // Data folder, "ffmpeg" folder and the migration of the older bindings file, before the shell.
  init::add_settings_step([] { return init_mervid_config(); });

  init::StartupSteps steps;
  steps.sys_cmd_handler = [] { sys_cmd::start_sys_cmd_handler(); };
  steps.keyboard_tap_probe = [] { return platform::input_access_available(); };
  // On X11 one probe answers both: XTest (injection) and XInput2 (observing keys).
  steps.system_access = [] {
    const bool ok = platform::input_access_available();
    return std::pair{ok, ok};
  };
  steps.quick_start = []() -> boost::asio::awaitable<void> {
    init_ws();
    co_return;
  };
  init::add_startup_steps(std::move(steps));
}

void install_app_scan() {
  init::StartupSteps steps;
  steps.quick_start = []() -> boost::asio::awaitable<void> {
    co_await lib::Runtime::global().run_blocking([] { return get_installed(false).size(); });
  };
  init::add_startup_steps(std::move(steps));
}

}  // namespace service::installed
