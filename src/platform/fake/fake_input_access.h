#pragma once
// An input-access probe whose answer the test sets; it can also throw, like a probe that cannot
// reach the display.
#include <atomic>
#include <stdexcept>

#include "platform/input_access.h"

namespace platform::fake {

class FakeInputAccess : public InputAccess {
 public:
  explicit FakeInputAccess(bool answer = true) : answer_(answer) {}
  bool available() override {
    ++calls_;
    if (throws_) throw std::runtime_error("no display");
    return answer_;
  }
  void set_answer(bool a) { answer_ = a; }
  void set_throws(bool t) { throws_ = t; }
  int calls() const { return calls_; }

 private:
  std::atomic<bool> answer_;
  std::atomic<bool> throws_{false};
  std::atomic<int> calls_{0};
};

}  // namespace platform::fake
