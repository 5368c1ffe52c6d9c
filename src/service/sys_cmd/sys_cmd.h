#pragma once
// The configurator's SysCmd family: "MouseSetting" opens the desktop's mouse settings and is
// answered with one fixed reply to every connected client, once the launcher (which may wait on
// the disk) has run on the blocking pool. The handler serves the family before the WebSocket
// endpoint listens, so its requests wait for it in order (none dropped while it is busy); it ends
// with the endpoint.
#include <boost/asio/awaitable.hpp>

#include <optional>
#include <string>

#include "service/tcp/ws_server.h"
#include "types/ws_event.h"

namespace service::sys_cmd {

enum class SysCmd { MouseSetting };

// An incoming message: an object with cmd "MouseSetting" and a data member (any value, null
// included; not used). Other members are ignored.
struct SysMenuWsMsg {
  SysCmd cmd = SysCmd::MouseSetting;
  sjson::Json data;
};

// Reads an envelope's data (pure, fuzzed); nullopt when it is not a SysMenuWsMsg.
std::optional<SysMenuWsMsg> parse_sys_menu_msg(const sjson::Json& evt_data);

// {"evt_type":"SysCmd","evt_data":{"cmd":"MouseSetting","data":null}}
std::string mouse_setting_reply_text();

// The handler (`initial`): serves `requests` (server.serve_family(SysCmd)) through `server`.
boost::asio::awaitable<void> initial(tcp::WsServer::FamilyRequests requests, tcp::WsServer& server);

// Serves the family of the process endpoint and starts the handler on the process runtime.
void start_sys_cmd_handler();

}  // namespace service::sys_cmd

SJSON_ENUM(service::sys_cmd::SysCmd, MouseSetting)
SJSON_RECORD(service::sys_cmd::SysMenuWsMsg, cmd, data)
