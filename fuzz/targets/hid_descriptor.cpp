// Report descriptors of HID nodes, as the readers read them to keep only the reports they act on
// and to find a numbered mouse report's fields. The input is the descriptor; its first and last
// bytes also serve as report ids, and its bytes as a report's data.
#include <cstdlib>
#include <set>
#include <string_view>
#include <vector>

#include "fuzz_check.h"
#include "service/devices/hid_reports.h"
#include "service/devices/report_descriptor.h"

namespace dl = service::device_listener;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // A copy of exactly the input's bytes, so the sanitizer sees any read past its end.
  const std::vector<std::uint8_t> bytes(data, data + size);
  auto d = dl::parse_report_descriptor(bytes);
  FUZZ_CHECK(!dl::ReportFilter().accepts(bytes), "without a descriptor no report is taken");
  if (!d) return 0;
  FUZZ_CHECK(2 * d->collections.size() <= size, "a collection takes a Collection and an End Collection");
  auto again = dl::parse_report_descriptor(bytes);
  FUZZ_CHECK(again && again->collections.size() == d->collections.size() && again->numbered == d->numbered &&
                 again->key_report_ids == d->key_report_ids && again->mouse_layouts.size() == d->mouse_layouts.size(),
             "the same bytes read the same");
  std::bitset<256> declared;
  for (const auto& c : d->collections) {
    declared |= c.input_report_ids;
    if (!d->numbered) FUZZ_CHECK((c.input_report_ids & ~std::bitset<256>(1)).none(), "no ids without Report ID");
    auto f = dl::ReportFilter::for_collection(*d, c.usage_page, c.usage);
    FUZZ_CHECK(!f.accepts(std::vector<std::uint8_t>{}), "an empty report is no report");
    const std::uint8_t id = size ? data[size - 1] : 0;
    if (c.input_report_ids.test(d->numbered ? id : 0))
      FUZZ_CHECK(f.accepts(std::vector<std::uint8_t>{id, 0}), "a declared id is kept");
  }
  FUZZ_CHECK((d->key_report_ids & ~declared).none(), "a key report belongs to a collection");

  // No report goes to both readers.
  auto mouse = dl::ReportFilter::for_collection(*d, dl::kMouseUsagePage, dl::kMouseUsage);
  auto keys = dl::ReportFilter::for_keys(*d);
  const std::vector<std::uint8_t> report{size ? data[0] : std::uint8_t{0}, 0};
  FUZZ_CHECK(!(mouse.accepts(report) && keys.accepts(report)), "a report to one reader at most");

  static const std::set<std::string_view> kNames = {
      "MOUSE_LEFT",       "MOUSE_RIGHT", "MOUSE_MIDDLE",   "MOUSE_4",          "MOUSE_5",          "MOUSE_TILT_LEFT",
      "MOUSE_TILT_RIGHT", "MOUSE_8",     "MOUSE_WHEEL_UP", "MOUSE_WHEEL_DOWN", "MOUSE_WHEEL_LEFT", "MOUSE_WHEEL_RIGHT"};
  for (const auto& [id, layout] : d->mouse_layouts) {
    FUZZ_CHECK(mouse.accepts(std::vector<std::uint8_t>{id, 0}), "a laid-out report is the mouse collection's");
    for (const auto* f : {&layout.x, &layout.y, &layout.wheel, &layout.pan, &layout.buttons[0], &layout.buttons[7]})
      FUZZ_CHECK(f->bit_size <= 32 && f->bit_offset + f->bit_size <= dl::kLaidOutBits, "a field within what is read");
    FUZZ_CHECK(layout.wheel_counts_per_notch >= 1 && layout.pan_counts_per_notch >= 1, "a notch takes a count");
    FUZZ_CHECK(d->numbered || id == 0, "a node without ids lays out report 0 only");
    // The input's bytes as that report's data, once unprimed and once primed.
    std::vector<std::uint8_t> sent;
    if (d->numbered) sent.push_back(id);
    sent.insert(sent.end(), bytes.begin(), bytes.end());
    dl::MouseReportState state;
    for (int i = 0; i < 2; ++i) {
      auto names = dl::laid_out_mouse_report_keys(state, sent, layout, d->numbered);
      FUZZ_CHECK(std::abs(state.wheel_counts) < layout.wheel_counts_per_notch &&
                     std::abs(state.pan_counts) < layout.pan_counts_per_notch,
                 "counts short of a notch stay short of one");
      FUZZ_CHECK(names.size() <= 10, "at most eight buttons and two wheel steps");
      std::set<std::string_view> seen;
      for (auto n : names) FUZZ_CHECK(kNames.count(n) == 1 && seen.insert(n).second, "known names, each once");
      state.previous_buttons = 0;
    }
  }
  return 0;
}
