#include "platform/linux/system/x11_input_probe.h"

#include "platform/input_access.h"
#include "platform/linux/system/x11_connection.h"

#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>
#include <X11/extensions/XTest.h>

namespace platform::linux_shell {

bool x11_input_access_available() {
  // Opened, asked and closed under the setup lock: the capture and injection threads may be
  // setting up their own connections at the same moment.
  const auto setup = x11_setup_lock();
  Display* display = XOpenDisplay(nullptr);
  if (!display) return false;
  int opcode = 0, event = 0, error = 0;
  bool xi2 = false;
  if (XQueryExtension(display, "XInputExtension", &opcode, &event, &error)) {
    int major = 2, minor = 0;
    xi2 = XIQueryVersion(display, &major, &minor) == Success && major >= 2;
  }
  int ev = 0, err = 0, maj = 0, min = 0;
  bool xtest = XTestQueryExtension(display, &ev, &err, &maj, &min);
  XCloseDisplay(display);
  return xi2 && xtest;
}

}  // namespace platform::linux_shell

namespace platform {

namespace {
class X11InputAccess : public InputAccess {
 public:
  bool available() override { return linux_shell::x11_input_access_available(); }
};
}  // namespace

std::shared_ptr<InputAccess> make_system_input_access() { return std::make_shared<X11InputAccess>(); }

}  // namespace platform
