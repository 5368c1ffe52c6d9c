// Keyboard and mouse sharing over X11: the capture source and the key hook read XInput2 raw
// events selected on the root window, each over a connection of its own; the injector posts
// through XTest on its own connection. No GTK: the application, the test agent and the benchmarks
// link this.
#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>
#include <X11/extensions/XTest.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>

#include "platform/input_capture.h"
#include "platform/input_injector.h"
#include "platform/key_hook.h"
#include "platform/linux/system/x11_connection.h"

namespace platform {

namespace {

// One connection that receives raw input events from every device, with a wake-up pipe.
class RawInput {
 public:
  ~RawInput() {
    linux_shell::close_x11_display(dpy_);
    for (int fd : wake_)
      if (fd >= 0) ::close(fd);
  }

  bool open(bool motion, bool buttons, bool keys) {
    const auto setup = linux_shell::x11_setup_lock();
    dpy_ = XOpenDisplay(nullptr);
    if (!dpy_) return false;
    int event = 0, error = 0;
    if (!XQueryExtension(dpy_, "XInputExtension", &xi_opcode_, &event, &error)) return false;
    // 2.1 or later: raw events reach the root window's selection even during grabs.
    int major = 2, minor = 2;
    if (XIQueryVersion(dpy_, &major, &minor) != Success || major < 2 || (major == 2 && minor < 1)) return false;
    unsigned char mask_bits[XIMaskLen(XI_LASTEVENT)] = {};
    if (motion) XISetMask(mask_bits, XI_RawMotion);
    if (buttons) {
      XISetMask(mask_bits, XI_RawButtonPress);
      XISetMask(mask_bits, XI_RawButtonRelease);
    }
    if (keys) {
      XISetMask(mask_bits, XI_RawKeyPress);
      XISetMask(mask_bits, XI_RawKeyRelease);
    }
    // Raw events of the master devices: each device event arrives once, its source naming the
    // physical (or XTest) device. Device changes are watched on every device.
    unsigned char hier_bits[XIMaskLen(XI_LASTEVENT)] = {};
    XISetMask(hier_bits, XI_HierarchyChanged);
    XIEventMask masks[2] = {{XIAllMasterDevices, static_cast<int>(sizeof mask_bits), mask_bits},
                            {XIAllDevices, static_cast<int>(sizeof hier_bits), hier_bits}};
    root_ = DefaultRootWindow(dpy_);
    XISelectEvents(dpy_, root_, masks, 2);
    XSync(dpy_, False);
    if (::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) return false;
    load_devices();
    return true;
  }

  Display* dpy() const { return dpy_; }
  Window root() const { return root_; }

  void wake() {
    if (wake_[1] >= 0) (void)!::write(wake_[1], "w", 1);
  }

  // Waits for the next XInput2 event (returned with its data fetched; free with XFreeEventData),
  // at most `timeout`; false on time-out or wake-up. Core events (those a grab delivers) are
  // dropped on the way.
  bool wait(std::chrono::milliseconds timeout, XEvent& ev, Display* drain = nullptr) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      if (drain) discard_pending(drain);
      while (XPending(dpy_) > 0) {
        XNextEvent(dpy_, &ev);
        if (ev.type != GenericEvent || ev.xcookie.extension != xi_opcode_) continue;
        if (!XGetEventData(dpy_, &ev.xcookie)) continue;
        if (ev.xcookie.evtype == XI_HierarchyChanged) {
          XFreeEventData(dpy_, &ev.xcookie);
          load_devices();
          continue;
        }
        return true;
      }
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd fds[3] = {{ConnectionNumber(dpy_), POLLIN, 0},
                       {wake_[0], POLLIN, 0},
                       {drain ? ConnectionNumber(drain) : -1, POLLIN, 0}};
      const int n = ::poll(fds, 3, static_cast<int>(left.count()));
      if (n < 0 && errno != EINTR) return false;
      if (fds[1].revents & POLLIN) {
        char buf[64];
        while (::read(wake_[0], buf, sizeof buf) > 0) {
        }
        return false;
      }
      if (fds[0].revents & (POLLHUP | POLLERR)) return false;
    }
  }

  static void discard_pending(Display* d) {
    while (XPending(d) > 0) {
      XEvent e;
      XNextEvent(d, &e);
    }
  }

  bool synthetic(int sourceid) const { return xtest_ids_.count(sourceid) > 0; }

  // The raw event's first two valuators (absent ones are 0), as the server reports them after
  // its own transformation.
  static void two_values(const XIRawEvent* raw, double& a, double& b) {
    a = b = 0;
    const double* v = raw->valuators.values;
    for (int i = 0; i < raw->valuators.mask_len * 8 && i < 2; ++i) {
      if (XIMaskIsSet(raw->valuators.mask, i)) {
        (i == 0 ? a : b) = *v;
        ++v;
      }
    }
  }

 private:
  void load_devices() {
    xtest_ids_.clear();
    int n = 0;
    XIDeviceInfo* info = XIQueryDevice(dpy_, XIAllDevices, &n);
    if (!info) return;
    for (int i = 0; i < n; ++i) {
      if (info[i].name && std::strstr(info[i].name, "XTEST")) xtest_ids_[info[i].deviceid] = true;
    }
    XIFreeDeviceInfo(info);
  }

  Display* dpy_ = nullptr;
  Window root_ = 0;
  int xi_opcode_ = 0;
  int wake_[2] = {-1, -1};
  std::map<int, bool> xtest_ids_;
};

// The grab is held on a second connection: the server does not send raw events to the client that
// holds a core grab, while every other client that selected them keeps receiving them. What the
// grab delivers to its connection is read and dropped.
class X11CaptureSource : public CaptureSource {
 public:
  ~X11CaptureSource() override { linux_shell::close_x11_display(grab_dpy_); }
  bool start() override {
    if (!in_.open(true, true, true)) return false;
    const auto setup = linux_shell::x11_setup_lock();
    grab_dpy_ = XOpenDisplay(nullptr);
    return grab_dpy_ != nullptr;
  }

  std::optional<CaptureEvent> next(std::chrono::milliseconds timeout) override {
    XEvent ev;
    if (!in_.wait(timeout, ev, grab_dpy_)) return std::nullopt;
    const auto* raw = static_cast<const XIRawEvent*>(ev.xcookie.data);
    CaptureEvent out;
    out.synthetic = in_.synthetic(raw->sourceid);
    switch (ev.xcookie.evtype) {
      case XI_RawMotion:
        out.kind = CaptureEvent::Kind::Motion;
        RawInput::two_values(raw, out.dx, out.dy);
        break;
      case XI_RawButtonPress:
      case XI_RawButtonRelease:
        out.kind = CaptureEvent::Kind::Button;
        out.button = raw->detail;
        out.press = ev.xcookie.evtype == XI_RawButtonPress;
        break;
      default:
        out.kind = CaptureEvent::Kind::Key;
        out.keycode = static_cast<std::uint32_t>(raw->detail);
        out.press = ev.xcookie.evtype == XI_RawKeyPress;
        break;
    }
    XFreeEventData(in_.dpy(), &ev.xcookie);
    return out;
  }

  void wake() override { in_.wake(); }

  bool grab() override {
    Display* d = grab_dpy_;
    const int p =
        XGrabPointer(d, DefaultRootWindow(d), False, 0, GrabModeAsync, GrabModeAsync, None, None, CurrentTime);
    if (p != GrabSuccess) return false;
    const int k = XGrabKeyboard(d, DefaultRootWindow(d), False, GrabModeAsync, GrabModeAsync, CurrentTime);
    if (k != GrabSuccess) {
      XUngrabPointer(d, CurrentTime);
      XFlush(d);
      return false;
    }
    XFlush(d);
    return true;
  }

  void ungrab() override {
    XUngrabKeyboard(grab_dpy_, CurrentTime);
    XUngrabPointer(grab_dpy_, CurrentTime);
    XFlush(grab_dpy_);
  }

  bool buttons_down() override {
    Window r = 0, c = 0;
    int rx = 0, ry = 0, wx = 0, wy = 0;
    unsigned mask = 0;
    if (!XQueryPointer(in_.dpy(), in_.root(), &r, &c, &rx, &ry, &wx, &wy, &mask)) return false;
    return (mask & (Button1Mask | Button2Mask | Button3Mask)) != 0;
  }

 private:
  RawInput in_;
  Display* grab_dpy_ = nullptr;
};

class X11KeyHookSource : public KeyHookSource {
 public:
  bool start() override { return in_.open(true, false, true); }

  std::optional<HookEvent> next(std::chrono::milliseconds timeout) override {
    XEvent ev;
    if (!in_.wait(timeout, ev)) return std::nullopt;
    const auto* raw = static_cast<const XIRawEvent*>(ev.xcookie.data);
    HookEvent out;
    if (ev.xcookie.evtype == XI_RawMotion) {
      XFreeEventData(in_.dpy(), &ev.xcookie);
      out.kind = HookEvent::Kind::PointerMove;
      Window r = 0, c = 0;
      int rx = 0, ry = 0, wx = 0, wy = 0;
      unsigned mask = 0;
      if (!XQueryPointer(in_.dpy(), in_.root(), &r, &c, &rx, &ry, &wx, &wy, &mask)) return std::nullopt;
      out.x = rx;
      out.y = ry;
      return out;
    }
    out.kind = HookEvent::Kind::Key;
    out.keycode = static_cast<std::uint32_t>(raw->detail);
    out.press = ev.xcookie.evtype == XI_RawKeyPress;
    out.synthetic = in_.synthetic(raw->sourceid);
    XFreeEventData(in_.dpy(), &ev.xcookie);
    return out;
  }

 private:
  RawInput in_;
};

class X11Injector : public InputInjector {
 public:
  ~X11Injector() override { linux_shell::close_x11_display(dpy_); }
  bool open() override {
    const auto setup = linux_shell::x11_setup_lock();
    dpy_ = XOpenDisplay(nullptr);
    if (!dpy_) return false;
    int ev = 0, err = 0, maj = 0, min = 0;
    if (!XTestQueryExtension(dpy_, &ev, &err, &maj, &min)) return false;
    // Our postings go through even while another client holds a server grab.
    XTestGrabControl(dpy_, True);
    return true;
  }
  void move_relative(int dx, int dy) override { XTestFakeRelativeMotionEvent(dpy_, dx, dy, CurrentTime); }
  void move_to(int x, int y) override { XTestFakeMotionEvent(dpy_, -1, coord(x), coord(y), CurrentTime); }
  void warp(int x, int y) override {
    XWarpPointer(dpy_, None, DefaultRootWindow(dpy_), 0, 0, 0, 0, coord(x), coord(y));
  }
  void button(PointerButton b, bool down) override {
    XTestFakeButtonEvent(dpy_, b == PointerButton::Left ? 1 : 3, down ? True : False, CurrentTime);
  }
  void wheel(int vertical, int horizontal) override {
    click_steps(vertical > 0 ? 4 : 5, std::abs(vertical));
    click_steps(horizontal > 0 ? 6 : 7, std::abs(horizontal));
  }
  void key(std::uint32_t keycode, bool down) override {
    if (keycode < 8 || keycode > 255) return;
    XTestFakeKeyEvent(dpy_, keycode, down ? True : False, CurrentTime);
  }
  void flush() override { XFlush(dpy_); }

 private:
  static int coord(int v) { return std::clamp(v, -32768, 32767); }
  void click_steps(unsigned button, int n) {
    for (int i = 0; i < n; ++i) {
      XTestFakeButtonEvent(dpy_, button, True, CurrentTime);
      XTestFakeButtonEvent(dpy_, button, False, CurrentTime);
    }
  }
  Display* dpy_ = nullptr;
};

}  // namespace

std::shared_ptr<CaptureSource> make_system_capture_source() { return std::make_shared<X11CaptureSource>(); }
std::shared_ptr<KeyHookSource> make_system_key_hook_source() { return std::make_shared<X11KeyHookSource>(); }
std::shared_ptr<InputInjector> make_system_input_injector() { return std::make_shared<X11Injector>(); }

}  // namespace platform
