// Report readers over the scripted backend: started for the registry's devices, following its
// arrivals and removals, publishing HidKey and HidMouseKey.
#include <chrono>
#include <future>
#include <mutex>
#include <string_view>
#include <thread>

#include "fixture.h"
#include "real_descriptors.h"
#include "utils/log.h"

namespace {

using namespace devtest;
namespace reg = utils::orvantis_device;
namespace dl = service::device_listener;
using dl::ReaderKind;
using types::GlobalInsideEvtType;

using Readers = DeviceWorld;

TEST_F(Readers, KeyboardAndMouseReportsBecomeEvents) {
  hid->attach({consumer("K1", 1), mouse("M1", 2), hid_iface("K1", 3, kVidA, 0x0101, 0x01, 6)});
  reg::scan_device();
  Events events;
  dl::find_device();
  dl::find_mouse_device();
  ASSERT_EQ(dl::readers(ReaderKind::Keyboard).size(), 1u);
  ASSERT_EQ(dl::readers(ReaderKind::Mouse).size(), 1u);
  ASSERT_TRUE(opened("/dev/hidraw1") && opened("/dev/hidraw2"));

  hid->push_report("/dev/hidraw1", {0x02, 0xE9, 0x00});
  hid->push_report("/dev/hidraw1", {0x02, 0x00, 0x00});  // release: nothing
  hid->push_report("/dev/hidraw1", {0x02, 0x23, 0x02});
  EXPECT_EQ(events.next_text(GlobalInsideEvtType::HidKey), "439025921,0x00E9");
  EXPECT_EQ(events.next_text(GlobalInsideEvtType::HidKey), "439025921,0x0223");

  std::vector<std::string> marked;
  std::mutex m;
  dl::set_before_mouse_key([&](std::uint32_t vp, const std::string& name) {
    std::lock_guard lk(m);
    marked.push_back(std::to_string(vp) + "," + name);
  });
  hid->push_report("/dev/hidraw2", {0x00, 0x00, 0x00, 0x00});  // primes
  hid->push_report("/dev/hidraw2", {0x01, 0x00, 0x00, 0x00});
  hid->push_report("/dev/hidraw2", {0x00, 0x00, 0x00, 0xFF});
  const std::string vp = std::to_string(0x1A2B0202u);
  EXPECT_EQ(events.next_text(GlobalInsideEvtType::HidMouseKey), vp + ",MOUSE_LEFT");
  EXPECT_EQ(events.next_text(GlobalInsideEvtType::HidMouseKey), vp + ",MOUSE_WHEEL_DOWN");
  std::lock_guard lk(m);
  EXPECT_EQ(marked, (std::vector<std::string>{vp + ",MOUSE_LEFT", vp + ",MOUSE_WHEEL_DOWN"}));
}

TEST_F(Readers, ASecondSearchStartsNothingAndAnUnopenableInterfaceIsNotRetried) {
  hid->attach({consumer("K1", 1), consumer("K2", 2, 0x0202)});
  hid->fail_open("/dev/hidraw2");
  reg::scan_device();
  dl::find_device();
  dl::find_device();
  ASSERT_TRUE(eventually([&] {
    auto r = dl::readers(ReaderKind::Keyboard);
    return r.size() == 2 && r[1].state == dl::ReaderState::OpenFailed && hid->open_readers("/dev/hidraw1") == 1;
  }));
  dl::find_device();
  EXPECT_EQ(hid->opens("/dev/hidraw1"), 1);
  EXPECT_EQ(hid->opens("/dev/hidraw2"), 1);
  EXPECT_EQ(running(ReaderKind::Keyboard), 1u);
}

// Two keyboards of one model: both are read, each press is published once, and unplugging one
// leaves the other's record and reader.
TEST_F(Readers, SameNamedPairIsReadPerInterface) {
  hid->attach({consumer("Twin", 1), consumer("Twin", 2)});
  ASSERT_TRUE(reg::watch_device_event());
  reg::scan_device();
  dl::listen_device_event();
  dl::find_device();
  ASSERT_EQ(running(ReaderKind::Keyboard), 2u);
  ASSERT_TRUE(opened("/dev/hidraw1") && opened("/dev/hidraw2"));

  Events events;
  hid->push_report("/dev/hidraw1", {0x02, 0xE9, 0x00});
  EXPECT_EQ(events.next_text(GlobalInsideEvtType::HidKey), "439025921,0x00E9");
  EXPECT_TRUE(events.none_of(GlobalInsideEvtType::HidKey));

  hid->unplug({1});
  EXPECT_FALSE(events.next_text(GlobalInsideEvtType::DeviceRemoved).empty());
  ASSERT_TRUE(eventually([&] { return dl::readers(ReaderKind::Keyboard).size() == 1u; }));
  EXPECT_EQ(dl::readers(ReaderKind::Keyboard)[0].entry_id, 2u);
  ASSERT_EQ(devices().size(), 1u);
  hid->push_report("/dev/hidraw2", {0x02, 0xEA, 0x00});
  EXPECT_EQ(events.next_text(GlobalInsideEvtType::HidKey), "439025921,0x00EA");

  // Plugged in again: read again, once.
  hid->plug({consumer("Twin", 1)});
  ASSERT_TRUE(eventually([&] { return running(ReaderKind::Keyboard) == 2u; }));
  ASSERT_TRUE(opened("/dev/hidraw1"));
  hid->push_report("/dev/hidraw1", {0x02, 0xCD, 0x00});
  EXPECT_EQ(events.next_text(GlobalInsideEvtType::HidKey), "439025921,0x00CD");
  EXPECT_TRUE(events.none_of(GlobalInsideEvtType::HidKey));
}

TEST_F(Readers, ArrivalStartsAndRemovalStopsAMouseReader) {
  ASSERT_TRUE(reg::watch_device_event());
  dl::listen_mouse_device_event();
  dl::listen_device_event();
  hid->plug({mouse("M1", 5), consumer("M1", 6, 0x0202)});
  ASSERT_TRUE(eventually([&] { return running(ReaderKind::Mouse) == 1u && running(ReaderKind::Keyboard) == 1u; }));
  hid->unplug({5, 6});
  ASSERT_TRUE(eventually([&] {
    return dl::readers(ReaderKind::Mouse).empty() && dl::readers(ReaderKind::Keyboard).empty() &&
           hid->open_readers("/dev/hidraw5") == 0 && hid->open_readers("/dev/hidraw6") == 0;
  }));
  EXPECT_TRUE(devices().empty());
}

// The blocker's press path asks whether a mouse reader runs. A reader starting while the log file
// waits on the disk must not hold that answer: its line is written once the readers' map is free.
TEST_F(Readers, AStartingReadersLogLineHoldsNoOneAskingForTheReaders) {
  hid->attach({mouse("M1", 2)});
  reg::scan_device();
  std::promise<void> in_write;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::once_flag once;
  utils::set_log_write_hook_for_tests([&](std::string_view message) {
    if (!message.starts_with("Listen To Mouse")) return;
    std::call_once(once, [&] { in_write.set_value(); });
    released.wait();
  });
  std::thread finder([] { dl::find_mouse_device(); });
  in_write.get_future().wait();
  auto asked = std::async(std::launch::async, [] { return dl::mouse_reader_running(); });
  // Only a hold makes this wait run out: the answer needs nothing but the map.
  const bool answered = asked.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  release.set_value();
  finder.join();
  utils::set_log_write_hook_for_tests(nullptr);
  EXPECT_TRUE(answered) << "asking for the readers waited on a log write";
}

// A reader that saw its interface close is replaced when the interface is found again, and the one
// it replaces is stopped, so the interface is never read twice.
TEST_F(Readers, ClosedReaderIsReplacedByOneReader) {
  hid->attach({consumer("K1", 1)});
  reg::scan_device();
  dl::find_device();
  ASSERT_TRUE(eventually([&] { return hid->open_readers("/dev/hidraw1") == 1; }));
  hid->unplug({1});  // no watcher: the registry still lists it, the reader sees the close
  ASSERT_TRUE(eventually([&] {
    auto r = dl::readers(ReaderKind::Keyboard);
    return r.size() == 1 && r[0].state == dl::ReaderState::Closed;
  }));
  hid->attach({consumer("K1", 1)});
  dl::find_device();
  ASSERT_TRUE(
      eventually([&] { return hid->open_readers("/dev/hidraw1") == 1 && running(ReaderKind::Keyboard) == 1u; }));
  EXPECT_EQ(hid->opens("/dev/hidraw1"), 2);
}

// A receiver is one node with a mouse collection and a consumer-control collection; both of its
// readers receive every report of the node. Pointer movement publishes no key code, and a volume
// key publishes no button.
TEST_F(Readers, EachReaderOfASharedNodeActsOnlyOnItsOwnCollection) {
  hid->attach({mouse("R1 Receiver", 1), consumer("R1 Receiver", 1, 0x0202)});
  hid->set_report_descriptor("/dev/hidraw1", receiver_descriptor());
  reg::scan_device();
  ASSERT_EQ(devices().size(), 1u);
  dl::find_device();
  dl::find_mouse_device();
  ASSERT_TRUE(opened("/dev/hidraw1", 2));

  Events events;
  std::vector<std::vector<std::uint8_t>> reports = {
      {0x02, 0x00, 0x05, 0xFB, 0x00},  // movement (primes the mouse reader)
      {0x02, 0x00, 0x01, 0x00, 0x00},  // movement
      {0x03, 0xE9, 0x00},              // volume up
      {0x03, 0x00, 0x00},              // released
      {0x02, 0x01, 0x00, 0x00, 0x00},  // left button
      {0x02, 0x00, 0x00, 0x00, 0x00},  // released
      {0x03, 0xEA, 0x00},              // volume down: the keyboard reader's last
      {0x02, 0x00, 0x00, 0x00, 0x01},  // wheel up: the mouse reader's last
  };
  for (auto& r : reports) hid->push_report("/dev/hidraw1", r);

  const std::string vp = std::to_string(0x1A2B0202u);
  std::vector<std::string> keys, buttons;
  bool keys_done = false, buttons_done = false;
  while (!(keys_done && buttons_done)) {
    auto e = events.next();
    ASSERT_TRUE(e) << "keys: " << keys.size() << ", buttons: " << buttons.size();
    auto* text = std::get_if<std::string>(&e->payload);
    if (!text) continue;
    if (e->kind == GlobalInsideEvtType::HidKey) keys.push_back(*text);
    if (e->kind == GlobalInsideEvtType::HidMouseKey) buttons.push_back(*text);
    keys_done = keys_done || *text == vp + ",0x00EA";
    buttons_done = buttons_done || *text == vp + ",MOUSE_WHEEL_UP";
  }
  EXPECT_EQ(keys, (std::vector<std::string>{vp + ",0x00E9", vp + ",0x00EA"}));
  EXPECT_EQ(buttons, (std::vector<std::string>{vp + ",MOUSE_LEFT", vp + ",MOUSE_WHEEL_UP"}));
}

// A listener that falls behind the channel loses the events in between: an arrival and a removal
// among them are still acted on.
TEST_F(Readers, AListenerThatFellBehindSearchesAgainAndChecksRemovals) {
  hid->attach({consumer("K1", 1)});
  reg::scan_device();
  dl::listen_device_event();
  dl::find_device();
  ASSERT_TRUE(opened("/dev/hidraw1"));

  // The listener is kept busy in a search while the channel runs past it.
  hid->hold_next_enumeration();
  types::GLOBAL_EVT_CHANNEL().send(types::GlobalInsideEvent::device_added("1"));
  ASSERT_TRUE(eventually([&] { return hid->enumeration_held(); }));
  hid->attach({consumer("K2", 2, 0x0303)});
  reg::scan_device();
  reg::handle_hid_event({platform::HidEvent::Kind::Removed, 1});  // publishes DeviceRemoved
  types::GLOBAL_EVT_CHANNEL().send(types::GlobalInsideEvent::device_added("2"));
  for (int i = 0; i < 40; ++i) types::GLOBAL_EVT_CHANNEL().send(types::GlobalInsideEvent::hid_key(1, 0x00E9));
  hid->release_enumeration();

  ASSERT_TRUE(eventually([&] {
    auto r = dl::readers(ReaderKind::Keyboard);
    return r.size() == 1 && r[0].entry_id == 2 && hid->open_readers("/dev/hidraw2") == 1 &&
           hid->open_readers("/dev/hidraw1") == 0;
  }));
}

// Every key a node's keyboard reader published before nodes were told apart still reaches the
// bindings (hot keys, system control, wireless radio, vendor pages), the mouse reader takes only
// its mouse collection's reports, and neither acts on the other's. Real descriptors, listed as
// hidapi lists them (every collection that carries a usage), each with the bytes a press sends.
TEST_F(Readers, EveryKeyThatWasBindableStaysBindable) {
  using Bytes = std::vector<std::uint8_t>;
  struct Case {
    const char* what;
    Bytes descriptor;
    std::vector<Bytes> reports;      // in the order the node sends them
    std::vector<std::string> keys;   // HidKey codes published
    std::vector<std::string> mouse;  // HidMouseKey names published
  };
  const std::vector<Case> cases = {
      {"laptop keyboard (ITE)",
       real::ite_keyboard(),
       {
           {0x01, 0x00, 0x00, 0x04, 0x00, 0x00, 0x00, 0x00, 0x00},  // keyboard report: A, no code
           {0x02, 0xE9, 0x00},                                      // volume up
           {0x02, 0x00, 0x00},                                      // released
           {0x03, 0x01},                                            // wireless radio button
           {0x05, 0x02},                                            // system sleep
           {0x04, 0x12, 0x00},                                      // a vendor hot key's two bytes
       },
       {"0x00E9", "0x0001", "0x0002", "0x0012"},
       {}},
      {"receiver's paired-device node",
       real::receiver_paired_node(),
       {
           {0x02, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00},  // mouse report (primes the mouse reader)
           {0x03, 0xE9, 0x00, 0x00, 0x00},                    // volume up
           {0x02, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00},  // left button
           {0x04, 0x01},                                      // system sleep
           {0x08, 0x0D},                                      // a media-center key
       },
       {"0x00E9", "0x0001", "0x000D"},
       {"MOUSE_LEFT"}},
      {"wireless mouse dongle",
       real::wireless_mouse_dongle(),
       {
           {0x01, 0x00, 0x00, 0x00},  // mouse buttons and wheel
           {0x03, 0x20},              // volume up
           {0x03, 0x00},              // released
       },
       {"0x0020"},
       {}},
      {"boot mouse", real::boot_mouse(), {{0x00, 0x00, 0x00}, {0x01, 0x00, 0x00}}, {}, {"MOUSE_LEFT"}},
      {"tilt-wheel mouse",
       real::tilt_wheel_mouse(),
       {
           {0x11, 0x00, 0x00, 0x00, 0x00, 0x00},  // mouse report
           {0x11, 0x01, 0x00, 0x00, 0x00, 0x00},  // left button
           {0x13, 0x01},                          // tilt: the consumer collection's report
       },
       {"0x0001"},
       {"MOUSE_LEFT"}},
      {"mouse with a numbered feature report",
       real::mouse_with_numbered_feature(),
       {{0x00, 0x00, 0x00, 0x00}, {0x01, 0x00, 0x00, 0x00}},
       {},
       {"MOUSE_LEFT"}},
  };

  std::uint64_t id = 10;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ++id;
    const auto pid = static_cast<std::uint16_t>(0x0100 + id);
    const std::string path = "/dev/hidraw" + std::to_string(id);
    hid->set_report_descriptor(path, c.descriptor);
    hid->attach({hid_iface(c.what, id, kVidA, pid, 0, 0)});  // listed from its descriptor
    reg::scan_device();
    dl::find_device();
    dl::find_mouse_device();
    std::size_t readers = 0;
    for (auto kind : {ReaderKind::Keyboard, ReaderKind::Mouse})
      for (const auto& r : dl::readers(kind)) readers += r.entry_id == id;
    ASSERT_TRUE(opened(path, static_cast<int>(readers)));

    Events events;
    for (const auto& r : c.reports) hid->push_report(path, r);
    const std::string vp = std::to_string(static_cast<std::uint32_t>(kVidA) << 16 | pid) + ",";
    std::vector<std::string> keys, mouse;
    auto take = [&](std::chrono::milliseconds within) {
      auto e = events.next(within);
      if (!e) return false;
      if (auto* text = std::get_if<std::string>(&e->payload)) {
        if (e->kind == GlobalInsideEvtType::HidKey) keys.push_back(text->substr(vp.size()));
        if (e->kind == GlobalInsideEvtType::HidMouseKey) mouse.push_back(text->substr(vp.size()));
      }
      return true;
    };
    while (keys.size() < c.keys.size() || mouse.size() < c.mouse.size())
      if (!take(std::chrono::seconds(30))) break;
    // Nothing more once every report was read.
    EXPECT_TRUE(eventually([&] { return hid->reports_drained(path); }));
    while (take(std::chrono::milliseconds(300))) {
    }
    EXPECT_EQ(keys, c.keys);
    EXPECT_EQ(mouse, c.mouse);
  }
}

}  // namespace
