#include "commands/register.h"

#include "commands/file_transfer_history_commands.h"
#include "commands/language_store.h"
#include "commands/rdp_history_store.h"
#include "commands/rdp_settings_store.h"
#include "commands/thin_commands.h"
#include "service/installed/quick_start_service.h"
#include "service/devices/device_commands.h"
#include "service/remote_desk/chords.h"
#include "service/remote_desk/file_commands.h"
#include "service/remote_desk/protocol_commands.h"
#include "service/remote_desk/session_commands.h"
#include "service/tcp/port_probe.h"

namespace commands {

void register_all_commands() {
  // Thin bodies and the four stores.
  thin::register_commands();
  language::register_commands();
  rdp_settings::register_commands();
  rdp_history::register_commands();
  file_transfer_history::register_commands();
  // Bodies of other areas add their registration calls below.
  service::remote_desk::register_protocol_commands();
  service::remote_desk::register_session_commands();
  service::remote_desk::register_file_transfer_commands();
  service::tcp::register_endpoint_commands();
  service::installed::register_quick_start_commands();
  service::devices::register_device_commands();
  service::remote_desk::register_shortcut_commands();
}

}  // namespace commands
