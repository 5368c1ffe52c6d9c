// Display list over XRandR and the cursor over Xlib. Each object keeps its own X connection,
// opened on first use and used under its own mutex, never shared with GTK.
#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>

#include <cmath>
#include <mutex>

#include "platform/cursor.h"
#include "platform/displays.h"
#include "platform/linux/system/x11_connection.h"

namespace platform {

namespace {

// A point coordinate as an X screen coordinate: truncated toward zero and kept inside the
// protocol's 16-bit range, so no double (NaN, or the far edge of a huge combined width) is ever
// converted out of range.
int to_coordinate(double v) {
  if (std::isnan(v)) return 0;
  if (v <= -32768.0) return -32768;
  if (v >= 32767.0) return 32767;
  return static_cast<int>(v);
}

class XrandrDisplays : public Displays {
 public:
  std::optional<std::vector<DisplayInfo>> list() override {
    std::lock_guard lk(m_);
    // A connection of its own for one question: opened, asked and closed under the setup lock.
    const auto setup = linux_shell::x11_setup_lock();
    Display* dpy = XOpenDisplay(nullptr);
    if (!dpy) return std::nullopt;
    std::vector<DisplayInfo> out;
    Window root = DefaultRootWindow(dpy);
    int event_base = 0, error_base = 0;
    if (XRRQueryExtension(dpy, &event_base, &error_base)) {
      int n = 0;
      XRRMonitorInfo* monitors = XRRGetMonitors(dpy, root, True, &n);
      if (monitors) {
        for (int i = 0; i < n; ++i) {
          out.push_back({static_cast<double>(monitors[i].width), static_cast<double>(monitors[i].height),
                         monitors[i].primary != 0, static_cast<double>(monitors[i].x),
                         static_cast<double>(monitors[i].y)});
        }
        XRRFreeMonitors(monitors);
      }
    }
    if (out.empty()) {
      // No RandR monitors (an old server, or a bare virtual screen): the screen itself is the display.
      int screen = DefaultScreen(dpy);
      out.push_back(
          {static_cast<double>(DisplayWidth(dpy, screen)), static_cast<double>(DisplayHeight(dpy, screen)), true});
    }
    XCloseDisplay(dpy);
    return out;
  }

 private:
  std::mutex m_;
};

class X11Cursor : public Cursor {
 public:
  ~X11Cursor() override { linux_shell::close_x11_display(dpy_); }

  std::optional<std::pair<double, double>> position() override {
    std::lock_guard lk(m_);
    if (!open()) return std::nullopt;
    Window root_ret = 0, child = 0;
    int rx = 0, ry = 0, wx = 0, wy = 0;
    unsigned mask = 0;
    if (!XQueryPointer(dpy_, DefaultRootWindow(dpy_), &root_ret, &child, &rx, &ry, &wx, &wy, &mask))
      return std::nullopt;
    return std::pair{static_cast<double>(rx), static_cast<double>(ry)};
  }

  void warp(double x, double y) override {
    std::lock_guard lk(m_);
    if (!open()) return;
    XWarpPointer(dpy_, None, DefaultRootWindow(dpy_), 0, 0, 0, 0, to_coordinate(x), to_coordinate(y));
    XFlush(dpy_);
  }

  // X has no switch that detaches mouse motion from the cursor: relative motion keeps arriving
  // through the input extension whatever the cursor does, and the capture side warps the cursor
  // back to its anchor after each forwarded motion, which pins it the same way.
  void associate(bool) override {}

 private:
  bool open() {
    if (!dpy_) {
      const auto setup = linux_shell::x11_setup_lock();
      dpy_ = XOpenDisplay(nullptr);
    }
    return dpy_ != nullptr;
  }

  std::mutex m_;
  Display* dpy_ = nullptr;
};

}  // namespace

std::shared_ptr<Displays> make_system_displays() { return std::make_shared<XrandrDisplays>(); }
std::shared_ptr<Cursor> make_system_cursor() { return std::make_shared<X11Cursor>(); }

}  // namespace platform
