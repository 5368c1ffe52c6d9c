// The Base64 codec as file transfers use it: MB/s of file content encoded and decoded in 1,152-byte
// chunks (one FileData datagram each), the best of several rounds. The sender's and the receiver's
// CPU per file byte is mostly these two loops, so a fall here is a fall in transfer throughput.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "utils/base64.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kChunk = 1152;
constexpr std::size_t kChunks = 64;    // 72 KiB: in cache, so the loops are measured, not memory
constexpr int kPassesPerRound = 1400;  // about 100 MB of content per round
constexpr int kRounds = 15;

template <typename F>
double best_mb_per_s(F&& pass) {
  double best = 0;
  for (int r = 0; r < kRounds; ++r) {
    const auto t0 = Clock::now();
    for (int i = 0; i < kPassesPerRound; ++i) pass();
    const double s = std::chrono::duration<double>(Clock::now() - t0).count();
    best = std::max(best, double(kChunk * kChunks) * kPassesPerRound / s / 1e6);
  }
  return best;
}

}  // namespace

int main() {
  std::string content(kChunk * kChunks, '\0');
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 131 + (i >> 7));
  const std::size_t encoded = utils::base64_encoded_length(kChunk);
  std::string text(encoded * kChunks, '\0');
  std::string bytes(kChunk * kChunks, '\0');
  volatile std::size_t sink = 0;

  const double enc = best_mb_per_s([&] {
    for (std::size_t c = 0; c < kChunks; ++c) {
      sink = sink +
             utils::base64_encode_to(std::string_view(content).substr(c * kChunk, kChunk), text.data() + c * encoded);
    }
  });
  const double dec = best_mb_per_s([&] {
    for (std::size_t c = 0; c < kChunks; ++c) {
      auto n = utils::base64_decode_to(std::string_view(text).substr(c * encoded, encoded), bytes.data() + c * kChunk,
                                       kChunk);
      sink = sink + (n.ok() ? *n : 0);
    }
  });
  if (bytes != content) {
    std::fprintf(stderr, "decoded content differs from the original\n");
    return 1;
  }
  std::printf("base64 in %zu-byte chunks: encode %.0f MB/s, check and decode %.0f MB/s of file content\n", kChunk, enc,
              dec);
  return 0;
}
