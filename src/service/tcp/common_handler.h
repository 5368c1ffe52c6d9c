#pragma once
// The configurator's Common family: GetVersion and OpenApp, answered through the WebSocket
// endpoint to every connected client.
#include <boost/asio/awaitable.hpp>

#include "lib/broadcast.h"
#include "types/ws_event.h"

namespace service::tcp {
class WsServer;
}

namespace service::init {

// Serves every Common envelope that `events` delivers, answering through `server`. A handler that
// fell behind logs how many envelopes it missed and goes on serving; it ends only when the
// channel closes.
boost::asio::awaitable<void> init_ws(lib::BroadcastReceiver<types::GlobalWsEvent> events, tcp::WsServer& server);

// Subscribes to `server` at once and starts init_ws on the process runtime.
void start_common_handler(tcp::WsServer& server);
// Starts init_ws with a subscription taken earlier, e.g. before the endpoint started listening:
//   auto events = ws.subscribe();
//   if (ws.run().ok()) start_common_handler(ws, std::move(events));
void start_common_handler(tcp::WsServer& server, lib::BroadcastReceiver<types::GlobalWsEvent> events);

}  // namespace service::init
