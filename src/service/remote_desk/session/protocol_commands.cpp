/*
 * Exposes three session functions as inline interface commands: each handler reads its named
 * arguments from Args, calls the matching protocol function, and wraps the answer in a
 * CommandResult.
 */
#include "service/remote_desk/session/protocol_commands.h"

#include <optional>
#include <string>

#include "commands/dispatcher.h"
#include "service/remote_desk/session/identity.h"
#include "service/remote_desk/session/state.h"

namespace service::remote_desk {

namespace {

using commands::Args;
using commands::CommandResult;

CommandResult cmd_get_local_device_info(const Args&) {
  return CommandResult::value(local_device_info_value(get_local_device_info()));
}

CommandResult cmd_rdp_complete_connection(const Args& args) {
  auto addr = args.required<std::string>("addr");
  // Only addr is required here; deviceId and deviceName are optional and are passed on as they
  // come.
  auto device_id = args.optional<std::string>("deviceId");
  auto device_name = args.optional<std::string>("deviceName");
  rdp_complete_connection(std::move(addr), std::move(device_id), std::move(device_name));
  // Completing the connection gives the caller no value, so the command answers null.
  return CommandResult::null();
}

CommandResult cmd_rdp_should_initiate_automatic(const Args& args) {
  auto addr = args.required<std::string>("addr");
  return CommandResult::of(should_initiate_automatic(addr));
}

}  // namespace

// Binds each command name to its handler; the dispatcher can serve these names only after this has
// run.
void register_protocol_commands() {
  commands::register_inline("get_local_device_info", cmd_get_local_device_info);
  commands::register_inline("rdp_complete_connection", cmd_rdp_complete_connection);
  commands::register_inline("rdp_should_initiate_automatic", cmd_rdp_should_initiate_automatic);
}

}  // namespace service::remote_desk
