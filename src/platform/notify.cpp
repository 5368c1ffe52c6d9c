#include "platform/notify.h"

#include "platform/app_handle.h"

namespace platform {

void notify(types::NotifyEvent event) {
  auto handle = global::GLOBAL_APP_HANDLE();
  if (!handle) return;
  try {
    handle->emit(types::kNotifyEventName, types::notify_payload_text(event));
  } catch (const std::exception&) {
    // an emission failure must not end the calling task
  }
}

}  // namespace platform
