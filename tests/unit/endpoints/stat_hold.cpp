/*
 * Interposes stat so that, while a hold is set, each stat of the one held path blocks on a
 * condition variable until release(), while every call goes on to the next stat found by dlsym.
 * hold() records the path and zeroes the counters under the mutex, and each matching call counts
 * itself and whether it ran on a runtime worker.
 */
#include "unit/endpoints/stat_hold.h"

#include <dlfcn.h>
#include <sys/stat.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>

#include "lib/runtime.h"

namespace {

// Read without the lock so unheld calls skip the mutex; release() leaves it set, so later stats of
// the path still count but pass.
std::atomic<bool> g_set{false};  // a hold is set: compare paths
std::mutex g_mutex;
std::condition_variable g_cv;
std::string g_path;
bool g_held = false;
std::size_t g_calls = 0;
std::size_t g_on_workers = 0;

void wait_if_held(const char* path) {
  if (!g_set.load() || path == nullptr) return;
  std::unique_lock lk(g_mutex);
  if (g_path != path) return;
  ++g_calls;
  if (lib::Runtime::on_worker_thread()) ++g_on_workers;
  // The predicate keeps a spurious wakeup from ending the wait before release().
  g_cv.wait(lk, [] { return !g_held; });
}

using StatFn = int (*)(const char*, struct stat*);

}  // namespace

extern "C" int stat(const char* __restrict path, struct stat* __restrict buf) noexcept {
  wait_if_held(path);
  // Looked up once, on the first call through this function.
  static const auto real = reinterpret_cast<StatFn>(::dlsym(RTLD_NEXT, "stat"));
  return real(path, buf);
}

namespace endpoints_test::stat_hold {

void hold(const std::filesystem::path& path) {
  std::lock_guard lk(g_mutex);
  g_path = path.string();
  g_held = true;
  g_calls = 0;
  g_on_workers = 0;
  g_set = true;
}

void release() {
  {
    std::lock_guard lk(g_mutex);
    g_held = false;
  }
  g_cv.notify_all();
}

std::size_t calls() {
  std::lock_guard lk(g_mutex);
  return g_calls;
}

std::size_t calls_on_workers() {
  std::lock_guard lk(g_mutex);
  return g_on_workers;
}

}  // namespace endpoints_test::stat_hold
