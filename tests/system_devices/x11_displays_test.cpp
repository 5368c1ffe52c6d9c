// The display list over XRandR on a private Xvfb: monitors set where they stand (a laptop offset
// below its external monitor) come back with their positions, which the crossing edge follows.
#include <gtest/gtest.h>

#include <vector>

#include "platform/displays.h"

#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>

namespace {

TEST(SystemDisplays, MonitorsComeBackWhereTheyStand) {
  Display* dpy = XOpenDisplay(nullptr);
  ASSERT_NE(dpy, nullptr);
  const Window root = DefaultRootWindow(dpy);
  struct Placed {
    const char* name;
    int x, y, width, height;
  };
  const Placed placed[] = {{"TOP", 0, 0, 1000, 500}, {"LOW", 200, 500, 600, 300}};
  for (const auto& p : placed) {
    XRRMonitorInfo* m = XRRAllocateMonitor(dpy, 0);
    m->name = XInternAtom(dpy, p.name, False);
    m->x = p.x;
    m->y = p.y;
    m->width = p.width;
    m->height = p.height;
    m->mwidth = p.width / 4;
    m->mheight = p.height / 4;
    XRRSetMonitor(dpy, root, m);
    XRRFreeMonitors(m);
  }
  XSync(dpy, False);

  const auto list = platform::make_system_displays()->list();
  ASSERT_TRUE(list.has_value());
  for (const auto& p : placed) {
    bool found = false;
    for (const auto& d : *list) {
      found |= d.x == p.x && d.y == p.y && d.width == p.width && d.height == p.height;
    }
    EXPECT_TRUE(found) << p.name;
  }

  for (const auto& p : placed) XRRDeleteMonitor(dpy, root, XInternAtom(dpy, p.name, False));
  XCloseDisplay(dpy);
}

}  // namespace
