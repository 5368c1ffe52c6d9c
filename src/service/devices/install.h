#pragma once
// Joins the device services to the program: the registry's scan, the hot-plug watcher and the
// report readers in the start-up task's device_scan step, the default blocker in input_hooks, and
// the key-press watcher and the settings refresher in quick_start (after the QuickStart handler,
// before the application scan).
#include <boost/asio/awaitable.hpp>

namespace service::devices {

void install_device_services();

// The steps themselves (tests run them without the whole start-up task).
boost::asio::awaitable<void> device_scan_step();
boost::asio::awaitable<void> key_press_step();

}  // namespace service::devices
