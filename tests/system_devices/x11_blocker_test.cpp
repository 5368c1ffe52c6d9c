// The X11 button blocker on a private Xvfb: `xdotool click` presses observed by an XInput2
// recorder on the root window. A bound, marked button's press and release never arrive; otherwise
// they are replayed and arrive; unbound buttons are never held; a button another client grabbed
// first is left alone; the blocker stands aside on request; a save that holds the settings file
// never holds a click. Every wait polls a fact with a deadline.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <thread>

#include "global/globals.h"
#include "platform/button_blocker.h"
#include "platform/opener.h"
#include "service/devices/mouse_block.h"
#include "service/installed/settings.h"
#include "support/gate.h"
#include "support/temp_dir.h"

// Xlib last: its macros (None, Bool, Status) must not reach the headers above.
#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>

namespace {

namespace mac = service::device_listener::mac;
using namespace std::chrono_literals;

// Button presses and releases delivered to the root window, as XInput2 events.
class Recorder {
 public:
  Recorder() {
    dpy_ = XOpenDisplay(nullptr);
    if (!dpy_) return;
    int ev = 0, err = 0;
    if (!XQueryExtension(dpy_, "XInputExtension", &opcode_, &ev, &err)) return;
    unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
    XISetMask(bits, XI_ButtonPress);
    XISetMask(bits, XI_ButtonRelease);
    XIEventMask mask{XIAllMasterDevices, sizeof bits, bits};
    XISelectEvents(dpy_, DefaultRootWindow(dpy_), &mask, 1);
    XSync(dpy_, False);
    ok_ = true;
    thread_ = std::thread([this] { loop(); });
  }
  ~Recorder() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (dpy_) XCloseDisplay(dpy_);
  }
  bool ok() const { return ok_; }
  // The next recorded event ("+3" press, "-3" release) within the deadline, or "".
  std::string next(std::chrono::milliseconds within = 5s) {
    auto end = std::chrono::steady_clock::now() + within;
    while (std::chrono::steady_clock::now() < end) {
      {
        std::lock_guard lk(m_);
        if (!seen_.empty()) {
          auto s = seen_.front();
          seen_.pop_front();
          return s;
        }
      }
      std::this_thread::sleep_for(2ms);
    }
    return "";
  }

 private:
  void loop() {
    while (!stop_) {
      while (XPending(dpy_)) {
        XEvent e;
        XNextEvent(dpy_, &e);
        if (e.xcookie.type == GenericEvent && e.xcookie.extension == opcode_ && XGetEventData(dpy_, &e.xcookie)) {
          auto* d = static_cast<XIDeviceEvent*>(e.xcookie.data);
          if (e.xcookie.evtype == XI_ButtonPress || e.xcookie.evtype == XI_ButtonRelease) {
            std::lock_guard lk(m_);
            seen_.push_back((e.xcookie.evtype == XI_ButtonPress ? "+" : "-") + std::to_string(d->detail));
          }
          XFreeEventData(dpy_, &e.xcookie);
        }
      }
      std::this_thread::sleep_for(1ms);
    }
  }

  Display* dpy_ = nullptr;
  int opcode_ = 0;
  bool ok_ = false;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex m_;
  std::deque<std::string> seen_;
};

void click(unsigned button) {
  auto pid = platform::spawn_process({"xdotool", "click", std::to_string(button)}, false);
  ASSERT_TRUE(pid.ok()) << pid.error();
  int status = 0;
  ::waitpid(*pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

// True once `button` can be grabbed by another client, i.e. the blocker holds no grab on it.
bool grab_free(unsigned button) {
  Display* d = XOpenDisplay(nullptr);
  static std::atomic<bool> failed;
  failed = false;
  auto old = XSetErrorHandler([](Display*, XErrorEvent* e) {
    if (e->error_code == BadAccess) failed = true;
    return 0;
  });
  XGrabButton(d, button, AnyModifier, DefaultRootWindow(d), False, ButtonPressMask, GrabModeAsync, GrabModeAsync, None,
              None);
  XSync(d, False);
  XSetErrorHandler(old);
  XCloseDisplay(d);
  return !failed;
}

bool eventually(const std::function<bool()>& f, std::chrono::milliseconds within = 5s) {
  auto end = std::chrono::steady_clock::now() + within;
  while (std::chrono::steady_clock::now() < end) {
    if (f()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return f();
}

class X11Blocker : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no X display";
    now_ = mac::Clock::time_point{} + 1h;
    mac::set_block_clock([this] { return now_.load(); });
    mac::MOUSE_DEFAULT_BLOCK_UNTIL().clear();
  }
  void TearDown() override {
    if (blocker) blocker->stop();
    mac::set_block_clock(nullptr);
    mac::MOUSE_DEFAULT_BLOCK_UNTIL().clear();
  }
  void start(std::vector<unsigned> buttons) {
    blocker = platform::make_x11_button_blocker();
    platform::ButtonBlockHooks hooks;
    hooks.buttons = [buttons] { return buttons; };
    hooks.stand_aside = [this] { return aside.load(); };
    hooks.press = [](unsigned b) { return mac::decide_press(b, false); };
    hooks.refresh = 20ms;
    ASSERT_TRUE(blocker->start(std::move(hooks)));
    for (unsigned b : buttons) ASSERT_TRUE(eventually([&] { return !grab_free(b); })) << b;
  }
  void mark(const std::string& name) { mac::MOUSE_DEFAULT_BLOCK_UNTIL().mark(name, now_.load()); }

  std::atomic<mac::Clock::time_point> now_;
  std::atomic<bool> aside{false};
  std::shared_ptr<platform::ButtonBlocker> blocker;
};

TEST_F(X11Blocker, DropsAMarkedButtonAndReplaysItOtherwise) {
  Recorder rec;
  ASSERT_TRUE(rec.ok());
  start({3, 8});

  click(3);  // grabbed, not marked: replayed where it was going
  EXPECT_EQ(rec.next(), "+3");
  EXPECT_EQ(rec.next(), "-3");

  mark("MOUSE_RIGHT");
  click(3);  // dropped, press and release
  click(1);  // never grabbed: arrives, and nothing of button 3 before it
  EXPECT_EQ(rec.next(), "+1");
  EXPECT_EQ(rec.next(), "-1");

  mark("MOUSE_5");  // a side button's name blocks X button 8
  click(8);
  click(2);
  EXPECT_EQ(rec.next(), "+2");
  EXPECT_EQ(rec.next(), "-2");

  now_ = now_.load() + 301ms;  // the blocks ended
  click(3);
  EXPECT_EQ(rec.next(), "+3");
  EXPECT_EQ(rec.next(), "-3");
  EXPECT_EQ(rec.next(200ms), "");
}

TEST_F(X11Blocker, StandsAsideAndLeavesOtherClientsGrabsAlone) {
  Recorder rec;
  ASSERT_TRUE(rec.ok());
  start({3});
  aside = true;
  ASSERT_TRUE(eventually([] { return grab_free(3); }));
  mark("MOUSE_RIGHT");
  click(3);
  EXPECT_EQ(rec.next(), "+3");
  EXPECT_EQ(rec.next(), "-3");
  aside = false;
  ASSERT_TRUE(eventually([] { return !grab_free(3); }));
  click(3);
  click(1);
  EXPECT_EQ(rec.next(), "+1");

  // Another client holds button 2 first: the blocker's grab is refused and it goes on. (Its own
  // probes of a button, grab_free, may also collide with a refresh; a refused grab is retried.)
  Display* other = XOpenDisplay(nullptr);
  XGrabButton(other, 2, AnyModifier, DefaultRootWindow(other), False, ButtonPressMask, GrabModeAsync, GrabModeAsync,
              None, None);
  XSync(other, False);
  blocker->stop();
  platform::ButtonBlockHooks hooks;
  hooks.buttons = [] { return std::vector<unsigned>{2, 3}; };
  hooks.press = [](unsigned b) { return mac::decide_press(b, false); };
  hooks.refresh = 20ms;
  ASSERT_TRUE(blocker->start(std::move(hooks)));
  ASSERT_TRUE(eventually([] { return !grab_free(3); }));
  mark("MOUSE_MIDDLE");
  click(2);  // goes to the other client, whose grab it is
  bool got = eventually([&] {
    while (XPending(other)) {
      XEvent e;
      XNextEvent(other, &e);
      if (e.type == ButtonPress && e.xbutton.button == 2) return true;
    }
    return false;
  });
  EXPECT_TRUE(got);
  // Once the other client lets go, the blocker takes the button at a later refresh.
  XCloseDisplay(other);
  EXPECT_TRUE(eventually([] { return !grab_free(2); }));
}

// A save held inside its write (a slow fsync, a home folder that stalls) keeps the settings lock.
// The blocker's own reading of the settings waits for it; a click of a bound button meanwhile is
// answered all the same (replayed where it was going), not frozen until the disk answers.
TEST_F(X11Blocker, AnswersAPressWhileASaveHoldsTheSettingsFile) {
  testsupport::TempDir home;
  global::set_data_dir_for_tests(home.path() / ".Orvantis_Screen");
  namespace inst = service::installed;
  ASSERT_EQ(inst::update_quick_start([](inst::MervidKeyJsonConf& c) {
              c.keys[42]["MOUSE_RIGHT"] = {inst::MervidKeyBind{}};
              return true;
            }),
            inst::UpdateResult::Saved);

  Recorder rec;
  ASSERT_TRUE(rec.ok());
  std::atomic<int> refreshes{0};
  std::atomic<int> refreshes_done{0};
  blocker = platform::make_x11_button_blocker();
  platform::ButtonBlockHooks hooks = mac::blocker_hooks();  // the program's own: buttons from the settings
  hooks.buttons = [read = hooks.buttons, &refreshes, &refreshes_done] {
    ++refreshes;
    auto buttons = read();
    ++refreshes_done;
    return buttons;
  };
  hooks.refresh = 20ms;
  ASSERT_TRUE(blocker->start(std::move(hooks)));
  ASSERT_TRUE(eventually([] { return !grab_free(3); })) << "the bound right button is grabbed";

  testsupport::Gate in_write;
  inst::set_settings_file_hook_for_tests([&](inst::SettingsFileStep step) {
    if (step == inst::SettingsFileStep::Write) in_write.pass();
  });
  std::thread save([] { inst::update_quick_start([](inst::MervidKeyJsonConf&) { return true; }); });
  ASSERT_TRUE(in_write.wait_until_inside());
  // A refresh that begins now waits on the lock the save holds (or one that began just before the
  // save took it is waiting there already).
  const int before = refreshes.load();
  ASSERT_TRUE(eventually([&] { return refreshes.load() > before || refreshes.load() > refreshes_done.load(); }));

  click(3);
  EXPECT_EQ(rec.next(), "+3") << "the press was not answered while the save held the settings";
  EXPECT_EQ(rec.next(), "-3");

  in_write.release();
  save.join();
  inst::set_settings_file_hook_for_tests(nullptr);
  blocker->stop();
}

}  // namespace
