#pragma once
// The input-synthesis facility: pointer motion, buttons, wheel and keys posted as if they came
// from a device. Used by one thread only (the injection thread), which calls open() first. The X11
// form (XTest, its own connection) lives in src/platform/linux; tests install a recording fake.
#include <cstdint>
#include <memory>

#include "platform/service_slot.h"

namespace platform {

enum class PointerButton : std::uint8_t { Left, Right };

class InputInjector {
 public:
  virtual ~InputInjector() = default;
  // Creates the facility on the calling thread; false when it cannot be used.
  virtual bool open() = 0;
  virtual void move_relative(int dx, int dy) = 0;
  virtual void move_to(int x, int y) = 0;
  // Places the cursor without a device motion.
  virtual void warp(int x, int y) = 0;
  virtual void button(PointerButton b, bool down) = 0;
  // Wheel steps, positive up (vertical) and left (horizontal).
  virtual void wheel(int vertical, int horizontal) = 0;
  // A key by the system's key code (X11: evdev code + 8).
  virtual void key(std::uint32_t keycode, bool down) = 0;
  // Sends what was posted (called when the queue runs dry).
  virtual void flush() = 0;
};

inline std::shared_ptr<InputInjector> input_injector() { return ServiceSlot<InputInjector>::get(); }
inline void set_input_injector(std::shared_ptr<InputInjector> i) { ServiceSlot<InputInjector>::set(std::move(i)); }

std::shared_ptr<InputInjector> make_system_input_injector();

}  // namespace platform
