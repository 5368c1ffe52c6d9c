#include "service/installed/install.h"

#include "app/shell_logic.h"
#include "service/installed/settings.h"

namespace service::installed {

void install_quick_start() {
  // Data folder, "ffmpeg" folder and the migration of the older bindings file, before the shell.
  app::set_settings_step([] { return init_mervid_config(); });
}

}  // namespace service::installed
