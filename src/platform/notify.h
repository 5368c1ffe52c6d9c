#pragma once
// The notify bridge: sends one "notify" event (types/notify.h) to every web view through the
// application handle. Callable from any thread; never waits for the interface.
#include "types/notify.h"
#include "utils/sjson.h"

namespace platform {

// Emits "notify" to every web view through the application handle; dropped while it is unset.
void notify(types::NotifyEvent event);

template <class T>
void notify_of(types::NotifyEventType type, const T& data) {
  notify(types::NotifyEvent{type, sjson::encode(data)});
}

}  // namespace platform
