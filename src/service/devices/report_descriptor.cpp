#include "service/devices/report_descriptor.h"

namespace service::device_listener {

namespace {
// Item types and tags of the short items (HID 1.11, 6.2.2).
constexpr std::uint8_t kMain = 0, kGlobal = 1, kLocal = 2;
constexpr std::uint8_t kInput = 0x8, kCollection = 0xA, kEndCollection = 0xC;
constexpr std::uint8_t kUsagePage = 0x0, kLogicalMinimum = 0x1, kReportSize = 0x7, kReportId = 0x8, kReportCount = 0x9,
                       kPush = 0xA, kPop = 0xB;
constexpr std::uint8_t kUsage = 0x0, kUsageMinimum = 0x1, kUsageMaximum = 0x2;
constexpr std::uint8_t kLongItem = 0xFE;
// Input item flags: a constant field is padding; a variable field is one value per usage.
constexpr std::uint32_t kConstant = 0x1, kVariable = 0x2;
// The kernel keeps at most this many pushed global states (HID_GLOBAL_STACK_SIZE) and refuses a
// Report Size above 256 bits or a Report Count above HID_MAX_USAGES.
constexpr std::size_t kMaxPushes = 4;
constexpr std::uint32_t kMaxReportSize = 256, kMaxReportCount = 12288;

constexpr std::uint16_t kButtonPage = 0x09, kConsumerPage = 0x0C;
constexpr std::uint16_t kX = 0x30, kY = 0x31, kWheel = 0x38, kAcPan = 0x0238;

struct Globals {
  std::uint16_t usage_page = 0;
  std::uint8_t report_id = 0;
  std::uint32_t report_size = 0;
  std::uint32_t report_count = 0;
  std::int32_t logical_minimum = 0;
};

// The usages listed before a main item: one Usage, or a Usage Minimum to Maximum range. A usage of
// one or two bytes takes the page in effect at the main item; a four-byte one names its own.
struct UsageRange {
  std::optional<std::uint16_t> page;
  std::uint16_t first = 0, last = 0;
};

std::int32_t signed_data(std::uint32_t data, std::size_t size) {
  if (size == 1) return static_cast<std::int8_t>(data);
  if (size == 2) return static_cast<std::int16_t>(data);
  return static_cast<std::int32_t>(data);
}

// The pages of an Input item's usages (the page in effect when it lists none).
template <typename F>
void for_each_page(const std::vector<UsageRange>& usages, std::uint16_t page_in_effect, F&& f) {
  if (usages.empty()) f(page_in_effect);
  for (const auto& u : usages) f(u.page.value_or(page_in_effect));
}

// Places a variable Input item's fields in its report's mouse layout: field i takes the i-th usage
// listed (later fields repeat the last one, already placed); the first field of each usage counts.
void lay_out_mouse_fields(MouseLayout& layout, const std::vector<UsageRange>& usages, const Globals& g,
                          std::uint64_t at_bit) {
  if (g.report_size == 0 || g.report_size > 32) return;  // no value the reader could hold
  std::uint32_t field = 0;
  for (const auto& range : usages) {
    const std::uint16_t page = range.page.value_or(g.usage_page);
    for (std::uint32_t u = range.first; u <= range.last; ++u, ++field) {
      const std::uint64_t bit = at_bit + std::uint64_t{field} * g.report_size;
      if (field >= g.report_count || bit + g.report_size > kLaidOutBits) return;
      ReportField* slot = nullptr;
      if (page == kButtonPage && u >= 1 && u <= layout.buttons.size()) slot = &layout.buttons[u - 1];
      if (page == kMouseUsagePage && u == kX) slot = &layout.x;
      if (page == kMouseUsagePage && u == kY) slot = &layout.y;
      if (page == kMouseUsagePage && u == kWheel) slot = &layout.wheel;
      if (page == kConsumerPage && u == kAcPan) slot = &layout.pan;
      if (slot && slot->bit_size == 0)
        *slot = {static_cast<std::uint16_t>(bit), static_cast<std::uint8_t>(g.report_size), g.logical_minimum < 0};
    }
  }
}
}  // namespace

bool delivered_by_system(std::uint16_t usage_page, std::uint16_t usage) {
  constexpr std::uint16_t kDigitizerPage = 0x0D;
  if (usage_page == kDigitizerPage) return true;
  // Pointer, Mouse, Keyboard, Keypad.
  return usage_page == 0x01 && (usage == 0x01 || usage == 0x02 || usage == 0x06 || usage == 0x07);
}

bool tells_device_state(std::uint16_t usage_page) {
  // Generic Device Controls, Power, Battery System.
  return usage_page == 0x06 || usage_page == 0x84 || usage_page == 0x85;
}

std::optional<HidDescriptorInfo> parse_report_descriptor(std::span<const std::uint8_t> bytes) {
  HidDescriptorInfo out;
  Globals g;
  std::vector<Globals> pushed;
  // The last Usage before the next main item; a four-byte one names its page in its upper half.
  std::uint32_t usage = 0;
  bool has_usage = false;
  bool usage_has_page = false;
  std::vector<UsageRange> usages;           // every usage listed since the last main item
  std::optional<UsageRange> usage_minimum;  // a Usage Minimum waiting for its Maximum
  std::size_t depth = 0;
  // Bits each input report holds so far, after its id.
  std::array<std::uint64_t, 256> input_bits{};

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
      if (tag == kLogicalMinimum) g.logical_minimum = signed_data(data, size);
      if (tag == kReportSize) {
        if (data > kMaxReportSize) return std::nullopt;
        g.report_size = data;
      }
      if (tag == kReportCount) {
        if (data > kMaxReportCount) return std::nullopt;
        g.report_count = data;
      }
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
      const std::optional<std::uint16_t> own_page =
          size == 4 ? std::optional(static_cast<std::uint16_t>(data >> 16)) : std::nullopt;
      const auto id = static_cast<std::uint16_t>(data & 0xFFFF);
      if (tag == kUsage) {
        usage = data;
        has_usage = true;
        usage_has_page = size == 4;
        usages.push_back({own_page, id, id});
      }
      if (tag == kUsageMinimum) usage_minimum = UsageRange{own_page, id, id};
      if (tag == kUsageMaximum) {
        const UsageRange first = usage_minimum.value_or(UsageRange{});
        if (first.first <= id) usages.push_back({own_page ? own_page : first.page, first.first, id});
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
      const std::uint8_t id = g.report_id;
      // Numbered by Input items only: output and feature reports are numbered on their own.
      if (id != 0) out.numbered = true;
      // Inside a nested collection the item belongs to its top-level one; outside all, to none.
      if (depth > 0) {
        HidCollection& top = out.collections.back();
        top.input_report_ids.set(id);
        const bool data_field = (data & kConstant) == 0;
        if (data_field && !delivered_by_system(top.usage_page, top.usage))
          for_each_page(usages, g.usage_page, [&](std::uint16_t page) {
            if (!tells_device_state(page)) out.key_report_ids.set(id);
          });
        if (top.usage_page == kMouseUsagePage && top.usage == kMouseUsage) {
          MouseLayout& layout = out.mouse_layouts[id];
          if (data_field && (data & kVariable)) lay_out_mouse_fields(layout, usages, g, input_bits[id]);
        }
      }
      input_bits[id] += std::uint64_t{g.report_size} * g.report_count;
    }
    // Local items last until the next main item.
    has_usage = false;
    usages.clear();
    usage_minimum.reset();
  }
  if (depth != 0) return std::nullopt;
  return out;
}

ReportFilter ReportFilter::for_collection(const HidDescriptorInfo& descriptor, std::uint16_t usage_page,
                                          std::uint16_t usage) {
  ReportFilter f;
  f.numbered_ = descriptor.numbered;
  for (const auto& c : descriptor.collections)
    if (c.usage_page == usage_page && c.usage == usage) f.ids_ |= c.input_report_ids;
  return f;
}

ReportFilter ReportFilter::for_keys(const HidDescriptorInfo& descriptor) {
  ReportFilter f;
  f.numbered_ = descriptor.numbered;
  f.ids_ = descriptor.key_report_ids & ~for_collection(descriptor, kMouseUsagePage, kMouseUsage).ids_;
  return f;
}

bool ReportFilter::accepts(std::span<const std::uint8_t> report) const {
  return !report.empty() && ids_.test(numbered_ ? report[0] : 0);
}

}  // namespace service::device_listener
