// The interface commands of the local endpoints, kept apart so the endpoints link without the
// command layer.
#include "commands/dispatcher.h"
#include "service/tcp/port_probe.h"

namespace service::tcp {

void register_endpoint_commands() {
  commands::register_inline("validate_port_status",
                            [](const commands::Args&) { return commands::CommandResult::of(validate_port_status()); });
}

}  // namespace service::tcp
