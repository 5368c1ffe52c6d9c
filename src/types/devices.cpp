/*
 * Process-wide lists, each allocated on first call and never deleted, so they stay usable during
 * static destruction.
 */
#include "types/devices.h"

namespace types {

lib::CopyOnWrite<std::vector<Installed>>& INSTALLED_APPS() {
  static auto* apps = new lib::CopyOnWrite<std::vector<Installed>>();
  return *apps;
}

Guarded<std::vector<OrvantisDeviceInfo>>& CONNECTED_DEVICES() {
  static auto* devices = new Guarded<std::vector<OrvantisDeviceInfo>>();
  return *devices;
}

}  // namespace types
