#pragma once
// What every fuzz target shares: a property that does not hold aborts, so libFuzzer keeps the
// input in its artifacts folder and the short run in `make test` fails.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#define FUZZ_CHECK(cond, what)                                                   \
  do {                                                                           \
    if (!(cond)) {                                                               \
      std::fprintf(stderr, "fuzz property broken: %s [%s]\n", (what), #cond);    \
      std::abort();                                                              \
    }                                                                            \
  } while (0)

namespace fuzz {

inline std::string_view bytes(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// The values a parsed JSON tree holds: each scalar, array and object counts one.
template <class Json>
std::size_t json_values(const Json& value) {
  std::size_t n = 1;
  if (value.is_array() || value.is_object())
    for (const auto& item : value) n += json_values(item);
  return n;
}

}  // namespace fuzz
