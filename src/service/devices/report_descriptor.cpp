#include "service/devices/report_descriptor.h"

namespace service::device_listener {

namespace {
// Item types and tags of the short items (HID 1.11, 6.2.2).
constexpr std::uint8_t kMain = 0, kGlobal = 1, kLocal = 2;
constexpr std::uint8_t kInput = 0x8, kCollection = 0xA, kFeature = 0xB, kEndCollection = 0xC;
constexpr std::uint8_t kUsagePage = 0x0, kLogicalMinimum = 0x1, kLogicalMaximum = 0x2, kPhysicalMinimum = 0x3,
                       kPhysicalMaximum = 0x4, kReportSize = 0x7, kReportId = 0x8, kReportCount = 0x9, kPush = 0xA,
                       kPop = 0xB;
// A Collection item's type: a logical collection groups a Resolution Multiplier with its controls.
constexpr std::uint32_t kLogicalCollection = 0x02;
constexpr std::uint8_t kUsage = 0x0, kUsageMinimum = 0x1, kUsageMaximum = 0x2;
constexpr std::uint8_t kLongItem = 0xFE;
// Input item flags: a constant field is padding; a variable field is one value per usage.
constexpr std::uint32_t kConstant = 0x1, kVariable = 0x2;
// The kernel keeps at most this many pushed global states (HID_GLOBAL_STACK_SIZE) and refuses a
// Report Size above 256 bits or a Report Count above HID_MAX_USAGES.
constexpr std::size_t kMaxPushes = 4;
constexpr std::uint32_t kMaxReportSize = 256, kMaxReportCount = 12288;

constexpr std::uint16_t kButtonPage = 0x09, kConsumerPage = 0x0C;
constexpr std::uint16_t kX = 0x30, kY = 0x31, kWheel = 0x38, kResolutionMultiplier = 0x48, kAcPan = 0x0238;
// The kernel takes no Resolution Multiplier above 255.
constexpr std::int64_t kMaxCountsPerNotch = 255;

struct Globals {
  std::uint16_t usage_page = 0;
  std::uint8_t report_id = 0;
  std::uint32_t report_size = 0;
  std::uint32_t report_count = 0;
  std::int32_t logical_minimum = 0;
  std::int32_t logical_maximum = 0;
  std::int32_t physical_minimum = 0;
  std::int32_t physical_maximum = 0;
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

// A maximum reads signed when its minimum is below zero, as the kernel reads it.
std::int32_t maximum_data(std::uint32_t data, std::size_t size, std::int32_t minimum) {
  return minimum < 0 ? signed_data(data, size) : static_cast<std::int32_t>(data);
}

// Every collection of the descriptor, nested ones included, in descriptor order.
struct CollectionNode {
  std::optional<std::size_t> parent;  // none: a top-level collection
  // The collection a Resolution Multiplier in this one applies to: the nearest logical collection
  // holding it (itself included), else its top-level collection.
  std::size_t multiplier_scope = 0;
};

// The counts of one notch a Resolution Multiplier makes once the kernel has set it to its logical
// maximum: the physical value there, its physical maximum; 1 where that makes no multiplier.
std::uint8_t counts_per_notch(const Globals& g) {
  if (g.logical_maximum == g.logical_minimum) return 1;
  if (g.physical_maximum < 1 || g.physical_maximum > kMaxCountsPerNotch) return 1;
  return static_cast<std::uint8_t>(g.physical_maximum);
}

bool lists_usage(const std::vector<UsageRange>& usages, std::uint16_t page_in_effect, std::uint16_t page,
                 std::uint16_t usage) {
  for (const auto& u : usages)
    if (u.page.value_or(page_in_effect) == page && u.first <= usage && usage <= u.last) return true;
  return false;
}

// The pages of an Input item's usages (the page in effect when it lists none).
template <typename F>
void for_each_page(const std::vector<UsageRange>& usages, std::uint16_t page_in_effect, F&& f) {
  if (usages.empty()) f(page_in_effect);
  for (const auto& u : usages) f(u.page.value_or(page_in_effect));
}

// Which of the wheels an Input item's fields placed.
struct Placed {
  bool wheel = false;
  bool pan = false;
};

// Places a variable Input item's fields in its report's mouse layout: field i takes the i-th usage
// listed; the first field of each usage counts. Fields past the usages listed take the next buttons
// when the last usage is a button (a descriptor listing Buttons 1 to 3 for five button bits), and
// otherwise repeat the last usage, already placed.
Placed lay_out_mouse_fields(MouseLayout& layout, const std::vector<UsageRange>& usages, const Globals& g,
                            std::uint64_t at_bit) {
  Placed placed;
  if (g.report_size == 0 || g.report_size > 32) return placed;  // no value the reader could hold
  // False once the field lies past the item or past what the reader reads.
  const auto place = [&](std::uint16_t page, std::uint32_t u, std::uint32_t field) {
    const std::uint64_t bit = at_bit + std::uint64_t{field} * g.report_size;
    if (field >= g.report_count || bit + g.report_size > kLaidOutBits) return false;
    ReportField* slot = nullptr;
    if (page == kButtonPage && u >= 1 && u <= layout.buttons.size()) slot = &layout.buttons[u - 1];
    if (page == kMouseUsagePage && u == kX) slot = &layout.x;
    if (page == kMouseUsagePage && u == kY) slot = &layout.y;
    if (page == kMouseUsagePage && u == kWheel) slot = &layout.wheel;
    if (page == kConsumerPage && u == kAcPan) slot = &layout.pan;
    if (slot && slot->bit_size == 0) {
      *slot = {static_cast<std::uint16_t>(bit), static_cast<std::uint8_t>(g.report_size), g.logical_minimum < 0};
      placed.wheel = placed.wheel || slot == &layout.wheel;
      placed.pan = placed.pan || slot == &layout.pan;
    }
    return true;
  };
  std::uint32_t field = 0;
  for (const auto& range : usages) {
    const std::uint16_t page = range.page.value_or(g.usage_page);
    for (std::uint32_t u = range.first; u <= range.last; ++u, ++field)
      if (!place(page, u, field)) return placed;
  }
  if (usages.empty() || usages.back().page.value_or(g.usage_page) != kButtonPage) return placed;
  for (std::uint32_t u = usages.back().last + 1u; place(kButtonPage, u, field); ++u, ++field) {
  }
  return placed;
}

// Sets the counts per notch of the wheels from the Resolution Multipliers: one applies to the
// controls of its logical collection (or of its top-level collection when none holds it), nested
// collections included; where several apply, the last in the descriptor, as the kernel applies
// them in turn.
struct Multiplier {
  std::size_t collection = 0;
  std::uint8_t counts = 1;
};
struct WheelField {
  std::uint8_t report_id = 0;
  bool pan = false;
  std::size_t collection = 0;
};
void apply_multipliers(HidDescriptorInfo& out, const std::vector<CollectionNode>& nodes,
                       const std::vector<Multiplier>& multipliers, const std::vector<WheelField>& wheels) {
  if (multipliers.empty()) return;
  // Per collection, the index of the last multiplier that applies to its controls.
  std::vector<std::optional<std::size_t>> applied(nodes.size());
  for (std::size_t m = 0; m < multipliers.size(); ++m) applied[multipliers[m].collection] = m;
  for (std::size_t c = 0; c < nodes.size(); ++c) {  // a parent comes before its children
    if (!nodes[c].parent) continue;
    const auto& from_parent = applied[*nodes[c].parent];
    if (from_parent && (!applied[c] || *applied[c] < *from_parent)) applied[c] = from_parent;
  }
  for (const auto& w : wheels) {
    if (!applied[w.collection]) continue;
    MouseLayout& layout = out.mouse_layouts[w.report_id];
    (w.pan ? layout.pan_counts_per_notch : layout.wheel_counts_per_notch) = multipliers[*applied[w.collection]].counts;
  }
}
}  // namespace

bool MouseLayout::empty() const {
  for (const auto& b : buttons)
    if (b.bit_size != 0) return false;
  return x.bit_size == 0 && y.bit_size == 0 && wheel.bit_size == 0 && pan.bit_size == 0;
}

bool delivered_by_system(std::uint16_t usage_page, std::uint16_t usage) {
  constexpr std::uint16_t kDigitizerPage = 0x0D;
  if (usage_page == kDigitizerPage) return true;
  // Pointer, Mouse, (reserved), Joystick, Game Pad, Keyboard, Keypad, Multi-axis Controller.
  constexpr std::uint16_t kFirstInputDevice = 0x01, kLastInputDevice = 0x08;
  return usage_page == 0x01 && usage >= kFirstInputDevice && usage <= kLastInputDevice;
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
  std::vector<CollectionNode> nodes;
  std::vector<std::size_t> open;  // the collections open now, outermost first
  std::vector<Multiplier> multipliers;
  std::vector<WheelField> wheels;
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
      if (tag == kLogicalMaximum) g.logical_maximum = maximum_data(data, size, g.logical_minimum);
      if (tag == kPhysicalMinimum) g.physical_minimum = signed_data(data, size);
      if (tag == kPhysicalMaximum) g.physical_maximum = maximum_data(data, size, g.physical_minimum);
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
      if (open.empty()) {
        HidCollection c;
        // As the enumeration names it: the page in effect at the collection, unless the usage
        // carries its own.
        c.usage_page = has_usage && usage_has_page ? static_cast<std::uint16_t>(usage >> 16) : g.usage_page;
        c.usage = has_usage ? static_cast<std::uint16_t>(usage & 0xFFFF) : 0;
        out.collections.push_back(c);
      }
      const std::size_t node = nodes.size();
      if (open.empty() || data == kLogicalCollection)
        nodes.push_back({open.empty() ? std::nullopt : std::optional(open.back()), node});
      else
        nodes.push_back({open.back(), nodes[open.back()].multiplier_scope});
      open.push_back(node);
    } else if (tag == kEndCollection) {
      if (open.empty()) return std::nullopt;
      open.pop_back();
    } else if (tag == kFeature) {
      if (!open.empty() && g.report_count > 0 &&
          lists_usage(usages, g.usage_page, kMouseUsagePage, kResolutionMultiplier))
        multipliers.push_back({nodes[open.back()].multiplier_scope, counts_per_notch(g)});
    } else if (tag == kInput) {
      const std::uint8_t id = g.report_id;
      // Numbered by Input items only: output and feature reports are numbered on their own.
      if (id != 0) out.numbered = true;
      // Inside a nested collection the item belongs to its top-level one; outside all, to none.
      if (!open.empty()) {
        HidCollection& top = out.collections.back();
        top.input_report_ids.set(id);
        const bool data_field = (data & kConstant) == 0;
        if (data_field && !delivered_by_system(top.usage_page, top.usage))
          for_each_page(usages, g.usage_page, [&](std::uint16_t page) {
            if (!tells_device_state(page)) out.key_report_ids.set(id);
          });
        if (top.usage_page == kMouseUsagePage && top.usage == kMouseUsage) {
          MouseLayout& layout = out.mouse_layouts[id];
          if (data_field && (data & kVariable)) {
            const Placed placed = lay_out_mouse_fields(layout, usages, g, input_bits[id]);
            if (placed.wheel) wheels.push_back({id, false, open.back()});
            if (placed.pan) wheels.push_back({id, true, open.back()});
          }
        }
      }
      input_bits[id] += std::uint64_t{g.report_size} * g.report_count;
    }
    // Local items last until the next main item.
    has_usage = false;
    usages.clear();
    usage_minimum.reset();
  }
  if (!open.empty()) return std::nullopt;
  apply_multipliers(out, nodes, multipliers, wheels);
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
