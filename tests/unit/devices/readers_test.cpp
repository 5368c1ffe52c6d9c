// Report readers over the scripted backend: started for the registry's devices, following its
// arrivals and removals, publishing HidKey and HidMouseKey.
#include <chrono>
#include <future>
#include <mutex>
#include <set>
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

// A plain search, or another node's arrival, opens no node again whose open failed (no permission
// would fail again); that node's own arrival does.
TEST_F(Readers, ASecondSearchStartsNothingAndAnUnopenableInterfaceWaitsForItsArrival) {
  hid->attach({consumer("K1", 1), consumer("K2", 2, 0x0202)});
  hid->fail_open("/dev/hidraw2");
  reg::scan_device();
  dl::find_device();
  dl::find_device();
  const auto open_failed = [&] {
    auto r = dl::readers(ReaderKind::Keyboard);
    return r.size() == 2 && r[1].state == dl::ReaderState::OpenFailed;
  };
  ASSERT_TRUE(eventually([&] { return open_failed() && hid->open_readers("/dev/hidraw1") == 1; }));
  dl::find_device();
  dl::listen_device_event();
  for (const char* node : {"1", "2 ", "3"})  // "2 " names no node
    types::GLOBAL_EVT_CHANNEL().send(types::GlobalInsideEvent::device_added(node));
  ASSERT_TRUE(eventually([&] { return hid->enumerations() == 7; }));  // a scan, three searches, three arrivals
  EXPECT_FALSE(eventually([&] { return hid->opens("/dev/hidraw2") > 1; }, std::chrono::milliseconds(300)));

  types::GLOBAL_EVT_CHANNEL().send(types::GlobalInsideEvent::device_added("2"));
  EXPECT_TRUE(eventually([&] { return hid->opens("/dev/hidraw2") == 2 && open_failed(); }));
  EXPECT_EQ(hid->opens("/dev/hidraw1"), 1);
  EXPECT_EQ(running(ReaderKind::Keyboard), 1u);
}

// A dock drops its devices and plugs them again while the monitor loses the events: the reader
// started in the burst finds its node gone and cannot open it; the node comes back at its old
// number, and the rescan after the lost events opens it again.
TEST_F(Readers, ANodeGoneWhenItsReaderOpenedItIsReadAfterTheRescan) {
  const auto keyboard = consumer("K1", 1);
  hid->attach({keyboard});
  reg::scan_device();
  ASSERT_TRUE(reg::watch_device_event());
  dl::listen_device_event();
  // The arrival's search finds the node, which goes before the reader opens it.
  hid->hold_next_enumeration();
  types::GLOBAL_EVT_CHANNEL().send(types::GlobalInsideEvent::device_added("1"));
  ASSERT_TRUE(eventually([&] { return hid->enumeration_held(); }));
  hid->unplug_silently({1});
  hid->release_enumeration();
  ASSERT_TRUE(eventually([&] {
    auto r = dl::readers(ReaderKind::Keyboard);
    return r.size() == 1 && r[0].state == dl::ReaderState::OpenFailed;
  }));

  hid->attach({keyboard});
  hid->overflow();
  ASSERT_TRUE(opened("/dev/hidraw1"));
  Events events;
  hid->push_report("/dev/hidraw1", {0x02, 0xE9, 0x00});
  EXPECT_EQ(events.next_text(GlobalInsideEvtType::HidKey), "439025921,0x00E9");
}

// A device plugged, pulled and plugged again quickly while the listener is busy with another
// arrival: its reader finds the node gone between the search and the open, and the registry lists
// it again before the listener takes the removal, so the reader is kept; the second arrival opens
// the node again.
TEST_F(Readers, ADevicePluggedTwiceQuicklyWhileTheListenerIsBusyIsRead) {
  const auto k1 = consumer("K1", 1);
  dl::listen_device_event();
  hid->attach({k1, consumer("K2", 2, 0x0202)});  // plugged together
  reg::scan_device();
  hid->hold_next_enumeration();
  types::GLOBAL_EVT_CHANNEL().send(types::GlobalInsideEvent::device_added("1"));
  ASSERT_TRUE(eventually([&] { return hid->enumeration_held(); }));
  types::GLOBAL_EVT_CHANNEL().send(types::GlobalInsideEvent::device_added("2"));

  // K1 is pulled before its reader opens it; K2's arrival keeps the listener busy meanwhile.
  hid->unplug({1});
  reg::handle_hid_event({platform::HidEvent::Kind::Removed, 1});
  hid->hold_next_enumeration();
  hid->release_enumeration();
  ASSERT_TRUE(eventually([&] {
    for (const auto& r : dl::readers(ReaderKind::Keyboard))
      if (r.entry_id == 1 && r.state == dl::ReaderState::OpenFailed) return hid->enumeration_held();
    return false;
  }));
  // ...and plugged again at once.
  hid->attach({k1});
  reg::handle_hid_event({platform::HidEvent::Kind::Arrived, 1});
  hid->release_enumeration();

  ASSERT_TRUE(opened("/dev/hidraw1"));
  Events events;
  hid->push_report("/dev/hidraw1", {0x02, 0xE9, 0x00});
  EXPECT_EQ(events.next_text(GlobalInsideEvtType::HidKey), "439025921,0x00E9");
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

// A node whose descriptor cannot be read for a moment: neither reader can tell its collections
// apart, so neither acts on its reports (a volume key would press mouse buttons, the pointer a hot
// key) until the descriptor reads, which the readers try again.
TEST_F(Readers, NoReportIsActedOnUntilTheNodesDescriptorReads) {
  hid->attach({hid_iface("R1 Receiver", 1, kVidA, 0x0202, 0, 0)});  // listed from its descriptor
  hid->set_report_descriptor("/dev/hidraw1", receiver_descriptor());
  hid->fail_report_descriptor("/dev/hidraw1");
  reg::scan_device();
  dl::find_device();
  dl::find_mouse_device();
  ASSERT_TRUE(opened("/dev/hidraw1", 2));

  const std::vector<std::vector<std::uint8_t>> reports = {
      {0x02, 0x00, 0x05, 0xFB, 0x00},  // movement (primes the mouse reader)
      {0x03, 0xE9, 0x00},              // volume up
      {0x03, 0x00, 0x00},              // released
      {0x02, 0x01, 0x00, 0x00, 0x00},  // left button
  };
  Events events;
  for (const auto& r : reports) hid->push_report("/dev/hidraw1", r);
  ASSERT_TRUE(eventually([&] { return hid->reports_drained("/dev/hidraw1"); }));
  EXPECT_EQ(events.next(std::chrono::milliseconds(300)), nullptr);

  hid->fail_report_descriptor("/dev/hidraw1", false);
  hid->push_report("/dev/hidraw1", {0x02, 0x00, 0x00, 0x00, 0x00});  // released
  for (const auto& r : reports) hid->push_report("/dev/hidraw1", r);
  const std::string vp = std::to_string(0x1A2B0202u);
  std::set<std::string> published;
  while (published.size() < 2) {
    auto e = events.next();
    ASSERT_TRUE(e) << published.size();
    if (auto* text = std::get_if<std::string>(&e->payload)) published.insert(*text);
  }
  EXPECT_EQ(published, (std::set<std::string>{vp + ",0x00E9", vp + ",MOUSE_LEFT"}));
  EXPECT_TRUE(eventually([&] { return hid->reports_drained("/dev/hidraw1"); }));
  EXPECT_EQ(events.next(std::chrono::milliseconds(300)), nullptr);
}

// A listener that falls behind the channel loses the events in between: an arrival and a removal
// among them are still acted on.
TEST_F(Readers, AListenerThatFellBehindSearchesAgainAndChecksRemovals) {
  hid->attach({consumer("K1", 1), consumer("K3", 3, 0x0303)});
  hid->fail_open("/dev/hidraw3");
  reg::scan_device();
  dl::listen_device_event();
  dl::find_device();
  ASSERT_TRUE(opened("/dev/hidraw1"));
  ASSERT_TRUE(eventually([&] { return hid->opens("/dev/hidraw3") == 1 && running(ReaderKind::Keyboard) == 1u; }));

  // The listener is kept busy in a search while the channel runs past it.
  hid->hold_next_enumeration();
  types::GLOBAL_EVT_CHANNEL().send(types::GlobalInsideEvent::device_added("1"));
  ASSERT_TRUE(eventually([&] { return hid->enumeration_held(); }));
  hid->attach({consumer("K2", 2, 0x0404)});
  reg::scan_device();
  reg::handle_hid_event({platform::HidEvent::Kind::Removed, 1});  // publishes DeviceRemoved
  types::GLOBAL_EVT_CHANNEL().send(types::GlobalInsideEvent::device_added("2"));
  hid->fail_open("/dev/hidraw3", false);  // K3 came back, and its arrival is lost too
  types::GLOBAL_EVT_CHANNEL().send(types::GlobalInsideEvent::device_added("3"));
  for (int i = 0; i < 40; ++i) types::GLOBAL_EVT_CHANNEL().send(types::GlobalInsideEvent::hid_key(1, 0x00E9));
  hid->release_enumeration();

  ASSERT_TRUE(eventually([&] {
    auto r = dl::readers(ReaderKind::Keyboard);
    return r.size() == 2 && r[0].entry_id == 2 && hid->open_readers("/dev/hidraw2") == 1 &&
           hid->open_readers("/dev/hidraw3") == 1 && hid->open_readers("/dev/hidraw1") == 0;
  }));
}

// The reports a keyboard collection sends for Ctrl+C, Shift, A and Ctrl+Alt+Delete, every key let
// go after: a modifier byte, the reserved byte where the layout has one, six key codes.
std::vector<std::vector<std::uint8_t>> typing(std::uint8_t id, bool reserved_byte) {
  const auto report = [&](std::uint8_t modifiers, std::uint8_t key) {
    std::vector<std::uint8_t> r = {id, modifiers};
    if (reserved_byte) r.push_back(0x00);
    r.push_back(key);
    r.resize(reserved_byte ? 9 : 8, 0x00);
    return r;
  };
  return {
      report(0x01, 0x00), report(0x01, 0x06), report(0x01, 0x00), report(0x00, 0x00),  // Ctrl+C
      report(0x02, 0x00), report(0x00, 0x00),                                          // Shift
      report(0x00, 0x04), report(0x00, 0x00),                                          // A
      report(0x05, 0x4C), report(0x00, 0x00),                                          // Ctrl+Alt+Delete
  };
}

// A binding runs only for a key the system does not already deliver: typing on a node's keyboard
// collection publishes nothing, while its hot keys, system control, wireless radio, media and
// vendor keys still do; a battery level is no key; the mouse reader takes only its mouse
// collection's reports, read after their id where the node numbers them, and neither reader acts
// on the other's. Real descriptors, listed as hidapi lists them (every collection that carries a
// usage), each with the bytes a press sends.
TEST_F(Readers, OnlyKeysTheSystemDoesNotDeliverReachTheBindings) {
  using Bytes = std::vector<std::uint8_t>;
  struct Case {
    const char* what;
    Bytes descriptor;
    std::vector<Bytes> reports;      // in the order the node sends them
    std::vector<std::string> keys;   // HidKey codes published
    std::vector<std::string> mouse;  // HidMouseKey names published
  };
  const auto then = [](std::vector<Bytes> first, const std::vector<Bytes>& more) {
    first.insert(first.end(), more.begin(), more.end());
    return first;
  };
  const std::vector<Case> cases = {
      {"laptop keyboard (ITE)",
       real::ite_keyboard(),
       then(typing(0x01, true),
            {
                {0x02, 0xE9, 0x00},  // volume up
                {0x02, 0x00, 0x00},  // released
                {0x03, 0x01},        // wireless radio button
                {0x05, 0x02},        // system sleep
                {0x04, 0x12, 0x00},  // a vendor hot key's two bytes
            }),
       {"0x00E9", "0x0001", "0x0002", "0x0012"},
       {}},
      {"receiver's paired-device node",
       real::receiver_paired_node(),
       then(typing(0x01, false),
            {
                {0x02, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00},  // mouse report (primes the mouse reader)
                {0x03, 0xE9, 0x00, 0x00, 0x00},                    // volume up
                {0x02, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00},  // left button
                {0x04, 0x01},                                      // system sleep
                {0x08, 0x0D},                                      // a media-center key
            }),
       {"0x00E9", "0x0001", "0x000D"},
       {"MOUSE_LEFT"}},
      {"keyboard with an Fn key",
       real::fn_keyboard(),
       then(typing(0x01, true),
            {
                {0x11, 0x10},  // Fn
                {0x11, 0x00},  // released
                {0x12, 0x01},  // Play/Pause
                {0x12, 0x00},  // released
                {0x47, 0x64},  // battery level: no key
            }),
       {"0x0010", "0x0001"},
       {}},
      {"wireless mouse dongle",
       real::wireless_mouse_dongle(),
       {
           {0x01, 0x00, 0x00, 0x00},  // buttons, wheel, pan (primes the mouse reader)
           {0x01, 0x01, 0x00, 0x00},  // left button
           {0x01, 0x00, 0x00, 0x00},  // released
           {0x01, 0x00, 0x01, 0x00},  // wheel up
           {0x01, 0x00, 0x00, 0x01},  // pan right
           {0x02, 0x05, 0x00, 0x00},  // pointer movement
           {0x03, 0x20},              // volume up
           {0x03, 0x00},              // released
       },
       {"0x0020"},
       {"MOUSE_LEFT", "MOUSE_WHEEL_UP", "MOUSE_WHEEL_RIGHT"}},
      {"boot mouse", real::boot_mouse(), {{0x00, 0x00, 0x00}, {0x01, 0x00, 0x00}}, {}, {"MOUSE_LEFT"}},
      {"tilt-wheel mouse",
       real::tilt_wheel_mouse(),
       {
           {0x11, 0x00, 0x00, 0x00, 0x00, 0x00},  // mouse report
           {0x11, 0x00, 0x00, 0x05, 0x00, 0x00},  // movement down: no wheel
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
      // No report ids: the reports are read from byte 0, where the descriptor puts the buttons.
      {"gaming mouse without report ids",
       real::gaming_mouse(),
       {
           {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00},  // primes the mouse reader
           {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00},  // movement down
           {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xFF, 0xFF},  // movement up
           {0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00},  // left button
           {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00},  // released
           {0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00},  // wheel up
           {0x10, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00},  // button 5
       },
       {},
       {"MOUSE_LEFT", "MOUSE_WHEEL_UP", "MOUSE_4"}},
      {"receiver's 16-button mouse without report ids",
       real::receiver_16_button_mouse(),
       {
           {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00},  // primes the mouse reader
           {0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00},  // left button
           {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00},  // released
           {0x08, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00},  // button 4
           {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00},  // released
           {0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00},  // movement down
           {0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00},  // wheel up
           {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xFF},  // pan left
       },
       {},
       {"MOUSE_LEFT", "MOUSE_5", "MOUSE_WHEEL_UP", "MOUSE_WHEEL_LEFT"}},
      // Twelve one-count reports a notch, as the kernel's multiplier makes them: one step a notch.
      {"high-resolution wheel mouse",
       real::high_resolution_wheel_mouse(),
       then(then({{0x1A, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}},  // primes the mouse reader
                 std::vector<Bytes>(12, {0x1A, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00})),  // wheel up
            std::vector<Bytes>(12, {0x1A, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xFF, 0xFF})),       // pan left
       {},
       {"MOUSE_WHEEL_UP", "MOUSE_WHEEL_LEFT"}},
      {"mouse listing three of its five buttons",
       real::mouse_listing_three_of_five_buttons(),
       {
           {0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00},  // primes the mouse reader
           {0x01, 0x08, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00},  // button 4
           {0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00},  // released
           {0x01, 0x10, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00},  // button 5
           {0x03, 0xE9, 0x00},                                // volume up
           {0x03, 0x00, 0x00},                                // released
       },
       {"0x00E9"},
       {"MOUSE_5", "MOUSE_4"}},
      // A joystick, like the mouse and the digitizer, is input the system delivers.
      {"keyboard firmware's shared interface",
       real::qmk_shared_interface(),
       {
           {0x02, 0x00, 0x00, 0x00, 0x00, 0x00},  // mouse report (primes the mouse reader)
           {0x07, 0x82, 0x00, 0x00},              // stick at x = -126
           {0x07, 0x00, 0x7F, 0x00},              // stick at y = 127
           {0x07, 0x00, 0x00, 0x01},              // joystick button 1
           {0x08, 0x03, 0x00, 0x10, 0x00, 0x20},  // pen touching
           {0x02, 0x01, 0x00, 0x00, 0x00, 0x00},  // left button
           {0x03, 0x82, 0x00},                    // system sleep
           {0x03, 0x00, 0x00},                    // released
           {0x04, 0xE9, 0x00},                    // volume up
           {0x04, 0x00, 0x00},                    // released
           {0x05, 0x01, 0x00, 0x00, 0x00},        // programmable button 1
           {0x05, 0x00, 0x00, 0x00, 0x00},        // released
       },
       {"0x0082", "0x00E9", "0x0001"},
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
