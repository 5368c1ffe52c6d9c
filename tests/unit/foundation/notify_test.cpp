#include <gtest/gtest.h>

#include "global/globals.h"
#include "platform/fake/fake_app_handle.h"
#include "platform/notify.h"

namespace {

// One test, in order: the handle is set once per process and never cleared, so only the first run
// (not a repeat of the binary) sees a notification dropped for want of one.
TEST(Notify, DroppedWithoutHandleThenEmittedToEveryView) {
  static std::shared_ptr<platform::fake::FakeAppHandle> fake;
  if (!fake) {
    platform::notify_of(types::NotifyEventType::WindowActive, std::string("settings"));  // no handle: no effect
    fake = std::make_shared<platform::fake::FakeAppHandle>();
    ASSERT_TRUE(global::set_GLOBAL_APP_HANDLE(fake));
    EXPECT_TRUE(fake->emitted().empty());
  }
  EXPECT_FALSE(global::set_GLOBAL_APP_HANDLE(std::make_shared<platform::fake::FakeAppHandle>()));
  const std::size_t before = fake->emitted().size();

  platform::notify_of(types::NotifyEventType::WindowActive, std::string("settings"));
  sjson::OJson rdp = sjson::OJson::object();
  rdp["evt_type"] = "ScreenPosition";
  rdp["evt_data"] = "Left";
  platform::notify(types::NotifyEvent{types::NotifyEventType::RDP, rdp});
  platform::notify_of(types::NotifyEventType::ScanComplete, std::uint64_t{3});

  auto e = fake->emitted();
  ASSERT_EQ(e.size(), before + 3);
  e.erase(e.begin(), e.begin() + static_cast<std::ptrdiff_t>(before));
  EXPECT_EQ(e[0].event, "notify");
  EXPECT_EQ(e[0].payload, R"({"evt_type":"WindowActive","evt_data":"settings"})");
  EXPECT_EQ(e[1].payload, R"({"evt_type":"RDP","evt_data":{"evt_type":"ScreenPosition","evt_data":"Left"}})");
  EXPECT_EQ(e[2].payload, R"({"evt_type":"ScanComplete","evt_data":3})");
}

}  // namespace
