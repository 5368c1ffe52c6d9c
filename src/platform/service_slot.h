#pragma once
// A process-wide place for the installed implementation of one platform service: the entry point
// installs the real one at start, tests install fakes. Every platform service is installed this
// way (see docs/DEVELOPING.md, "Add a platform service"). Readers get a shared reference, so an
// implementation replaced while in use stays alive until its users are done.
#include <memory>
#include <mutex>

namespace platform {

template <class Service>
class ServiceSlot {
 public:
  static std::shared_ptr<Service> get() {
    auto& s = instance();
    std::lock_guard lk(s.m_);
    return s.value_;
  }
  // Replaces the implementation (null removes it).
  static void set(std::shared_ptr<Service> value) {
    auto& s = instance();
    std::lock_guard lk(s.m_);
    s.value_ = std::move(value);
  }
  // Installs `value` only when none is installed; false (nothing changes) otherwise.
  static bool set_if_empty(std::shared_ptr<Service> value) {
    auto& s = instance();
    std::lock_guard lk(s.m_);
    if (s.value_) return false;
    s.value_ = std::move(value);
    return true;
  }

 private:
  static ServiceSlot& instance() {
    static ServiceSlot slot;
    return slot;
  }
  std::mutex m_;
  std::shared_ptr<Service> value_;
};

}  // namespace platform
