#pragma once
// The lock of one JSON store: held for one whole read-modify-write of the store's file. A holder
// that fails (an exception escapes it) leaves the lock broken ("poisoned") for the rest of the
// process; every later holder is then refused. Expected failures (I/O, unreadable JSON) are
// answered as error texts inside the holder and never break the lock.
#include <atomic>
#include <functional>
#include <mutex>
#include <optional>
#include <type_traits>

namespace utils {

class StoreLock {
 public:
  // Runs `fn` holding the lock. nullopt (and `fn` does not run) when the lock is broken. An
  // exception that escapes `fn` breaks the lock and is passed on.
  template <class F>
  auto run(F&& fn) -> std::optional<std::invoke_result_t<F>> {
    std::lock_guard lk(m_);
    if (broken_.load()) return std::nullopt;
    try {
      return std::optional<std::invoke_result_t<F>>(fn());
    } catch (...) {
      broken_.store(true);
      throw;
    }
  }

  // Never waits for a holder (a reader may ask while a write is stuck on the disk).
  bool broken() const { return broken_.load(); }

  // Tests only: makes a broken lock usable again.
  void reset_for_tests() {
    std::lock_guard lk(m_);
    broken_.store(false);
  }

 private:
  std::mutex m_;
  std::atomic<bool> broken_{false};
};

}  // namespace utils
