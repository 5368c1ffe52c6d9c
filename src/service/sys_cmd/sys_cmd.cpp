#include "service/sys_cmd/sys_cmd.h"

#include "lib/runtime.h"
#include "platform/launcher.h"
#include "service/tcp/ws_server.h"
#include "utils/log.h"

namespace service::sys_cmd {

using utils::LogCategory;
using utils::LogLevel;

namespace {

void open_mouse_settings() {
  if (auto l = platform::launcher())
    l->open_settings(platform::SettingsPane::Mouse);
  else
    utils::print_log_throttled(LogLevel::WARNING, LogCategory::SysCmd, "ws-sys-cmd-no-launcher",
                               "open mouse settings: no launcher is installed");
}

}  // namespace

boost::asio::awaitable<void> initial(tcp::WsServer::FamilyRequests requests, tcp::WsServer& server) {
  for (;;) {
    auto r = co_await requests.next();  // held while answered: the asker stays while the pane opens
    if (!r) co_return;
    if (!parse_sys_menu_msg(r->event.evt_data)) continue;
    // Finding the settings program searches PATH and may wait on the disk: on the blocking pool,
    // awaited, so the reply still follows the launch.
    co_await lib::Runtime::global().run_blocking([] { open_mouse_settings(); });
    server.send_str(mouse_setting_reply_text());
  }
}

void start_sys_cmd_handler() {
  auto& server = tcp::GLOBAL_WS_CHANNEL();
  lib::Runtime::global().spawn(initial(server.serve_family(types::GlobalWsEventType::SysCmd), server),
                               "SysCmd handler");
}

}  // namespace service::sys_cmd
