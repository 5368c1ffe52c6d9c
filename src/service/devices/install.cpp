#include "service/devices/install.h"

#include "service/devices/device_listener.h"
#include "service/devices/key_press.h"
#include "service/devices/mouse_block.h"
#include "service/devices/registry.h"
#include "service/init/startup.h"
#include "service/installed/settings_refresh.h"
#include "utils/log.h"

namespace service::devices {

boost::asio::awaitable<void> device_scan_step() {
  namespace reg = utils::orvantis_device;
  namespace dl = service::device_listener;
  reg::scan_device();
  reg::watch_device_event();
  // The readers need hidraw access, not the X server: they start here, whatever the keyboard probe
  // says. Listeners subscribe first, so an arrival during the first search is not missed.
  dl::listen_device_event();
  dl::find_device();
  dl::listen_mouse_device_event();
  dl::find_mouse_device();
  co_return;
}

boost::asio::awaitable<void> key_press_step() {
  // The presses look their bindings up in the settings in memory: the refresher brings a change
  // another program makes to the file into them, with or without the button blocker.
  service::installed::start_settings_refresh();
  service::installed::watch_on_key_press(types::GLOBAL_EVT_CHANNEL().subscribe());
  utils::print_log(utils::LogLevel::INFO, utils::LogCategory::QuickStart, "Key Press Watcher Started");
  co_return;
}

void install_device_services() {
  // A bound mouse key read from a device blocks the system's own click for a moment.
  service::device_listener::set_before_mouse_key(&service::device_listener::mac::mark_mouse_default_block);
  service::init::StartupSteps steps;
  steps.device_scan = device_scan_step;
  // The blocker grabs buttons on the X server: it needs the keyboard probe, the readers do not.
  steps.input_hooks = []() -> boost::asio::awaitable<void> {
    service::device_listener::mac::watch_mouse_default_event_blocker();
    co_return;
  };
  steps.quick_start = key_press_step;
  service::init::add_startup_steps(std::move(steps));
}

}  // namespace service::devices
