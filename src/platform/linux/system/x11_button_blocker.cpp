// The mouse-button default blocker over the X protocol (XCB, a connection of its own): synchronous
// passive grabs of the chosen buttons on the root window with any modifiers. A grabbed press
// freezes the pointer until we answer: AsyncPointer keeps the grab, so the press and everything up
// to the last button's release come to us and go nowhere else (dropped); ReplayPointer gives the
// press back to the window it was going to and ends the grab (replayed). Checked requests tell a
// grab refused by the server (another client holds it) without any process-wide error handler.
#include <poll.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <set>
#include <thread>

#include "platform/button_blocker.h"
#include "utils/log.h"

namespace platform {
namespace {

using utils::LogCategory;
using utils::LogLevel;

class X11ButtonBlocker : public ButtonBlocker {
 public:
  ~X11ButtonBlocker() override { stop(); }

  bool start(ButtonBlockHooks hooks) override {
    std::lock_guard lk(m_);
    if (thread_.joinable()) return true;
    int screen_num = 0;
    xcb_connection_t* conn = xcb_connect(nullptr, &screen_num);
    if (!conn || xcb_connection_has_error(conn)) {
      if (conn) xcb_disconnect(conn);
      return false;
    }
    xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(conn));
    for (int i = 0; i < screen_num && it.rem; ++i) xcb_screen_next(&it);
    if (!it.rem) {
      xcb_disconnect(conn);
      return false;
    }
    int wake[2];
    if (::pipe(wake) != 0) {
      xcb_disconnect(conn);
      return false;
    }
    wake_read_ = wake[0];
    wake_write_ = wake[1];
    stop_ = false;
    thread_ = std::thread([this, conn, root = it.data->root, hooks = std::move(hooks)] { run(conn, root, hooks); });
    return true;
  }

  void stop() override {
    std::thread t;
    {
      std::lock_guard lk(m_);
      if (!thread_.joinable()) return;
      stop_ = true;
      char c = 1;
      (void)!::write(wake_write_, &c, 1);
      t = std::move(thread_);
    }
    t.join();
    ::close(wake_read_);
    ::close(wake_write_);
  }

 private:
  void run(xcb_connection_t* conn, xcb_window_t root, const ButtonBlockHooks& hooks) {
    std::set<unsigned> grabbed;
    std::set<unsigned> refused;  // logged once, left unblocked
    ButtonBlockTracker tracker;
    auto next_refresh = std::chrono::steady_clock::now();

    auto refresh = [&] {
      std::set<unsigned> want;
      bool aside = false;
      try {
        aside = hooks.stand_aside && hooks.stand_aside();
        if (!aside && hooks.buttons)
          for (unsigned b : hooks.buttons())
            if (b >= 1 && b <= 255) want.insert(b);
      } catch (...) {
        want.clear();  // the decision failed: block nothing rather than guess
      }
      for (auto it = grabbed.begin(); it != grabbed.end();) {
        if (want.count(*it)) {
          ++it;
          continue;
        }
        xcb_ungrab_button(conn, static_cast<std::uint8_t>(*it), root, XCB_MOD_MASK_ANY);
        it = grabbed.erase(it);
      }
      for (unsigned b : want) {
        // A button another program holds is tried again at each refresh (that program may let
        // go, or its hold may have been a moment's), but reported only once.
        if (grabbed.count(b)) continue;
        auto cookie = xcb_grab_button_checked(
            conn, 0, root, XCB_EVENT_MASK_BUTTON_PRESS | XCB_EVENT_MASK_BUTTON_RELEASE, XCB_GRAB_MODE_SYNC,
            XCB_GRAB_MODE_ASYNC, XCB_NONE, XCB_NONE, static_cast<std::uint8_t>(b), XCB_MOD_MASK_ANY);
        if (xcb_generic_error_t* err = xcb_request_check(conn, cookie)) {
          if (refused.insert(b).second)
            utils::print_log(LogLevel::WARNING, LogCategory::QuickStart,
                             "Mouse button " + std::to_string(b) + " is grabbed by another program (X error " +
                                 std::to_string(err->error_code) + "); it is not blocked");
          std::free(err);
          continue;
        }
        refused.erase(b);
        grabbed.insert(b);
      }
      xcb_flush(conn);
    };

    const int xfd = xcb_get_file_descriptor(conn);
    while (!stop_) {
      const auto now = std::chrono::steady_clock::now();
      // Grabs change only between clicks: never while our grab holds a dropped press.
      if (now >= next_refresh && !tracker.any_dropped_held()) {
        refresh();
        next_refresh = now + hooks.refresh;
      }
      if (xcb_connection_has_error(conn)) break;

      xcb_generic_event_t* ev = xcb_poll_for_event(conn);
      if (!ev) {
        auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(next_refresh - std::chrono::steady_clock::now());
        pollfd fds[2] = {{xfd, POLLIN, 0}, {wake_read_, POLLIN, 0}};
        ::poll(fds, 2, static_cast<int>(std::max<long long>(1, left.count())));
        continue;
      }
      const std::uint8_t type = ev->response_type & 0x7F;
      if (type == XCB_BUTTON_PRESS) {
        auto* p = reinterpret_cast<xcb_button_press_event_t*>(ev);
        const unsigned button = p->detail;
        if (tracker.any_dropped_held()) {
          tracker.on_press(button, true);  // inside our active grab: it goes nowhere else
        } else {
          bool drop = false;
          try {
            drop = hooks.press && hooks.press(button);
          } catch (...) {
            drop = false;  // a decision that fails lets the click through: never swallow a click on a guess
          }
          tracker.on_press(button, drop);
          xcb_allow_events(conn, drop ? XCB_ALLOW_ASYNC_POINTER : XCB_ALLOW_REPLAY_POINTER, p->time);
          if (!drop) tracker.on_release(button);  // its release goes with the replayed press
          xcb_flush(conn);
        }
      } else if (type == XCB_BUTTON_RELEASE) {
        auto* r = reinterpret_cast<xcb_button_release_event_t*>(ev);
        tracker.on_release(r->detail);  // only releases of dropped presses reach us
      }
      std::free(ev);
    }

    for (unsigned b : grabbed) xcb_ungrab_button(conn, static_cast<std::uint8_t>(b), root, XCB_MOD_MASK_ANY);
    // Never leave the pointer frozen or grabbed behind us.
    xcb_allow_events(conn, XCB_ALLOW_ASYNC_POINTER, XCB_CURRENT_TIME);
    xcb_ungrab_pointer(conn, XCB_CURRENT_TIME);
    xcb_flush(conn);
    xcb_disconnect(conn);
  }

  std::mutex m_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  int wake_read_ = -1;
  int wake_write_ = -1;
};

}  // namespace

std::shared_ptr<ButtonBlocker> make_x11_button_blocker() { return std::make_shared<X11ButtonBlocker>(); }

}  // namespace platform
