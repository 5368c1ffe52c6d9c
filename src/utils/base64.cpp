#include "utils/base64.h"

#include <array>

namespace utils {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::uint8_t kInvalid = 0xff;
constexpr std::uint8_t kPad = 0xfe;

constexpr std::array<std::uint8_t, 256> make_table() {
  std::array<std::uint8_t, 256> t{};
  for (auto& v : t) v = kInvalid;
  for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::uint8_t>(i);
  t['='] = kPad;
  return t;
}
constexpr auto kTable = make_table();

lib::Error symbol_error(const char* what, unsigned char byte, std::size_t offset) {
  return lib::fail(std::string(what) + std::to_string(byte) + ", offset " + std::to_string(offset) + ".");
}

}  // namespace

std::size_t base64_encoded_length(std::size_t n) { return (n + 2) / 3 * 4; }

// The three loops that every file chunk goes through (encoding on the sending side, checking and
// decoding on the receiving side) start on a 64-byte boundary. Left to the linker, a loop's place in
// its cache line follows whatever code precedes it in the program, and the encoder starting 32 bytes
// in ran about an eighth slower (bench_base64): a change anywhere else could move the codec's speed.
[[gnu::aligned(64)]] std::size_t base64_encode_to(std::string_view bytes, char* out) {
  char* o = out;
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  std::size_t n = bytes.size(), i = 0;
  for (; i + 3 <= n; i += 3) {
    const std::uint32_t v = (std::uint32_t(p[i]) << 16) | (std::uint32_t(p[i + 1]) << 8) | p[i + 2];
    *o++ = kAlphabet[(v >> 18) & 63];
    *o++ = kAlphabet[(v >> 12) & 63];
    *o++ = kAlphabet[(v >> 6) & 63];
    *o++ = kAlphabet[v & 63];
  }
  if (n - i == 1) {
    const std::uint32_t v = std::uint32_t(p[i]) << 16;
    *o++ = kAlphabet[(v >> 18) & 63];
    *o++ = kAlphabet[(v >> 12) & 63];
    *o++ = '=';
    *o++ = '=';
  } else if (n - i == 2) {
    const std::uint32_t v = (std::uint32_t(p[i]) << 16) | (std::uint32_t(p[i + 1]) << 8);
    *o++ = kAlphabet[(v >> 18) & 63];
    *o++ = kAlphabet[(v >> 12) & 63];
    *o++ = kAlphabet[(v >> 6) & 63];
    *o++ = '=';
  }
  return static_cast<std::size_t>(o - out);
}

void base64_encode_append(std::string_view bytes, std::string& out) {
  const std::size_t at = out.size();
  out.resize(at + base64_encoded_length(bytes.size()));
  base64_encode_to(bytes, out.data() + at);
}

std::string base64_encode(std::string_view bytes) {
  std::string out;
  base64_encode_append(bytes, out);
  return out;
}

namespace {

// The number of symbols before the padding, after checking the whole text; or its failure.
[[gnu::aligned(64)]] lib::Result<std::size_t> checked_symbols(std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  // Symbols end where padding begins; a symbol after padding is an invalid "=" at that offset.
  std::size_t symbols = n;
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint8_t v = kTable[p[i]];
    if (v < 64) {
      if (symbols != n) return symbol_error("Invalid symbol ", '=', symbols);
      continue;
    }
    if (v == kInvalid) return symbol_error("Invalid symbol ", p[i], i);
    if (symbols == n) symbols = i;
  }
  if (symbols % 4 == 1) return lib::fail("Invalid input length: " + std::to_string(symbols));
  const std::size_t pads = n - symbols;
  const std::size_t needed = (4 - symbols % 4) % 4;
  if (pads != needed) {
    // A "=" where no padding can stand (a complete final quad, or more than two) is a bad symbol.
    if (needed == 0 || pads > 2) return symbol_error("Invalid symbol ", '=', symbols);
    return lib::fail("Invalid padding");
  }
  return symbols;
}

std::size_t decoded_length(std::size_t symbols) { return symbols / 4 * 3 + (symbols % 4 == 0 ? 0 : symbols % 4 - 1); }

// Decodes the checked symbols [from, symbols) of `p` to `o` (`from` a multiple of 4); fails on set
// trailing bits.
[[gnu::aligned(64)]] lib::Status decode_symbols(const unsigned char* p, std::size_t from, std::size_t symbols,
                                                char* o) {
  std::size_t i = from;
  for (; i + 4 <= symbols; i += 4) {
    const std::uint32_t v = (std::uint32_t(kTable[p[i]]) << 18) | (std::uint32_t(kTable[p[i + 1]]) << 12) |
                            (std::uint32_t(kTable[p[i + 2]]) << 6) | kTable[p[i + 3]];
    *o++ = static_cast<char>(v >> 16);
    *o++ = static_cast<char>(v >> 8);
    *o++ = static_cast<char>(v);
  }
  const std::size_t rest = symbols - i;
  if (rest == 2) {
    const std::uint32_t v = (std::uint32_t(kTable[p[i]]) << 18) | (std::uint32_t(kTable[p[i + 1]]) << 12);
    if (v & 0xffff) return symbol_error("Invalid last symbol ", p[i + 1], i + 1);
    *o++ = static_cast<char>(v >> 16);
  } else if (rest == 3) {
    const std::uint32_t v = (std::uint32_t(kTable[p[i]]) << 18) | (std::uint32_t(kTable[p[i + 1]]) << 12) |
                            (std::uint32_t(kTable[p[i + 2]]) << 6);
    if (v & 0xff) return symbol_error("Invalid last symbol ", p[i + 2], i + 2);
    *o++ = static_cast<char>(v >> 16);
    *o++ = static_cast<char>(v >> 8);
  }
  return {};
}

}  // namespace

lib::Status base64_decode_into(std::string_view text, std::string& out) {
  out.clear();
  auto symbols = checked_symbols(text);
  if (!symbols.ok()) return lib::fail(symbols.error());
  out.resize(decoded_length(*symbols));
  if (auto st = decode_symbols(reinterpret_cast<const unsigned char*>(text.data()), 0, *symbols, out.data());
      !st.ok()) {
    out.clear();
    return st;
  }
  return {};
}

lib::Result<std::size_t> base64_decode_to(std::string_view text, char* out, std::size_t capacity) {
  auto symbols = checked_symbols(text);
  if (!symbols.ok()) return lib::fail(symbols.error());
  const std::size_t length = decoded_length(*symbols);
  if (length > capacity) {
    // Too long to take: still refused when its last symbol is not canonical, as a decode would.
    char tail[2];
    const std::size_t from = *symbols - *symbols % 4;
    if (auto st = decode_symbols(reinterpret_cast<const unsigned char*>(text.data()), from, *symbols, tail); !st.ok()) {
      return lib::fail(st.error());
    }
    return length;
  }
  if (auto st = decode_symbols(reinterpret_cast<const unsigned char*>(text.data()), 0, *symbols, out); !st.ok()) {
    return lib::fail(st.error());
  }
  return length;
}

lib::Result<std::string> base64_decode(std::string_view text) {
  std::string bytes;
  if (auto st = base64_decode_into(text, bytes); !st.ok()) return lib::fail(st.error());
  return bytes;
}

}  // namespace utils
