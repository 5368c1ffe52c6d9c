#pragma once
// A screen locker that counts the locks it was asked for.
#include <atomic>

#include "platform/screen_locker.h"

namespace platform::fake {

class FakeScreenLocker : public ScreenLocker {
 public:
  void lock() override { ++locks_; }
  int locks() const { return locks_; }

 private:
  std::atomic<int> locks_{0};
};

}  // namespace platform::fake
