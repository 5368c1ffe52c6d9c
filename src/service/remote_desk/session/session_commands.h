#pragma once
// The interface's pairing and session commands (rdp_connect ... sync_rdp_web_state).
namespace service::remote_desk {

// rdp_connect's refusal of a `trustUuid` that the connection history does not hold as the
// credential stored with the requested address (nothing is sent, no attempt begins).
inline constexpr const char* kCredentialElsewhereText = "a trust credential goes only to the address it is stored with";

// Attaches the bodies to their names in the command dispatcher.
void register_session_commands();

}  // namespace service::remote_desk
