#pragma once
// The global key hook's source: key presses and releases and pointer positions of the whole
// session, observed only (nothing is taken from other applications), on a connection of its own.
// One thread calls start() and next(). The X11 form lives in src/platform/linux; tests install a
// scripted fake.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

#include "platform/service_slot.h"

namespace platform {

struct HookEvent {
  enum class Kind : std::uint8_t { Key, PointerMove };
  Kind kind = Kind::Key;
  std::uint32_t keycode = 0;  // Key: the system's key code
  bool press = false;
  bool synthetic = false;  // Key: made by an input-synthesis facility
  double x = 0;            // PointerMove: the pointer's position
  double y = 0;
};

class KeyHookSource {
 public:
  virtual ~KeyHookSource() = default;
  virtual bool start() = 0;
  // The next event, waiting at most `timeout`; nullopt on time-out.
  virtual std::optional<HookEvent> next(std::chrono::milliseconds timeout) = 0;
};

inline std::shared_ptr<KeyHookSource> key_hook_source() { return ServiceSlot<KeyHookSource>::get(); }
inline void set_key_hook_source(std::shared_ptr<KeyHookSource> s) { ServiceSlot<KeyHookSource>::set(std::move(s)); }

std::shared_ptr<KeyHookSource> make_system_key_hook_source();

}  // namespace platform
