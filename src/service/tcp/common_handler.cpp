/*
 * Reads each Common request the WebSocket endpoint queues for this family and answers it through
 * the same server. start_common_handler spawns init_ws on the process runtime; init_ws awaits the
 * requests one at a time and hands each to handle_common, which parses the event data and switches
 * on the command. A request that fails to parse is dropped silently, and an exception while
 * answering is logged, throttled, before the loop takes the next request.
 */
#include "service/tcp/common_handler.h"

#include "global/globals.h"
#include "lib/runtime.h"
#include "platform/app_windows.h"
#include "service/tcp/ws_server.h"
#include "utils/log.h"

namespace service::init {

using utils::LogCategory;
using utils::LogLevel;

namespace {

void handle_common(const types::GlobalWsEvent& evt, tcp::WsServer& server) {
  types::GlobalCommonMsg msg;
  try {
    msg = types::parse_common_msg(evt.evt_data);
  } catch (const std::exception&) {
    return;  // not a Common message: dropped, nothing answered
  }
  switch (msg.cmd) {
    case types::GlobalCommonWsCmd::OpenApp:
      utils::print_log(LogLevel::INFO, LogCategory::Common,
                       "[DeepLinkDebug] WebSocket OpenApp received, action=show-window");
      // Without an application handle no window is shown, but the OpenApp answer is still sent.
      if (auto app = global::GLOBAL_APP_HANDLE()) platform::show_window_with_app(*app);
      server.send_str(types::open_app_answer_text());
      break;
    case types::GlobalCommonWsCmd::GetVersion:
      server.send_str(types::get_version_answer_text());
      break;
  }
}

}  // namespace

boost::asio::awaitable<void> init_ws(tcp::WsServer::FamilyRequests requests, tcp::WsServer& server) {
  for (;;) {
    auto r = co_await requests.next();
    // An empty request means the family's stream has ended, so the coroutine returns and serves no
    // more.
    if (!r) co_return;
    try {
      handle_common(r->event, server);
    } catch (const std::exception& e) {
      utils::print_log_throttled(LogLevel::ERROR, LogCategory::Common, "ws-common-failed",
                                 std::string("Common request failed: ") + e.what());
    }
  }
}

void start_common_handler(tcp::WsServer& server) {
  start_common_handler(server, server.serve_family(types::GlobalWsEventType::Common));
}

void start_common_handler(tcp::WsServer& server, tcp::WsServer::FamilyRequests requests) {
  lib::Runtime::global().spawn(init_ws(std::move(requests), server), "Common handler");
}

}  // namespace service::init
