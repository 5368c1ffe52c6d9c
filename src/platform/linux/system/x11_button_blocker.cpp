// The mouse-button default blocker over the X protocol (XCB, a connection of its own): synchronous
// passive grabs of the chosen buttons on the root window with any modifiers. A grabbed press
// freezes the pointer until we answer: AsyncPointer keeps the grab, so the press and everything up
// to the last button's release come to us and go nowhere else (dropped); ReplayPointer gives the
// press back to the window it was going to and ends the grab (replayed). Checked requests tell a
// grab refused by the server (another client holds it) without any process-wide error handler.
//
// Two threads. The event thread answers every grabbed press and changes the grabs; it never runs
// a hook that may wait (the buttons to grab come from the settings file, under the settings lock)
// nor writes the log: while it waits, every click of every mouse waits with it. The refresh thread
// asks the hooks every `refresh`, publishes what it read (a snapshot) and wakes the event thread,
// which applies the latest snapshot between clicks; it also writes the event thread's log lines.
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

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
    // Non-blocking: a refresh never waits for the event thread to drain its wake-ups.
    if (::pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) {
      xcb_disconnect(conn);
      return false;
    }
    wake_read_ = wake[0];
    wake_write_ = wake[1];
    stop_ = false;
    {
      std::lock_guard sl(shared_m_);
      pending_.reset();
      notes_.clear();
    }
    thread_ = std::thread([this, conn, root = it.data->root, press = hooks.press] { run(conn, root, press); });
    refresher_ = std::thread([this, hooks = std::move(hooks)] { refresh_loop(hooks); });
    return true;
  }

  void stop() override {
    std::thread t;
    std::thread r;
    {
      std::lock_guard lk(m_);
      if (!thread_.joinable()) return;
      {
        std::lock_guard sl(shared_m_);
        stop_ = true;
      }
      shared_cv_.notify_all();
      wake();
      t = std::move(thread_);
      r = std::move(refresher_);
    }
    t.join();  // the grabs go first: the pointer is free even while a refresh still reads
    r.join();
    ::close(wake_read_);
    ::close(wake_write_);
  }

 private:
  void wake() {
    char c = 1;
    (void)!::write(wake_write_, &c, 1);  // a full pipe already holds a wake-up
  }

  // The refresh thread: reads what to grab, where a wait holds no click.
  void refresh_loop(const ButtonBlockHooks& hooks) {
    std::unique_lock lk(shared_m_);
    while (!stop_) {
      std::vector<std::string> notes;
      notes.swap(notes_);
      lk.unlock();
      for (auto& n : notes) utils::print_log(LogLevel::WARNING, LogCategory::QuickStart, std::move(n));
      std::set<unsigned> want;
      try {
        const bool aside = hooks.stand_aside && hooks.stand_aside();
        if (!aside && hooks.buttons)
          for (unsigned b : hooks.buttons())
            if (b >= 1 && b <= 255) want.insert(b);
      } catch (...) {
        want.clear();  // the decision failed: block nothing rather than guess
      }
      lk.lock();
      pending_ = std::move(want);
      wake();
      shared_cv_.wait_for(lk, hooks.refresh, [this] { return stop_.load() || !notes_.empty(); });
    }
  }

  void run(xcb_connection_t* conn, xcb_window_t root, const std::function<bool(unsigned)>& press) {
    std::set<unsigned> grabbed;
    std::set<unsigned> refused;  // logged once, left unblocked
    ButtonBlockTracker tracker;

    // Brings the grabs to `want`; only requests to the X server, no hook and no log.
    auto apply = [&](const std::set<unsigned>& want) {
      std::vector<std::string> notes;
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
            notes.push_back("Mouse button " + std::to_string(b) + " is grabbed by another program (X error " +
                            std::to_string(err->error_code) + "); it is not blocked");
          std::free(err);
          continue;
        }
        refused.erase(b);
        grabbed.insert(b);
      }
      xcb_flush(conn);
      if (notes.empty()) return;
      {
        std::lock_guard sl(shared_m_);
        for (auto& n : notes) notes_.push_back(std::move(n));
      }
      shared_cv_.notify_all();  // the refresh thread writes them
    };

    const int xfd = xcb_get_file_descriptor(conn);
    while (!stop_) {
      // Grabs change only between clicks: never while our grab holds a dropped press.
      if (!tracker.any_dropped_held()) {
        std::optional<std::set<unsigned>> want;
        {
          std::lock_guard sl(shared_m_);
          want.swap(pending_);
        }
        if (want) apply(*want);
      }
      if (xcb_connection_has_error(conn)) break;

      xcb_generic_event_t* ev = xcb_poll_for_event(conn);
      if (!ev) {
        pollfd fds[2] = {{xfd, POLLIN, 0}, {wake_read_, POLLIN, 0}};
        ::poll(fds, 2, -1);
        if (fds[1].revents & POLLIN) {
          char buf[64];
          while (::read(wake_read_, buf, sizeof buf) > 0) {
          }
        }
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
            drop = press && press(button);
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

  std::mutex m_;  // start and stop
  std::thread thread_;
  std::thread refresher_;
  std::atomic<bool> stop_{false};
  // Between the two threads, held only to hand a value over: the latest snapshot not yet applied
  // and the event thread's log lines.
  std::mutex shared_m_;
  std::condition_variable shared_cv_;
  std::optional<std::set<unsigned>> pending_;
  std::vector<std::string> notes_;
  int wake_read_ = -1;
  int wake_write_ = -1;
};

}  // namespace

std::shared_ptr<ButtonBlocker> make_x11_button_blocker() { return std::make_shared<X11ButtonBlocker>(); }

}  // namespace platform
