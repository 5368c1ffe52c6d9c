#include "service/installed/install.h"

#include <mutex>
#include <optional>
#include <utility>

#include "commands/dispatcher.h"
#include "lib/runtime.h"
#include "platform/input_access.h"
#include "service/init/startup.h"
#include "service/installed/apps.h"
#include "service/installed/quick_start_service.h"
#include "service/installed/settings.h"
#include "service/sys_cmd/sys_cmd.h"

namespace service::installed {

namespace {

// The QuickStart family of the endpoint, taken before it listens and handed to the handler when
// the quick-start step starts it.
struct ServedFamily {
  std::mutex m;
  tcp::WsServer* server = nullptr;
  std::optional<tcp::WsServer::FamilyRequests> requests;
};

boost::asio::awaitable<void> start_handler(std::shared_ptr<ServedFamily> served) {
  tcp::WsServer* server = nullptr;
  std::optional<tcp::WsServer::FamilyRequests> requests;
  {
    std::lock_guard lk(served->m);
    server = served->server;
    requests = std::exchange(served->requests, std::nullopt);
  }
  if (requests)
    init_ws(*server, std::move(*requests));
  else
    init_ws();  // the endpoint was never started here: the process endpoint's family, served now
  co_return;
}

}  // namespace

void install_quick_start() {
  // Data folder, "ffmpeg" folder and the migration of the older bindings file, before the shell.
  init::add_settings_step([] { return init_mervid_config(); });

  init::StartupSteps steps;
  steps.sys_cmd_handler = [] { sys_cmd::start_sys_cmd_handler(); };
  steps.keyboard_tap_probe = [] { return platform::input_access_available(); };
  // On X11 one probe answers both: XTest (injection) and XInput2 (observing keys).
  steps.system_access = [] {
    const bool ok = platform::input_access_available();
    return std::pair{ok, ok};
  };
  auto served = std::make_shared<ServedFamily>();
  steps.ws_families = [served](tcp::WsServer& ws) {
    auto requests = ws.serve_family(types::GlobalWsEventType::QuickStart);
    std::lock_guard lk(served->m);
    served->server = &ws;
    served->requests = std::move(requests);
  };
  steps.quick_start = [served] { return start_handler(served); };
  init::add_startup_steps(std::move(steps));
}

void install_app_scan() {
  init::StartupSteps steps;
  steps.quick_start = []() -> boost::asio::awaitable<void> {
    co_await lib::Runtime::global().run_blocking([] { return get_installed(false).size(); });
  };
  init::add_startup_steps(std::move(steps));
}

}  // namespace service::installed
