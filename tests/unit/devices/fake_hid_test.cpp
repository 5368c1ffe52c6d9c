// The scripted HID backend behaves as hidraw, hidapi and the udev monitor do at their worst, so the
// device tests meet what users' systems do.
#include <gtest/gtest.h>

#include <array>

#include "platform/fake/fake_hid.h"
#include "real_descriptors.h"
#include "service/devices/report_descriptor.h"

namespace {

using platform::HidEvent;
using platform::HidEventStream;
using platform::HidInterfaceInfo;
using platform::HidReader;
using platform::fake::FakeHid;

constexpr auto kNow = std::chrono::milliseconds(0);

HidInterfaceInfo node(std::uint64_t id, std::uint16_t usage_page = 0, std::uint16_t usage = 0) {
  return {"Node", id, 0x1A2B, 0x0101, usage_page, usage, "/dev/hidraw" + std::to_string(id)};
}

// hidraw keeps at most 63 unread reports per open file and drops newer ones; once the node hangs
// up, hidapi's read fails before it looks at the queue, so what was still unread is never read.
TEST(FakeHid, AReaderKeepsAtMost63UnreadReportsAndReadsNothingAfterTheHangUp) {
  auto hid = std::make_shared<FakeHid>();
  hid->attach({node(1)});
  auto slow = hid->open(node(1));
  auto quick = hid->open(node(1));
  ASSERT_TRUE(slow && quick);
  std::array<std::uint8_t, 8> buf{};
  for (int i = 0; i < 70; ++i) {
    hid->push_report("/dev/hidraw1", {static_cast<std::uint8_t>(i)});
    if (i < 5) {  // one reader keeps up for a while: its own copies are kept apart
      auto r = quick->read(buf, kNow);
      ASSERT_EQ(r.status, HidReader::Status::Report);
      EXPECT_EQ(buf[0], i);
    }
  }
  for (int i = 0; i < 63; ++i) {
    auto r = slow->read(buf, kNow);
    ASSERT_EQ(r.status, HidReader::Status::Report) << i;
    EXPECT_EQ(buf[0], i);  // the oldest are kept, the newest dropped
  }
  EXPECT_EQ(slow->read(buf, kNow).status, HidReader::Status::Timeout);
  EXPECT_FALSE(hid->reports_drained("/dev/hidraw1"));  // the quick reader has 63 waiting

  hid->unplug({1});
  EXPECT_EQ(quick->read(buf, kNow).status, HidReader::Status::Closed);
  EXPECT_EQ(quick->read(buf, kNow).status, HidReader::Status::Closed);
}

// hidapi lists a node once per collection that carries a usage, nested ones included, however many
// entries the test attached for it; a node whose descriptor is unknown is listed as attached.
TEST(FakeHid, ListsEveryCollectionThatCarriesAUsage) {
  auto hid = std::make_shared<FakeHid>();
  hid->attach({node(1), node(1, 0x0C, 1), node(2, 0x0C, 1)});
  hid->set_report_descriptor("/dev/hidraw1", devtest::real::tilt_wheel_mouse());
  // A four-byte Usage carries its own page (consumer control here) over the global one.
  hid->set_report_descriptor("/dev/hidraw2", {0x05, 0x01, 0x0B, 0x01, 0x00, 0x0C, 0x00, 0xA1, 0x01, 0x15,
                                              0x00, 0x25, 0x01, 0x75, 0x01, 0x95, 0x08, 0x81, 0x02, 0xC0});
  auto listed = hid->enumerate();
  ASSERT_TRUE(listed);
  std::vector<std::array<std::uint64_t, 3>> got;
  for (const auto& i : *listed) {
    got.push_back({i.entry_id, i.usage_page, i.usage});
    EXPECT_EQ(i.path, "/dev/hidraw" + std::to_string(i.entry_id));
    EXPECT_EQ(i.vendor_id, 0x1A2B);
  }
  // Consumer control and its nested mouse; the mouse, its nested mouse and pointer. The collection
  // of the resolution multiplier has no usage of its own (the one before it went with an Input).
  const std::vector<std::array<std::uint64_t, 3>> want = {{1, 0x0C, 1}, {1, 1, 2}, {1, 1, 2},
                                                          {1, 1, 2},    {1, 1, 1}, {2, 0x0C, 1}};
  EXPECT_EQ(got, want);
}

// A real node always has a descriptor: one the test did not set has a collection per usage
// attached, without report ids. Reading it fails while the test says so, as it does while a node is
// being replaced.
TEST(FakeHid, ANodeWithoutASetDescriptorHasOneOfItsCollections) {
  auto hid = std::make_shared<FakeHid>();
  hid->attach({node(1, 0x0C, 1), node(1, 0x01, 2), node(1, 0x0C, 1), node(2)});
  hid->set_report_descriptor("/dev/hidraw2", devtest::real::boot_mouse());

  auto made = hid->report_descriptor(node(1));
  ASSERT_TRUE(made);
  auto d = service::device_listener::parse_report_descriptor(*made);
  ASSERT_TRUE(d);
  EXPECT_FALSE(d->numbered);
  std::vector<std::array<std::uint16_t, 2>> usages;
  for (const auto& c : d->collections) {
    usages.push_back({c.usage_page, c.usage});
    EXPECT_TRUE(c.input_report_ids.test(0));
  }
  EXPECT_EQ(usages, (std::vector<std::array<std::uint16_t, 2>>{{0x0C, 1}, {0x01, 2}}));
  EXPECT_EQ(hid->report_descriptor(node(2)), devtest::real::boot_mouse());

  hid->fail_report_descriptor("/dev/hidraw2");
  EXPECT_EQ(hid->report_descriptor(node(2)), std::nullopt);
  EXPECT_TRUE(hid->report_descriptor(node(1)));
  hid->fail_report_descriptor("/dev/hidraw2", false);
  EXPECT_EQ(hid->report_descriptor(node(2)), devtest::real::boot_mouse());
}

// A monitor socket sees only what happens while it is open: an arrival before a stream opened
// reaches it never; an overflow loses what was queued and is told once; every open stream gets
// what happens while it is open.
TEST(FakeHid, AStreamGetsOnlyTheEventsOfItsOwnTime) {
  auto hid = std::make_shared<FakeHid>();
  hid->plug({node(1)});
  auto first = hid->watch();
  hid->plug({node(2)});
  auto second = hid->watch();
  ASSERT_TRUE(first && second);
  hid->plug({node(3)});
  hid->overflow();
  hid->unplug({2});
  for (auto* stream : {first.get(), second.get()}) {
    EXPECT_EQ(stream->next(kNow).first, HidEventStream::Status::Lost);
    auto [status, event] = stream->next(kNow);
    EXPECT_EQ(status, HidEventStream::Status::Event);
    EXPECT_EQ(event.kind, HidEvent::Kind::Removed);
    EXPECT_EQ(event.entry_id, 2u);
    EXPECT_EQ(stream->next(kNow).first, HidEventStream::Status::Timeout);
  }
}

}  // namespace
