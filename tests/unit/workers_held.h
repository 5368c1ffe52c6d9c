#pragma once
// Holds every worker of the process's runtime for a scope: what a test posts to the runtime meanwhile
// waits, as it would behind a burst of other work.
#include <boost/asio/post.hpp>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "lib/runtime.h"

namespace unit_test {

// Every worker of the process's runtime waits inside a handler until released. The handlers share
// their state, so one still waking up after this object is gone finds it alive.
class RuntimeWorkersHeld {
 public:
  RuntimeWorkersHeld() {
    // The runtime has one worker per hardware thread, at least two.
    const unsigned workers = std::max(2u, std::thread::hardware_concurrency());
    for (unsigned i = 0; i < workers; ++i) {
      boost::asio::post(lib::Runtime::global().io(), [s = s_] {
        std::unique_lock lk(s->m);
        ++s->entered;
        s->cv.notify_all();
        s->cv.wait(lk, [&] { return s->released; });
      });
    }
    std::unique_lock lk(s_->m);
    all_held_ = s_->cv.wait_for(lk, std::chrono::seconds(30), [&] { return s_->entered == workers; });
  }
  ~RuntimeWorkersHeld() { release(); }
  RuntimeWorkersHeld(const RuntimeWorkersHeld&) = delete;
  RuntimeWorkersHeld& operator=(const RuntimeWorkersHeld&) = delete;
  bool all_held() const { return all_held_; }
  void release() {
    std::lock_guard lk(s_->m);
    s_->released = true;
    s_->cv.notify_all();
  }

 private:
  struct Shared {
    std::mutex m;
    std::condition_variable cv;
    unsigned entered = 0;
    bool released = false;
  };
  std::shared_ptr<Shared> s_ = std::make_shared<Shared>();
  bool all_held_ = false;
};

}  // namespace unit_test
