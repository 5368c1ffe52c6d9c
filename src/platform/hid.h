#pragma once
// HID devices: enumeration of the attached HID interfaces, their arrivals and removals, and input
// reports read from one interface. The system form (hidapi over hidraw, libudev's monitor) lives in
// src/platform/linux and is installed at start; tests install the scripted fake of
// src/platform/fake/fake_hid.h. Every call may block briefly; readers and the event stream are
// meant for threads of their own, never the runtime's pools.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "platform/service_slot.h"

namespace platform {

// One HID interface (one top-level collection of it) as the system reports it. A node with several
// collections is listed once per collection, every entry with the node's path and entry id; every
// reader of the node receives the input reports of all its collections.
struct HidInterfaceInfo {
  std::string product_name;
  // Unique per interface while it is attached; the same number identifies it in arrival and
  // removal events. Linux: the device number of its hidraw node.
  std::uint64_t entry_id = 0;
  std::uint16_t vendor_id = 0;
  std::uint16_t product_id = 0;
  std::uint16_t usage_page = 0;
  std::uint16_t usage = 0;
  // What open() needs to find the interface again (Linux: the hidraw node's path).
  std::string path;
};

// One interface opened for reading, without exclusive access: the system keeps receiving the
// device's input as usual.
class HidReader {
 public:
  virtual ~HidReader() = default;
  enum class Status { Report, Timeout, Closed };
  struct Result {
    Status status = Status::Timeout;
    std::size_t length = 0;  // bytes of the report copied into the buffer (Report only)
  };
  // Waits at most `timeout` for the next input report and copies at most buffer.size() bytes of
  // it. Closed: the interface is gone (unplugged) or failed; every later read answers Closed too.
  virtual Result read(std::span<std::uint8_t> buffer, std::chrono::milliseconds timeout) = 0;
};

struct HidEvent {
  enum class Kind { Arrived, Removed };
  Kind kind = Kind::Arrived;
  std::uint64_t entry_id = 0;
};

// Arrivals and removals of HID interfaces, in the order the system reports them.
class HidEventStream {
 public:
  virtual ~HidEventStream() = default;
  enum class Status { Event, Timeout, Lost, Ended };
  // Waits at most `timeout` for the next event. Lost: events were lost (the system's buffer
  // overflowed under a burst, or the stream failed for a moment); the caller opens a fresh stream
  // and enumerates afresh. Ended: the stream cannot work any more and gives no more events.
  virtual std::pair<Status, HidEvent> next(std::chrono::milliseconds timeout) = 0;
  // Makes a waiting next() (or the next call, if none waits) return Timeout at once. Any thread.
  virtual void wake() = 0;
};

class HidBackend {
 public:
  virtual ~HidBackend() = default;
  // Every attached interface; nullopt when the system cannot enumerate.
  virtual std::optional<std::vector<HidInterfaceInfo>> enumerate() = 0;
  // A fresh event stream; null when the system cannot provide one.
  virtual std::unique_ptr<HidEventStream> watch() = 0;
  // Opens the interface for reading; null when it cannot be opened.
  virtual std::unique_ptr<HidReader> open(const HidInterfaceInfo& info) = 0;
  // The report descriptor of the interface's node (all of its collections; at most 4096 bytes, the
  // kernel's limit); nullopt when it cannot be read.
  virtual std::optional<std::vector<std::uint8_t>> report_descriptor(const HidInterfaceInfo& info) = 0;
};

// The installed backend; null before one is installed (no devices, no events).
inline std::shared_ptr<HidBackend> hid_backend() { return ServiceSlot<HidBackend>::get(); }
inline void set_hid_backend(std::shared_ptr<HidBackend> b) { ServiceSlot<HidBackend>::set(std::move(b)); }

// The hidapi (hidraw) and libudev form (linked from the system platform library only).
std::shared_ptr<HidBackend> make_system_hid_backend();

}  // namespace platform
