#pragma once
// A process-wide place for the installed implementation of one platform service: the desktop
// installs the real one at start, tests install fakes. Readers get a shared reference, so an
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
  static void set(std::shared_ptr<Service> value) {
    auto& s = instance();
    std::lock_guard lk(s.m_);
    s.value_ = std::move(value);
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
