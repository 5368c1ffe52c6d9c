#pragma once
// A point where a thread of the code under test stops until the test lets it go: the thread calls
// pass(), which says it is inside and waits for release(); the test waits for that with
// wait_until_inside(). Waits are bounded, so a test that fails never hangs the binary.
#include <chrono>
#include <condition_variable>
#include <mutex>

namespace testsupport {

class Gate {
 public:
  void pass(std::chrono::seconds limit = std::chrono::seconds(120)) {
    std::unique_lock lk(m_);
    inside_ = true;
    cv_.notify_all();
    cv_.wait_for(lk, limit, [this] { return released_; });
  }
  bool wait_until_inside(std::chrono::seconds limit = std::chrono::seconds(60)) {
    std::unique_lock lk(m_);
    return cv_.wait_for(lk, limit, [this] { return inside_; });
  }
  void release() {
    {
      std::lock_guard lk(m_);
      released_ = true;
    }
    cv_.notify_all();
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  bool inside_ = false;
  bool released_ = false;
};

}  // namespace testsupport
