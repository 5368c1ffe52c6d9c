#pragma once
// Joins the device services to the program: the registry's scan and hot-plug watcher and the
// report readers in the start-up task's device_scan step, the default blocker in input_hooks.
namespace service::devices {

void install_device_services();

}  // namespace service::devices
