// The settings file "mervid.json" and the older "mervid_key.json": an accepted file written again
// reads back the same, the top-level keys of a newer version included.
#include "fuzz_check.h"
#include "service/installed/settings.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace service::installed;
  const std::string_view text = fuzz::bytes(data, size);
  try {
    GlobalJson g = parse_global_json(text);
    const std::string written = settings_text(g);
    const GlobalJson again = parse_global_json(written);
    FUZZ_CHECK(settings_text(again) == written, "the settings survive the round trip");
    FUZZ_CHECK(again.others == g.others, "the keys of a newer version are kept");
  } catch (const sjson::Error&) {
  }
  try {
    MervidKeyJsonConf q = parse_quick_start(text);
    const std::string written = sjson::to_string(q);
    FUZZ_CHECK(sjson::to_string(parse_quick_start(written)) == written, "the bindings survive the round trip");
  } catch (const sjson::Error&) {
  }
  (void)parse_u32_text(text);
  return 0;
}
