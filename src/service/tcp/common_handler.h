#pragma once
// The configurator's Common family: GetVersion and OpenApp, answered through the WebSocket
// endpoint to every connected client.
#include <boost/asio/awaitable.hpp>

#include "service/tcp/ws_server.h"
#include "types/ws_event.h"

namespace service::init {

// Serves every Common request of `requests` (server.serve_family(Common)), answering through
// `server`: they wait for it in order at the endpoint, none dropped while it is busy. It ends
// with the endpoint.
boost::asio::awaitable<void> init_ws(tcp::WsServer::FamilyRequests requests, tcp::WsServer& server);

// Serves the family of `server` at once and starts init_ws on the process runtime.
void start_common_handler(tcp::WsServer& server);
// Starts init_ws with the family served earlier, e.g. before the endpoint started listening:
//   auto requests = ws.serve_family(types::GlobalWsEventType::Common);
//   if (ws.run().ok()) start_common_handler(ws, std::move(requests));
void start_common_handler(tcp::WsServer& server, tcp::WsServer::FamilyRequests requests);

}  // namespace service::init
