#include "service/devices/device_commands.h"

#include "commands/dispatcher.h"
#include "service/devices/registry.h"

namespace service::devices {

namespace {
using commands::Args;
using commands::CommandResult;

boost::asio::awaitable<CommandResult> cmd_get_connected_kb_list(Args) {
  co_return CommandResult::of(utils::orvantis_device::get_connected_km_list());
}

// Kept for the configurator's older pages: it answers null and leaves the list alone (the list is
// kept current by the hot-plug watcher).
boost::asio::awaitable<CommandResult> cmd_scan_connect_device(Args) { co_return CommandResult::null(); }
}  // namespace

void register_device_commands() {
  commands::register_task("get_connected_kb_list", cmd_get_connected_kb_list);
  commands::register_task("scan_connect_device", cmd_scan_connect_device);
}

}  // namespace service::devices
