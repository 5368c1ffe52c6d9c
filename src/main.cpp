// Process entry: builds the application and runs it until the exit rule ends it.
#include <cstdio>
#include <string_view>

#include "build_config.h"

#ifdef APP_HAS_SHELL
#include "app/run.h"
#include "platform/linux/gtk_shell.h"

#include "platform/button_blocker.h"
#include "platform/cursor.h"
#include "platform/displays.h"
#include "platform/hid.h"
#include "platform/input_access.h"
#include "platform/input_capture.h"
#include "platform/input_injector.h"
#include "platform/key_hook.h"
#include "platform/launcher.h"
#include "platform/screen_locker.h"
#include "platform/socket_owner.h"
#include "service/init/install.h"
#include "service/init/startup.h"

// The build embeds the interface files under this namespace (a test build embeds a fixture page).
#ifndef APP_ASSET_NAMESPACE
#define APP_ASSET_NAMESPACE app_generated
#endif

namespace APP_ASSET_NAMESPACE {
const app::AssetSet& asset_set();
std::string_view config_json();
std::string_view window_icon_png();
}  // namespace APP_ASSET_NAMESPACE

int main(int argc, char** argv) {
  // The system forms of the platform services (the application handle is the shell's, installed
  // by the setup hook).
  platform::set_input_access(platform::make_system_input_access());
  platform::set_displays(platform::make_system_displays());
  platform::set_cursor(platform::make_system_cursor());
  platform::set_launcher(platform::make_system_launcher());
  platform::set_hid_backend(platform::make_system_hid_backend());
  platform::set_button_blocker(platform::make_x11_button_blocker());
  platform::set_capture_source(platform::make_system_capture_source());
  platform::set_input_injector(platform::make_system_input_injector());
  platform::set_key_hook_source(platform::make_system_key_hook_source());
  platform::set_screen_locker(platform::make_command_screen_locker());
  platform::set_socket_owner(platform::make_system_socket_owner());
  service::init::install_services();
  // The services' settings steps run first in app::run; the setup hook spawns the start-up task
  // once the application handle is set.
  app::set_settings_step(service::init::run_settings_steps);
  app::set_startup_task(service::init::startup_task);
  app::set_shutdown_step(service::init::shutdown_services);
  app::EmbeddedContext embedded{APP_ASSET_NAMESPACE::config_json(), &APP_ASSET_NAMESPACE::asset_set(),
                                APP_ASSET_NAMESPACE::window_icon_png()};
  return app::run(argc, argv, embedded, [](int& c, char**& v) { return platform::linux_shell::make_gtk_shell(c, v); });
}

#else

// A build without the desktop shell (APP_BUILD_SHELL=OFF) has no windows to show.
int main() {
  std::fprintf(stderr, "orvantis-screen %s was built without the desktop shell\n", APP_VERSION);
  return 1;
}

#endif
