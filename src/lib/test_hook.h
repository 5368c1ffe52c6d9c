#pragma once
// A function tests install to run at a chosen point of the code (to hold a thread there, to change
// what it meets, or to throw); none installed, nothing runs. Set and run from any thread: the
// function is copied under a short lock and run outside it, so a hook may set hooks or wait.
#include <functional>
#include <mutex>
#include <utility>

namespace lib {

template <class... Args>
class TestHook {
 public:
  using Fn = std::function<void(Args...)>;

  void set(Fn fn) {
    std::lock_guard lk(m_);
    fn_ = std::move(fn);
  }

  void operator()(const Args&... args) const {
    Fn fn;
    {
      std::lock_guard lk(m_);
      fn = fn_;
    }
    if (fn) fn(args...);
  }

 private:
  mutable std::mutex m_;
  Fn fn_;
};

}  // namespace lib
