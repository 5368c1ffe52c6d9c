#include "service/init/install.h"

#include <mutex>

#include "service/devices/install.h"
#include "service/init/startup.h"
#include "service/installed/install.h"
#include "service/remote_desk/input_sharing.h"
#include "service/remote_desk/file_commands.h"

namespace service::init {

void install_services() {
  static std::once_flag once;
  std::call_once(once, [] {
    // The session engine's seams to the endpoints come first: commands may send at once.
    install_session_seams();
    // Each service's installer is called below, one line each, in start-up order.
    remote_desk::install_input_sharing();  // first: its key hook leads the input hooks
    installed::install_quick_start();
    service::devices::install_device_services();
    installed::install_app_scan();
    remote_desk::install_file_transfer();
  });
}

}  // namespace service::init
