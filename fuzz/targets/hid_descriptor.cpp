// Report descriptors of HID nodes, as the readers read them to keep only their own collection's
// reports. The input is the descriptor; its last byte also serves as the first byte of a report.
#include <vector>

#include "fuzz_check.h"
#include "service/devices/report_descriptor.h"

namespace dl = service::device_listener;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // A copy of exactly the input's bytes, so the sanitizer sees any read past its end.
  const std::vector<std::uint8_t> bytes(data, data + size);
  auto d = dl::parse_report_descriptor(bytes);
  if (!d) return 0;
  FUZZ_CHECK(2 * d->collections.size() <= size, "a collection takes a Collection and an End Collection");
  auto again = dl::parse_report_descriptor(bytes);
  FUZZ_CHECK(again && again->collections.size() == d->collections.size() && again->numbered == d->numbered,
             "the same bytes read the same");
  for (const auto& c : d->collections) {
    if (!d->numbered) FUZZ_CHECK((c.input_report_ids & ~std::bitset<256>(1)).none(), "no ids without Report ID");
    auto f = dl::ReportFilter::for_collection(*d, c.usage_page, c.usage);
    FUZZ_CHECK(f.takes_all() == !d->numbered, "a numbered node filters, another does not");
    FUZZ_CHECK(!f.accepts(std::vector<std::uint8_t>{}) || !d->numbered, "an empty report has no id");
    const std::uint8_t id = size ? data[size - 1] : 0;
    if (d->numbered && id != 0 && c.input_report_ids.test(id))
      FUZZ_CHECK(f.accepts(std::vector<std::uint8_t>{id, 0}), "a declared id is kept");
  }
  // The mouse reader and the keyboard reader share every report of a numbered node between them,
  // each report to exactly one; on another node both take every report.
  auto mouse = dl::ReportFilter::for_collection(*d, dl::kMouseUsagePage, dl::kMouseUsage);
  auto keyboard = dl::ReportFilter::excluding_collection(*d, dl::kMouseUsagePage, dl::kMouseUsage);
  FUZZ_CHECK(keyboard.takes_all() == !d->numbered, "a numbered node filters the keyboard, another does not");
  const std::vector<std::uint8_t> report{size ? data[0] : std::uint8_t{0}, 0};
  if (d->numbered) FUZZ_CHECK(mouse.accepts(report) != keyboard.accepts(report), "each report to exactly one reader");
  return 0;
}
