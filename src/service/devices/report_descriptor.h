#pragma once
// The top-level collections of a HID node and the input report ids each declares, read from the
// node's report descriptor. One hidraw node can carry several collections (a receiver's mouse and
// its consumer control, a laptop keyboard's hot keys and system control); every open reader of the
// node receives the input reports of all of them. The mouse reader keeps its mouse collection's
// reports; the keyboard reader keeps every other report of the node, as it did before nodes were
// told apart, so no key that reached the bindings is lost.
//
// Pure functions over the descriptor's bytes: they read device input and must take any bytes.
#include <bitset>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace service::device_listener {

// The largest descriptor a node can have (the kernel's HID_MAX_DESCRIPTOR_SIZE); a longer one is
// not read.
inline constexpr std::size_t kMaxReportDescriptorBytes = 4096;

// The mouse collection's usage: Generic Desktop, Mouse.
inline constexpr std::uint16_t kMouseUsagePage = 0x01;
inline constexpr std::uint16_t kMouseUsage = 2;

struct HidCollection {
  std::uint16_t usage_page = 0;
  std::uint16_t usage = 0;
  // Report ids of the Input items inside the collection, nested collections included (id 0: an
  // item before any Report ID).
  std::bitset<256> input_report_ids;
};

struct HidDescriptorInfo {
  std::vector<HidCollection> collections;  // top-level collections, in descriptor order
  // An Input item carries a Report ID: every input report starts with its id. The kernel numbers
  // input, output and feature reports each on its own, so ids on output or feature items alone
  // leave the input reports without one.
  bool numbered = false;
};

// nullopt for a descriptor that is not well formed (as the kernel would refuse it): an item running
// past the end, an End Collection without its Collection, a Collection never ended, a Pop without
// a Push, global state pushed deeper than the kernel allows, or a Report ID of zero. An Input item
// outside every collection belongs to none (it still numbers the node's input reports).
std::optional<HidDescriptorInfo> parse_report_descriptor(std::span<const std::uint8_t> bytes);

// Which reports of a node one reader acts on.
class ReportFilter {
 public:
  // Every report: the node's input reports carry no id, or its descriptor is unknown.
  static ReportFilter all() { return ReportFilter(); }
  // The reports of the top-level collections with this usage: on a numbered node, those whose
  // first byte is an input report id one of them declares (none when no collection has the usage);
  // on a node without input report ids, every report.
  static ReportFilter for_collection(const HidDescriptorInfo& descriptor, std::uint16_t usage_page,
                                     std::uint16_t usage);
  // Every report but those of the top-level collections with this usage (the ones another reader
  // decodes): on a numbered node, any first byte that none of them declares, ids no collection
  // declares included; on a node without input report ids, every report.
  static ReportFilter excluding_collection(const HidDescriptorInfo& descriptor, std::uint16_t usage_page,
                                           std::uint16_t usage);

  bool accepts(std::span<const std::uint8_t> report) const;
  bool takes_all() const { return !ids_; }

 private:
  std::optional<std::bitset<256>> ids_;  // nullopt: every report
};

}  // namespace service::device_listener
