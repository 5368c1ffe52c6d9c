// Work handed to the shell's thread runs there, in order, and never on the thread that handed it
// over: not before the loop runs, not from another thread while nobody iterates the loop.
#include <glib.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "platform/linux/gtk_shell.h"

namespace {

using platform::linux_shell::post_to_shell_thread;

// Iterates the default main context on this thread until `done` holds or the deadline passes.
template <class Pred>
bool iterate_until(Pred done) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    g_main_context_iteration(nullptr, FALSE);
  }
  return true;
}

TEST(ShellThread, QueuedWorkRunsOnlyWhereTheLoopIsIterated) {
  const auto loop_thread = std::this_thread::get_id();
  std::vector<std::thread::id> ran_on;
  std::vector<int> order;

  // From the loop's own thread before the loop runs, and from another thread while nobody
  // iterates: neither runs in place.
  post_to_shell_thread([&] {
    ran_on.push_back(std::this_thread::get_id());
    order.push_back(1);
  });
  std::thread other([&] {
    post_to_shell_thread([&] {
      ran_on.push_back(std::this_thread::get_id());
      order.push_back(2);
    });
  });
  other.join();
  post_to_shell_thread([&] {
    ran_on.push_back(std::this_thread::get_id());
    order.push_back(3);
  });
  EXPECT_TRUE(order.empty());

  ASSERT_TRUE(iterate_until([&] { return order.size() == 3; }));
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
  for (auto id : ran_on) EXPECT_EQ(id, loop_thread);
}

TEST(ShellThread, WorkPostedWhileTheLoopRunsReachesIt) {
  const auto loop_thread = std::this_thread::get_id();
  std::atomic<int> count{0};
  std::atomic<bool> off_thread{false};
  std::thread poster([&] {
    for (int i = 0; i < 100; ++i)
      post_to_shell_thread([&] {
        if (std::this_thread::get_id() != loop_thread) off_thread = true;
        ++count;
      });
  });
  ASSERT_TRUE(iterate_until([&] { return count.load() == 100; }));
  poster.join();
  EXPECT_FALSE(off_thread.load());
}

}  // namespace
