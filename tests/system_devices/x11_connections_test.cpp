// The X11 system services on a private Xvfb, started and ended together on many threads, as the
// program does at start (capture, key hook, injection, the access probe, the display list, the
// cursor). Each one opens and closes connections of its own, and the extension libraries keep
// per-connection records in process-wide lists: set up or torn down from two threads at once they
// corrupted the heap ("malloc(): unaligned tcache chunk detected") or crashed.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>
#include <vector>

#include "platform/cursor.h"
#include "platform/displays.h"
#include "platform/input_access.h"
#include "platform/input_capture.h"
#include "platform/input_injector.h"
#include "platform/key_hook.h"

namespace {

using namespace std::chrono_literals;

TEST(SystemX11, ServicesSetUpAndCloseConnectionsTogetherOnManyThreads) {
  constexpr int kRounds = 80;
  // One kind of service per thread, a fresh object each round: its connections open and close
  // while the other threads do the same.
  const std::vector<std::function<bool()>> kinds = {
      [] {
        auto c = platform::make_system_capture_source();
        if (!c->start()) return false;
        (void)c->next(0ms);
        return true;
      },
      [] {
        auto k = platform::make_system_key_hook_source();
        if (!k->start()) return false;
        (void)k->next(0ms);
        return true;
      },
      [] {
        auto i = platform::make_system_input_injector();
        if (!i->open()) return false;
        i->move_relative(1, 0);
        i->flush();
        return true;
      },
      [] { return platform::make_system_input_access()->available(); },
      [] {
        auto l = platform::make_system_displays()->list();
        return l && !l->empty();
      },
      [] { return platform::make_system_cursor()->position().has_value(); },
  };
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (const auto& kind : kinds) {
    threads.emplace_back([&failures, kind] {
      for (int r = 0; r < kRounds; ++r)
        if (!kind()) ++failures;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
}

}  // namespace
