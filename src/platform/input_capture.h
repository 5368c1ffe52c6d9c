#pragma once
// The capture source of keyboard and mouse sharing: every pointer motion, button and key of this
// computer as the input system reports it (before acceleration is applied to the cursor), and the
// active grab that keeps that input from reaching the local applications while this computer drives
// the peer. One thread (the capture thread) calls next(), grab() and ungrab(); wake() may be called
// from any thread. The X11 form lives in src/platform/linux; tests install a scripted fake.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

#include "platform/service_slot.h"

namespace platform {

struct CaptureEvent {
  enum class Kind : std::uint8_t { Motion, Button, Key };
  Kind kind = Kind::Motion;
  double dx = 0;  // Motion: the device's deltas (absolute devices: the reported position)
  double dy = 0;
  int button = 0;             // Button: 1 left, 2 middle, 3 right, 4..7 wheel up/down/left/right
  std::uint32_t keycode = 0;  // Key: the system's key code (X11: evdev code + 8)
  bool press = false;         // Button, Key
  bool synthetic = false;     // made by the input-synthesis facility (any program's)
};

class CaptureSource {
 public:
  virtual ~CaptureSource() = default;
  // Opens the source on the calling thread; false when capture is impossible here.
  virtual bool start() = 0;
  // The next event, waiting at most `timeout`; nullopt on time-out or after wake().
  virtual std::optional<CaptureEvent> next(std::chrono::milliseconds timeout) = 0;
  // Makes a waiting next() return at once. Any thread.
  virtual void wake() = 0;
  // Takes the pointer and the keyboard away from every other client. False when either grab
  // failed; then neither is held.
  virtual bool grab() = 0;
  virtual void ungrab() = 0;
  // True while any pointer button is held.
  virtual bool buttons_down() = 0;
};

inline std::shared_ptr<CaptureSource> capture_source() { return ServiceSlot<CaptureSource>::get(); }
inline void set_capture_source(std::shared_ptr<CaptureSource> s) { ServiceSlot<CaptureSource>::set(std::move(s)); }

// The X11 form (XInput2 raw events on the root window, its own connection).
std::shared_ptr<CaptureSource> make_system_capture_source();

}  // namespace platform
