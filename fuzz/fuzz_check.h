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

}  // namespace fuzz
