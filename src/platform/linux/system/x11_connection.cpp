#include "platform/linux/system/x11_connection.h"

namespace platform::linux_shell {

namespace {
std::mutex& setup_mutex() {
  static std::mutex m;
  return m;
}
}  // namespace

std::unique_lock<std::mutex> x11_setup_lock() { return std::unique_lock(setup_mutex()); }

void close_x11_display(Display* dpy) {
  if (!dpy) return;
  std::lock_guard lk(setup_mutex());
  XCloseDisplay(dpy);
}

}  // namespace platform::linux_shell
