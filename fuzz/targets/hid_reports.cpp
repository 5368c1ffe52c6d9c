// Input reports of the maker's keyboards and mice, as the readers decode them. The input is a
// sequence of reports, each a length byte and that many bytes, fed to one keyboard and one mouse
// reader state in order.
#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "fuzz_check.h"
#include "service/devices/hid_reports.h"

namespace dl = service::device_listener;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::set<std::string_view> kNames = {
      "MOUSE_LEFT",       "MOUSE_RIGHT", "MOUSE_MIDDLE",   "MOUSE_4",          "MOUSE_5",          "MOUSE_TILT_LEFT",
      "MOUSE_TILT_RIGHT", "MOUSE_8",     "MOUSE_WHEEL_UP", "MOUSE_WHEEL_DOWN", "MOUSE_WHEEL_LEFT", "MOUSE_WHEEL_RIGHT"};
  dl::MouseReportState mouse;
  std::size_t at = 0;
  while (at < size) {
    const std::size_t len = std::min<std::size_t>(data[at], size - at - 1);
    // A copy of exactly the report's bytes, so the sanitizer sees any read past its end.
    std::vector<std::uint8_t> report(data + at + 1, data + at + 1 + len);
    at += 1 + len;

    if (auto code = dl::keyboard_key_code(report)) {
      FUZZ_CHECK(*code != 0, "a key code of zero is never published");
      FUZZ_CHECK(report.size() >= 2, "a key code needs byte 1");
    }

    const dl::MouseReportState before = mouse;
    auto names = dl::mouse_report_keys(mouse, report);
    FUZZ_CHECK(names.size() <= 10, "at most eight buttons and two wheel steps");
    std::set<std::string_view> seen;
    for (auto n : names) {
      FUZZ_CHECK(kNames.count(n) == 1, "only the known mouse key names");
      FUZZ_CHECK(seen.insert(n).second, "a name at most once per report");
    }
    if (report.empty()) {
      FUZZ_CHECK(names.empty() && mouse.primed == before.primed, "an empty report is ignored");
    } else {
      FUZZ_CHECK(mouse.primed, "a report primes the reader");
    }
    if (!before.primed) {
      for (auto n : names) FUZZ_CHECK(n.starts_with("MOUSE_WHEEL"), "the first report yields no button");
    }
  }
  return 0;
}
