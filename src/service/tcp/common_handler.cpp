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
      if (auto app = global::GLOBAL_APP_HANDLE()) platform::show_window_with_app(*app);
      server.send_str(types::open_app_answer_text());
      break;
    case types::GlobalCommonWsCmd::GetVersion:
      server.send_str(types::get_version_answer_text());
      break;
  }
}

}  // namespace

boost::asio::awaitable<void> init_ws(lib::BroadcastReceiver<types::GlobalWsEvent> events, tcp::WsServer& server) {
  for (;;) {
    auto r = co_await events.async_recv();
    if (r.closed()) co_return;
    if (r.lagged()) {
      utils::print_log_throttled(LogLevel::WARNING, LogCategory::Common, "ws-common-lag",
                                 "Common handler fell behind and missed " + std::to_string(r.missed) + " messages");
      continue;
    }
    if (!r.has_value() || r.value->evt_type != types::GlobalWsEventType::Common) continue;
    try {
      handle_common(*r.value, server);
    } catch (const std::exception& e) {
      utils::print_log_throttled(LogLevel::ERROR, LogCategory::Common, "ws-common-failed",
                                 std::string("Common request failed: ") + e.what());
    }
  }
}

void start_common_handler(tcp::WsServer& server) { start_common_handler(server, server.subscribe()); }

void start_common_handler(tcp::WsServer& server, lib::BroadcastReceiver<types::GlobalWsEvent> events) {
  lib::Runtime::global().spawn(init_ws(std::move(events), server), "Common handler");
}

}  // namespace service::init
