/*
 * Keeps one process-wide probe function behind a mutex; the answer is false when none is set or it
 * throws.
 */
#include "platform/input_access.h"

#include <memory>
#include <mutex>

namespace platform {

namespace {

std::mutex g_mutex;
std::shared_ptr<const std::function<bool()>> g_probe;

}  // namespace

void set_input_access_probe(std::function<bool()> probe) {
  std::lock_guard lk(g_mutex);
  g_probe = probe ? std::make_shared<const std::function<bool()>>(std::move(probe)) : nullptr;
}

bool input_access_available() {
  std::shared_ptr<const std::function<bool()>> probe;
  {
    std::lock_guard lk(g_mutex);
    // The probe is copied under the lock and called outside it, so a slow probe never holds up
    // setting a new one.
    probe = g_probe;
  }
  if (!probe) return false;
  try {
    return (*probe)();
  } catch (...) {
    return false;
  }
}

}  // namespace platform
