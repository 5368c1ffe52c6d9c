// The count of a JSON text's values, taken before a text from outside is parsed: it never counts
// fewer values than the parsed tree holds, stopping early never changes which side of a limit a
// text falls on, and the counted parse takes exactly what the parser takes within the limit.
#include "fuzz_check.h"
#include "utils/sjson.h"
#include "utils/sjson_limits.h"

#include <optional>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t limit = data[0];
  const std::string_view text = fuzz::bytes(data + 1, size - 1);
  const std::size_t bound = sjson::value_bound(text);
  const std::size_t stopped = sjson::value_bound(text, limit);
  FUZZ_CHECK((stopped > limit) == (bound > limit), "stopping early keeps the side of the limit");
  FUZZ_CHECK(stopped <= bound, "stopping early never counts more");

  std::optional<sjson::OJson> counted;
  try {
    counted = sjson::parse_counted(text, limit);
  } catch (const sjson::Error&) {
  }
  sjson::OJson parsed;
  try {
    parsed = sjson::parse_raw(text);
  } catch (const sjson::Error&) {
    FUZZ_CHECK(!counted, "the counted parse refuses what the parser refuses");
    return 0;
  }
  const std::size_t values = fuzz::json_values(parsed);
  FUZZ_CHECK(values <= bound, "the count is never below the parsed tree's values");
  FUZZ_CHECK(counted.has_value() == (bound <= limit), "the counted parse takes a text exactly when within the limit");
  if (counted) FUZZ_CHECK(values <= limit && *counted == parsed, "and reads it as the parser does");
  return 0;
}
