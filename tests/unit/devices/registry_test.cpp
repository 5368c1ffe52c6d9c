// The device registry: enumeration into CONNECTED_DEVICES, hot-plug, and its two commands.
#include <set>

#include "commands/dispatcher.h"
#include "fixture.h"
#include "real_descriptors.h"
#include "service/devices/device_commands.h"
#include "utils/sjson.h"

namespace {

using namespace devtest;
namespace reg = utils::orvantis_device;
namespace dl = service::device_listener;
using dl::ReaderKind;
using types::GlobalInsideEvtType;
using Ids = std::vector<std::string>;

TEST(RegistryMerge, GroupsByNameSetsFlagsAndSkipsOtherVendors) {
  std::vector<types::OrvantisDeviceInfo> list;
  reg::merge_interfaces(list,
                        {
                            hid_iface("K1 Keyboard", 11, kVidA, 0x0101, 0x01, 6),  // boot keyboard: no flag
                            consumer("K1 Keyboard", 12, 0x0101),
                            hid_iface("Other Mouse", 13, kOtherVid, 0x0001, 0x01, 2),
                            mouse("M2 Mouse", 14, 0x0202, kVidB),
                            consumer("M2 Mouse", 15, 0x0999, kVidA),  // same name, other ids: record keeps the first
                            hid_iface("Vendor Only", 16, kVidB, 0x0303, 0xFF00, 1),
                        },
                        {kVidA, kVidB});
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].device_name, "K1 Keyboard");
  EXPECT_EQ(list[0].vp_id, 0x1A2B0101u);
  EXPECT_TRUE(list[0].support_50_key);
  EXPECT_FALSE(list[0].support_mouse_key);
  EXPECT_EQ(list[0].id, (Ids{"11", "12"}));
  EXPECT_EQ(list[1].device_name, "M2 Mouse");
  EXPECT_EQ(list[1].vid, kVidB);
  EXPECT_EQ(list[1].pid, 0x0202);
  EXPECT_EQ(list[1].vp_id, 0x3C4D0202u);
  EXPECT_TRUE(list[1].support_50_key);
  EXPECT_TRUE(list[1].support_mouse_key);
  EXPECT_EQ(list[1].id, (Ids{"14", "15"}));
  EXPECT_EQ(list[2].device_name, "Vendor Only");
  EXPECT_FALSE(list[2].support_50_key || list[2].support_mouse_key);

  // A rescan adds no id twice and changes nothing else.
  auto before = list;
  reg::merge_interfaces(list, {consumer("K1 Keyboard", 12, 0x0101), mouse("M2 Mouse", 14, 0x0202, kVidB)},
                        {kVidA, kVidB});
  EXPECT_EQ(sjson::to_string(list), sjson::to_string(before));
}

TEST(RegistryMerge, PlaceholderVendorIdZeroMatchesNothing) {
  std::vector<types::OrvantisDeviceInfo> list;
  reg::merge_interfaces(list, {hid_iface("Virtual", 1, 0x0000, 0x0000, 0x0C, 1)}, {0, 0});
  EXPECT_TRUE(list.empty());
}

TEST(RegistryRemove, OneOfTwoSameNamedDevicesKeepsTheOthersRecord) {
  std::vector<types::OrvantisDeviceInfo> list;
  reg::merge_interfaces(
      list, {consumer("Twin", 1), mouse("Twin", 2), consumer("Twin", 3), mouse("Twin", 4), consumer("Solo", 5, 0x0505)},
      {kVidA, kVidB});
  ASSERT_EQ(list.size(), 2u);
  auto r = reg::remove_interface(list, 1);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->vp_id, 0x1A2B0101u);
  EXPECT_FALSE(r->record_removed);
  reg::remove_interface(list, 2);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].id, (Ids{"3", "4"}));
  EXPECT_FALSE(reg::remove_interface(list, 2));  // already gone: nothing
  reg::remove_interface(list, 3);
  r = reg::remove_interface(list, 4);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->record_removed);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].device_name, "Solo");
}

using Registry = DeviceWorld;

TEST_F(Registry, ScanFillsTheListAndFailuresLeaveItAsItWas) {
  hid->attach({consumer("K1", 1), mouse("K1", 2), hid_iface("Foreign", 3, kOtherVid, 1, 0x0C, 1)});
  reg::scan_device();
  ASSERT_EQ(devices().size(), 1u);
  EXPECT_EQ(devices()[0].id, (Ids{"1", "2"}));

  hid->attach({consumer("K2", 4, 0x0404)});
  hid->fail_enumeration(true);
  reg::scan_device();
  EXPECT_EQ(devices().size(), 1u);

  platform::set_hid_backend(nullptr);
  reg::scan_device();
  EXPECT_EQ(devices().size(), 1u);
  EXPECT_FALSE(reg::watch_device_event());
}

TEST_F(Registry, HotPlugPublishesArrivalsAndRemovals) {
  Events events;
  ASSERT_TRUE(reg::watch_device_event());
  hid->plug({consumer("Twin", 7), consumer("Twin", 8, 0x0101)});
  EXPECT_EQ(events.next_text(GlobalInsideEvtType::DeviceAdded), "7");
  EXPECT_EQ(events.next_text(GlobalInsideEvtType::DeviceAdded), "8");
  ASSERT_EQ(devices().size(), 1u);
  EXPECT_EQ(devices()[0].id, (Ids{"7", "8"}));

  hid->unplug({7});
  EXPECT_EQ(events.next_text(GlobalInsideEvtType::DeviceRemoved), std::to_string(0x1A2B0101u));
  ASSERT_EQ(devices().size(), 1u);
  EXPECT_EQ(devices()[0].id, Ids{"8"});

  hid->unplug({8, 99});  // 99 is in no record: nothing is published for it
  EXPECT_EQ(events.next_text(GlobalInsideEvtType::DeviceRemoved), std::to_string(0x1A2B0101u));
  EXPECT_TRUE(events.none_of(GlobalInsideEvtType::DeviceRemoved));
  EXPECT_TRUE(devices().empty());
}

TEST_F(Registry, CommandsListTheDevicesAndScanCommandTouchesNothing) {
  service::devices::register_device_commands();
  hid->attach({consumer("K1", 1), mouse("K1", 2)});
  reg::scan_device();
  auto list = commands::invoke_blocking("get_connected_kb_list", sjson::OJson::object());
  ASSERT_TRUE(list && list->ok);
  EXPECT_EQ(list->body, R"([{"vid":6699,"pid":257,"vp_id":439025921,"device_name":"K1","support_50_key":true,)"
                        R"("support_mouse_key":true,"id":["1","2"]}])");

  hid->attach({consumer("K2", 3, 0x0303)});
  auto scan = commands::invoke_blocking("scan_connect_device", sjson::OJson::object());
  ASSERT_TRUE(scan && scan->ok);
  EXPECT_EQ(scan->body, "null");
  EXPECT_EQ(devices().size(), 1u);
}

// A burst overflows the monitor: the events in between are lost, the watcher opens it again,
// catches up with what was plugged and unplugged meanwhile, and goes on following hot-plug.
TEST_F(Registry, HotPlugGoesOnAfterTheMonitorOverflows) {
  hid->attach({consumer("K1", 1), mouse("M1", 2, 0x0202), consumer("M1", 2, 0x0202)});
  reg::scan_device();
  Events events;
  ASSERT_TRUE(reg::watch_device_event());

  // Plugged and unplugged in a burst whose events the monitor lost.
  hid->attach({consumer("K2", 3, 0x0303), mouse("K2", 3, 0x0303), hid_iface("Foreign", 9, kOtherVid, 1, 0x0C, 1)});
  hid->unplug_silently({2});
  hid->overflow();

  // Every node of the maker present now is announced, known ones too: any of them may have left
  // and come back meanwhile.
  std::set<std::string> published;
  for (int i = 0; i < 3; ++i) {
    auto e = events.next();
    ASSERT_TRUE(e);
    if (auto* s = std::get_if<std::string>(&e->payload)) published.insert("added " + *s);
    if (auto* v = std::get_if<std::uint32_t>(&e->payload)) published.insert("removed " + std::to_string(*v));
  }
  EXPECT_EQ(published, (std::set<std::string>{"added 1", "added 3", "removed " + std::to_string(0x1A2B0202u)}));
  EXPECT_TRUE(events.none_of(GlobalInsideEvtType::DeviceAdded));
  ASSERT_EQ(devices().size(), 2u);
  EXPECT_EQ(devices()[0].id, Ids{"1"});
  EXPECT_EQ(devices()[1].id, Ids{"3"});
  EXPECT_TRUE(devices()[1].support_50_key && devices()[1].support_mouse_key);
  EXPECT_EQ(hid->watches(), 2);

  hid->plug({consumer("K4", 4, 0x0404)});
  EXPECT_EQ(events.next_text(GlobalInsideEvtType::DeviceAdded), "4");
  hid->unplug({1});
  EXPECT_EQ(events.next_text(GlobalInsideEvtType::DeviceRemoved), std::to_string(0x1A2B0101u));
}

// A monitor that cannot be opened again at once is tried again until it opens; a failed
// enumeration after the overflow removes nothing.
TEST_F(Registry, AMonitorThatCannotBeOpenedAgainIsTriedAgain) {
  hid->attach({consumer("K1", 1)});
  reg::scan_device();
  reg::set_watch_retry_for_tests(std::chrono::milliseconds(1));
  Events events;
  ASSERT_TRUE(reg::watch_device_event());
  hid->fail_watch(true);
  hid->fail_enumeration(true);
  hid->overflow();
  ASSERT_TRUE(eventually([&] { return hid->watches() >= 3; }));
  hid->fail_watch(false);
  ASSERT_TRUE(eventually([&] { return hid->enumerations() >= 2; }));
  EXPECT_EQ(devices().size(), 1u);

  hid->fail_enumeration(false);
  hid->plug({consumer("K2", 2, 0x0202)});
  EXPECT_EQ(events.next_text(GlobalInsideEvtType::DeviceAdded), "2");
  EXPECT_EQ(devices().size(), 2u);
}

// A dock drops its devices and plugs them again in a burst the monitor loses: hidraw hands them
// their old numbers, so every id is known and present at the rescan. Each reader that saw its node
// close starts again, and presses reach the bindings.
TEST_F(Registry, ReadersOfDevicesPluggedAgainDuringLostEventsStartAgain) {
  const auto receiver = hid_iface("R1 Receiver", 1, kVidA, 0x0202, 0, 0);  // listed from its descriptor
  hid->set_report_descriptor("/dev/hidraw1", real::receiver_paired_node());
  hid->attach({receiver, consumer("K2", 2, 0x0303)});
  reg::scan_device();
  ASSERT_TRUE(reg::watch_device_event());
  dl::listen_device_event();
  dl::listen_mouse_device_event();
  dl::find_device();
  dl::find_mouse_device();
  ASSERT_TRUE(opened("/dev/hidraw1", 2) && opened("/dev/hidraw2"));

  hid->unplug_silently({1, 2});
  ASSERT_TRUE(eventually([&] {  // every reader saw its node close and let it go
    return running(ReaderKind::Keyboard) + running(ReaderKind::Mouse) == 0 && hid->open_readers("/dev/hidraw1") == 0 &&
           hid->open_readers("/dev/hidraw2") == 0;
  }));
  hid->attach({receiver, consumer("K2", 2, 0x0303)});
  Events events;
  hid->overflow();

  ASSERT_TRUE(opened("/dev/hidraw1", 2) && opened("/dev/hidraw2"));
  hid->push_report("/dev/hidraw2", {0x02, 0xE9, 0x00});
  EXPECT_EQ(events.next_text(GlobalInsideEvtType::HidKey), std::to_string(0x1A2B0303u) + ",0x00E9");
  hid->push_report("/dev/hidraw1", {0x04, 0x01});  // system sleep
  hid->push_report("/dev/hidraw1", {0x02, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00});
  hid->push_report("/dev/hidraw1", {0x02, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00});
  // The two readers publish on threads of their own: in either order.
  std::set<std::string> presses;
  while (presses.size() < 2) {
    auto e = events.next();
    if (!e) break;
    if (auto* text = std::get_if<std::string>(&e->payload)) presses.insert(*text);
  }
  const std::string vp = std::to_string(0x1A2B0202u);
  EXPECT_EQ(presses, (std::set<std::string>{vp + ",0x0001", vp + ",MOUSE_LEFT"}));
  ASSERT_EQ(devices().size(), 2u);
  EXPECT_EQ(devices()[0].id, Ids{"1"});
  EXPECT_EQ(devices()[1].id, Ids{"2"});
}

// A number the lost events freed and another device took: the record of the one that left goes
// with a removal, and the newcomer arrives and is read, even where the reader of the one that left
// never opened its node. A node whose product id changed is another device, whatever its name, and
// so is one whose name changed, whatever its ids.
TEST_F(Registry, ANumberTakenByAnotherDeviceIsARemovalAndAnArrival) {
  hid->fail_open("/dev/hidraw1");
  hid->attach({consumer("K1", 1, 0x0101)});
  reg::scan_device();
  ASSERT_TRUE(reg::watch_device_event());
  dl::listen_device_event();
  dl::find_device();
  ASSERT_TRUE(eventually([&] {
    auto r = dl::readers(ReaderKind::Keyboard);
    return r.size() == 1 && r[0].state == dl::ReaderState::OpenFailed;
  }));
  hid->fail_open("/dev/hidraw1", false);

  Events events;
  struct Step {
    const char* what;
    platform::HidInterfaceInfo newcomer;
    std::uint32_t gone_vp;
  };
  const std::vector<Step> steps = {
      {"same name, another product", consumer("K1", 1, 0x0A0A), 0x1A2B0101u},
      {"another name, same product", consumer("K9", 1, 0x0A0A), 0x1A2B0A0Au},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    hid->unplug_silently({1});
    ASSERT_TRUE(eventually([&] { return hid->open_readers("/dev/hidraw1") == 0; }));
    hid->attach({step.newcomer});
    hid->overflow();
    const std::uint32_t vp = static_cast<std::uint32_t>(kVidA) << 16 | step.newcomer.product_id;
    EXPECT_EQ(events.next_text(GlobalInsideEvtType::DeviceRemoved), std::to_string(step.gone_vp));
    EXPECT_EQ(events.next_text(GlobalInsideEvtType::DeviceAdded), "1");
    ASSERT_EQ(devices().size(), 1u);
    EXPECT_EQ(devices()[0].device_name, step.newcomer.product_name);
    EXPECT_EQ(devices()[0].vp_id, vp);
    EXPECT_EQ(devices()[0].id, Ids{"1"});
    ASSERT_TRUE(eventually([&] {
      auto r = dl::readers(ReaderKind::Keyboard);
      return r.size() == 1 && r[0].vp_id == vp && r[0].state == dl::ReaderState::Running &&
             hid->open_readers("/dev/hidraw1") == 1;
    }));
    Events presses;
    hid->push_report("/dev/hidraw1", {0x02, 0xE9, 0x00});
    EXPECT_EQ(presses.next_text(GlobalInsideEvtType::HidKey), std::to_string(vp) + ",0x00E9");
  }
}

// The watcher opens a fresh monitor before it rescans: a device plugged while the monitor is being
// opened again, whose arrival no monitor sees, is found by the rescan and published.
TEST_F(Registry, ADevicePluggedWhileTheMonitorIsOpenedAgainIsPublished) {
  hid->attach({consumer("K1", 1)});
  reg::scan_device();
  Events events;
  ASSERT_TRUE(reg::watch_device_event());
  hid->hold_next_watch();
  hid->overflow();
  ASSERT_TRUE(eventually([&] { return hid->watch_held(); }));
  hid->plug({consumer("K2", 2, 0x0202)});
  hid->release_watch();

  std::set<std::string> added;
  while (!added.count("2")) {
    auto id = events.next_text(GlobalInsideEvtType::DeviceAdded);
    if (id.empty()) break;
    added.insert(id);
  }
  EXPECT_TRUE(added.count("2"));
  EXPECT_EQ(devices().size(), 2u);
}

}  // namespace
