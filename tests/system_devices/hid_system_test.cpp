// The hidapi and libudev backend on this machine: it must answer, not crash or hang, whether or
// not hidraw devices exist (CI machines have none).
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "platform/hid.h"

namespace {

TEST(SystemHid, EnumeratesAndWatchesWithoutDevices) {
  auto hid = platform::make_system_hid_backend();
  auto list = hid->enumerate();
  ASSERT_TRUE(list.has_value());
  for (const auto& i : *list) {
    EXPECT_FALSE(i.path.empty());
    EXPECT_NE(i.entry_id, 0u);
  }
  // The monitor may be refused where netlink is not allowed; when it exists, a wait ends on time.
  if (auto stream = hid->watch()) {
    auto start = std::chrono::steady_clock::now();
    auto [status, event] = stream->next(std::chrono::milliseconds(50));
    EXPECT_NE(status, platform::HidEventStream::Status::Ended);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
    // A wake ends a long wait at once, also when it came before the wait began (a stop that
    // raced with the watcher's next call).
    stream->wake();
    start = std::chrono::steady_clock::now();
    EXPECT_EQ(stream->next(std::chrono::hours(1)).first, platform::HidEventStream::Status::Timeout);
    std::thread waker([&] { stream->wake(); });
    EXPECT_EQ(stream->next(std::chrono::hours(1)).first, platform::HidEventStream::Status::Timeout);
    waker.join();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::minutes(5));
  }
  platform::HidInterfaceInfo missing;
  missing.path = "/dev/hidraw-does-not-exist";
  EXPECT_EQ(hid->open(missing), nullptr);
  EXPECT_FALSE(hid->report_descriptor(missing).has_value());
}

}  // namespace
