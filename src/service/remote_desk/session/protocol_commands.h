#pragma once
// Interface commands served by the protocol core: get_local_device_info, rdp_complete_connection
// and rdp_should_initiate_automatic (all inline).

namespace service::remote_desk {

void register_protocol_commands();

}  // namespace service::remote_desk
