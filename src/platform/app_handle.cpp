/*
 * Maps the global application-handle accessors onto the platform AppHandle service slot.
 */
#include "platform/app_handle.h"

namespace global {

std::shared_ptr<platform::AppHandle> GLOBAL_APP_HANDLE() { return platform::app_handle(); }

bool set_GLOBAL_APP_HANDLE(std::shared_ptr<platform::AppHandle> handle) {
  // A null handle changes nothing; true only when none is installed.
  if (!handle) return !platform::app_handle();
  return platform::ServiceSlot<platform::AppHandle>::set_if_empty(std::move(handle));
}

}  // namespace global
