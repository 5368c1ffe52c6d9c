// The WebSocket endpoint's count of a message's JSON values, taken before the message is parsed:
// it never counts fewer values than the parsed tree holds, and stopping early never changes which
// side of a limit a message falls on.
#include "fuzz_check.h"
#include "service/tcp/message_limits.h"
#include "utils/sjson.h"

namespace {

std::size_t count_values(const sjson::OJson& value) {
  std::size_t n = 1;
  if (value.is_array() || value.is_object())
    for (const auto& item : value) n += count_values(item);
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t limit = data[0];
  const std::string_view text = fuzz::bytes(data + 1, size - 1);
  const std::size_t bound = service::tcp::json_value_bound(text);
  const std::size_t stopped = service::tcp::json_value_bound(text, limit);
  FUZZ_CHECK((stopped > limit) == (bound > limit), "stopping early keeps the side of the limit");
  FUZZ_CHECK(stopped <= bound, "stopping early never counts more");

  sjson::OJson parsed;
  try {
    parsed = sjson::parse_raw(text);
  } catch (const sjson::Error&) {
    return 0;
  }
  FUZZ_CHECK(count_values(parsed) <= bound, "the count is never below the parsed tree's values");
  return 0;
}
