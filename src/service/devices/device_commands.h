#pragma once
// The interface commands of the device registry: get_connected_kb_list and scan_connect_device.
namespace service::devices {

void register_device_commands();

}  // namespace service::devices
