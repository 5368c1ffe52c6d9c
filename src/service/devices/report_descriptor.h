#pragma once
// The top-level collections of a HID node and the input report ids each declares, read from the
// node's report descriptor. One hidraw node can carry several collections (a receiver's mouse and
// its consumer control); every open reader of the node receives the input reports of all of them,
// so a reader keeps only the reports whose id its own collection declares.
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

struct HidCollection {
  std::uint16_t usage_page = 0;
  std::uint16_t usage = 0;
  // Report ids of the Input items inside the collection (id 0: an item before any Report ID).
  std::bitset<256> input_report_ids;
};

struct HidDescriptorInfo {
  std::vector<HidCollection> collections;  // top-level collections, in descriptor order
  bool numbered = false;                   // a Report ID item occurs: every report starts with its id
};

// nullopt for a descriptor that is not well formed (as the kernel would refuse it): an item running
// past the end, an End Collection without its Collection, a Collection never ended, a Pop without
// a Push, global state pushed deeper than the kernel allows, or a Report ID of zero.
std::optional<HidDescriptorInfo> parse_report_descriptor(std::span<const std::uint8_t> bytes);

// Which reports of a node one reader acts on.
class ReportFilter {
 public:
  // Every report: the node's reports carry no id (one collection), or its descriptor is unknown.
  static ReportFilter all() { return ReportFilter(); }
  // The reports of the top-level collections with this usage: on a numbered node, those whose
  // first byte is an input report id one of them declares (none when no collection has the usage);
  // on a node without report ids, every report.
  static ReportFilter for_collection(const HidDescriptorInfo& descriptor, std::uint16_t usage_page,
                                     std::uint16_t usage);

  bool accepts(std::span<const std::uint8_t> report) const;
  bool takes_all() const { return !ids_; }

 private:
  std::optional<std::bitset<256>> ids_;  // nullopt: every report
};

}  // namespace service::device_listener
