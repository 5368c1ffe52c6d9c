#pragma once
// A fresh device world per test: the scripted HID backend installed, the maker's ids set, the
// device list empty, every reader, listener and the hot-plug watcher stopped afterwards.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <thread>

#include "platform/fake/fake_hid.h"
#include "service/devices/device_listener.h"
#include "service/devices/registry.h"
#include "types/devices.h"
#include "types/inside_event.h"

namespace devtest {

inline constexpr std::uint16_t kVidA = 0x1A2B;
inline constexpr std::uint16_t kVidB = 0x3C4D;
inline constexpr std::uint16_t kOtherVid = 0x046D;

inline platform::HidInterfaceInfo hid_iface(std::string name, std::uint64_t id, std::uint16_t vid, std::uint16_t pid,
                                            std::uint16_t page, std::uint16_t usage) {
  return {std::move(name), id, vid, pid, page, usage, "/dev/hidraw" + std::to_string(id)};
}
inline platform::HidInterfaceInfo consumer(std::string name, std::uint64_t id, std::uint16_t pid = 0x0101,
                                           std::uint16_t vid = kVidA) {
  return hid_iface(std::move(name), id, vid, pid, 0x0C, 1);
}
inline platform::HidInterfaceInfo mouse(std::string name, std::uint64_t id, std::uint16_t pid = 0x0202,
                                        std::uint16_t vid = kVidA) {
  return hid_iface(std::move(name), id, vid, pid, 0x01, 2);
}

// The report descriptor of a receiver's node: a mouse collection (report id 2: buttons, x, y,
// wheel) and a consumer-control collection (report id 3: one 16-bit code).
inline std::vector<std::uint8_t> receiver_descriptor() {
  return {
      0x05, 0x01, 0x09, 0x02, 0xA1, 0x01,              // Generic Desktop, Mouse, Collection (Application)
      0x85, 0x02, 0x09, 0x01, 0xA1, 0x00,              //   Report ID 2, Pointer, Collection (Physical)
      0x05, 0x09, 0x19, 0x01, 0x29, 0x08,              //     Buttons 1 to 8
      0x15, 0x00, 0x25, 0x01, 0x95, 0x08, 0x75, 0x01,  //
      0x81, 0x02,                                      //     Input
      0x05, 0x01, 0x09, 0x30, 0x09, 0x31, 0x09, 0x38,  //     X, Y, Wheel
      0x15, 0x81, 0x25, 0x7F, 0x75, 0x08, 0x95, 0x03,  //
      0x81, 0x06,                                      //     Input (relative)
      0xC0, 0xC0,                                      //   End Collection, End Collection
      0x05, 0x0C, 0x09, 0x01, 0xA1, 0x01,              // Consumer, Consumer Control, Collection
      0x85, 0x03, 0x19, 0x00, 0x2A, 0xFF, 0x03,        //   Report ID 3, Usages 0 to 0x3FF
      0x15, 0x00, 0x26, 0xFF, 0x03, 0x75, 0x10, 0x95, 0x01, 0x81, 0x00,  //   Input
      0xC0,                                                              // End Collection
  };
}

// Polls `fact` until it holds or the deadline passes.
inline bool eventually(const std::function<bool()>& fact, std::chrono::milliseconds within = std::chrono::seconds(30)) {
  auto end = std::chrono::steady_clock::now() + within;
  while (std::chrono::steady_clock::now() < end) {
    if (fact()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return fact();
}

// Collects events of the in-process channel (subscribed at construction).
class Events {
 public:
  Events() : rx_(types::GLOBAL_EVT_CHANNEL().subscribe()) {}
  // The next event within `within`, or nullptr.
  types::SharedInsideEvent next(std::chrono::milliseconds within = std::chrono::seconds(30)) {
    auto end = std::chrono::steady_clock::now() + within;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return nullptr;
      auto r = rx_.recv_for(left);
      if (r.status == lib::RecvStatus::Value) return *r.value;
      if (r.status == lib::RecvStatus::Closed) return nullptr;
    }
  }
  // The payload text of the next event of `kind`, skipping others; "" when none came.
  std::string next_text(types::GlobalInsideEvtType kind, std::chrono::milliseconds within = std::chrono::seconds(30)) {
    auto end = std::chrono::steady_clock::now() + within;
    while (std::chrono::steady_clock::now() < end) {
      auto e = next(std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()));
      if (!e) break;
      if (e->kind != kind) continue;
      if (auto* s = std::get_if<std::string>(&e->payload)) return *s;
      if (auto* v = std::get_if<std::uint32_t>(&e->payload)) return std::to_string(*v);
    }
    return "";
  }
  // Nothing of `kind` within a short while (used after a fact that would have produced it).
  bool none_of(types::GlobalInsideEvtType kind, std::chrono::milliseconds within = std::chrono::milliseconds(300)) {
    return next_text(kind, within).empty();
  }

 private:
  lib::BroadcastReceiver<types::SharedInsideEvent> rx_;
};

class DeviceWorld : public ::testing::Test {
 protected:
  void SetUp() override {
    reset();
    hid = std::make_shared<platform::fake::FakeHid>();
    platform::set_hid_backend(hid);
    utils::orvantis_device::set_maker_vendor_ids({kVidA, kVidB});
  }
  void TearDown() override {
    reset();
    platform::set_hid_backend(nullptr);
  }
  void reset() {
    if (hid) hid->release_enumeration();
    utils::orvantis_device::stop_watch_for_tests();
    utils::orvantis_device::set_watch_retry_for_tests(std::chrono::seconds(5));
    service::device_listener::stop_all_for_tests();
    service::device_listener::set_before_mouse_key(nullptr);
    utils::orvantis_device::clear_for_tests();
  }
  // hidraw hands a report only to the readers open when it comes: wait for them before sending.
  bool opened(const std::string& path, int readers = 1) {
    return eventually([&] { return hid->open_readers(path) == readers; });
  }
  static std::vector<types::OrvantisDeviceInfo> devices() { return types::CONNECTED_DEVICES().snapshot(); }
  static std::size_t running(service::device_listener::ReaderKind kind) {
    std::size_t n = 0;
    for (const auto& r : service::device_listener::readers(kind))
      if (r.state == service::device_listener::ReaderState::Running) ++n;
    return n;
  }

  std::shared_ptr<platform::fake::FakeHid> hid;
};

}  // namespace devtest
