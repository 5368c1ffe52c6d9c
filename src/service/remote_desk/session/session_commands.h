#pragma once
// The interface's pairing and session commands (rdp_connect ... sync_rdp_web_state).
namespace service::remote_desk {

// Attaches the bodies to their names in the command dispatcher.
void register_session_commands();

}  // namespace service::remote_desk
