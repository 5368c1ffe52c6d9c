#include "service/devices/report_descriptor.h"

namespace service::device_listener {

namespace {
// Item types and tags of the short items (HID 1.11, 6.2.2).
constexpr std::uint8_t kMain = 0, kGlobal = 1, kLocal = 2;
constexpr std::uint8_t kInput = 0x8, kCollection = 0xA, kEndCollection = 0xC;
constexpr std::uint8_t kUsagePage = 0x0, kReportId = 0x8, kPush = 0xA, kPop = 0xB;
constexpr std::uint8_t kUsage = 0x0;
constexpr std::uint8_t kLongItem = 0xFE;
// The kernel keeps at most this many pushed global states (HID_GLOBAL_STACK_SIZE).
constexpr std::size_t kMaxPushes = 4;

struct Globals {
  std::uint16_t usage_page = 0;
  std::uint8_t report_id = 0;
};
}  // namespace

std::optional<HidDescriptorInfo> parse_report_descriptor(std::span<const std::uint8_t> bytes) {
  HidDescriptorInfo out;
  Globals g;
  std::vector<Globals> pushed;
  // The last Usage before the next main item; a four-byte one names its page in its upper half.
  std::uint32_t usage = 0;
  bool has_usage = false;
  bool usage_has_page = false;
  std::size_t depth = 0;

  std::size_t at = 0;
  while (at < bytes.size()) {
    const std::uint8_t prefix = bytes[at];
    if (prefix == kLongItem) {  // 0xFE, data size, tag, data: nothing here reads it
      if (bytes.size() - at < 3) return std::nullopt;
      const std::size_t size = bytes[at + 1];
      if (bytes.size() - at - 3 < size) return std::nullopt;
      at += 3 + size;
      continue;
    }
    const std::size_t size = (prefix & 3) == 3 ? 4 : (prefix & 3);
    if (bytes.size() - at - 1 < size) return std::nullopt;
    std::uint32_t data = 0;
    for (std::size_t i = 0; i < size; ++i) data |= static_cast<std::uint32_t>(bytes[at + 1 + i]) << (8 * i);
    const std::uint8_t type = (prefix >> 2) & 3;
    const std::uint8_t tag = prefix >> 4;
    at += 1 + size;

    if (type == kGlobal) {
      if (tag == kUsagePage) g.usage_page = static_cast<std::uint16_t>(data);
      if (tag == kReportId) {
        if (data == 0 || data > 0xFF) return std::nullopt;
        g.report_id = static_cast<std::uint8_t>(data);
      }
      if (tag == kPush) {
        if (pushed.size() >= kMaxPushes) return std::nullopt;
        pushed.push_back(g);
      }
      if (tag == kPop) {
        if (pushed.empty()) return std::nullopt;
        g = pushed.back();
        pushed.pop_back();
      }
      continue;
    }
    if (type == kLocal) {
      if (tag == kUsage) {
        usage = data;
        has_usage = true;
        usage_has_page = size == 4;
      }
      continue;
    }
    if (type != kMain) continue;  // reserved items are skipped

    if (tag == kCollection) {
      if (depth == 0) {
        HidCollection c;
        // As the enumeration names it: the page in effect at the collection, unless the usage
        // carries its own.
        c.usage_page = has_usage && usage_has_page ? static_cast<std::uint16_t>(usage >> 16) : g.usage_page;
        c.usage = has_usage ? static_cast<std::uint16_t>(usage & 0xFFFF) : 0;
        out.collections.push_back(c);
      }
      ++depth;
    } else if (tag == kEndCollection) {
      if (depth == 0) return std::nullopt;
      --depth;
    } else if (tag == kInput) {
      // Numbered by Input items only: output and feature reports are numbered on their own.
      if (g.report_id != 0) out.numbered = true;
      // Inside a nested collection the item belongs to its top-level one; outside all, to none.
      if (depth > 0) out.collections.back().input_report_ids.set(g.report_id);
    }
    has_usage = false;  // local items last until the next main item
  }
  if (depth != 0) return std::nullopt;
  return out;
}

ReportFilter ReportFilter::for_collection(const HidDescriptorInfo& descriptor, std::uint16_t usage_page,
                                          std::uint16_t usage) {
  ReportFilter f;
  if (!descriptor.numbered) return f;
  f.ids_.emplace();
  for (const auto& c : descriptor.collections)
    if (c.usage_page == usage_page && c.usage == usage) *f.ids_ |= c.input_report_ids;
  return f;
}

ReportFilter ReportFilter::excluding_collection(const HidDescriptorInfo& descriptor, std::uint16_t usage_page,
                                                std::uint16_t usage) {
  // Every report but that collection's: the complement of its ids.
  ReportFilter f = for_collection(descriptor, usage_page, usage);
  if (f.ids_) f.ids_->flip();
  return f;
}

bool ReportFilter::accepts(std::span<const std::uint8_t> report) const {
  if (!ids_) return true;
  return !report.empty() && ids_->test(report[0]);
}

}  // namespace service::device_listener
