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

void base64_encode_append(std::string_view bytes, std::string& out) {
  const std::size_t at = out.size();
  out.resize(at + base64_encoded_length(bytes.size()));
  char* o = out.data() + at;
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
}

std::string base64_encode(std::string_view bytes) {
  std::string out;
  base64_encode_append(bytes, out);
  return out;
}

lib::Status base64_decode_into(std::string_view text, std::string& out) {
  out.clear();
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  // Symbols end where padding begins; a symbol after padding is an invalid "=" at that offset.
  std::size_t symbols = n;
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint8_t v = kTable[p[i]];
    if (v == kInvalid) return symbol_error("Invalid symbol ", p[i], i);
    if (v == kPad) {
      if (symbols == n) symbols = i;
    } else if (symbols != n) {
      return symbol_error("Invalid symbol ", '=', symbols);
    }
  }
  if (symbols % 4 == 1) return lib::fail("Invalid input length: " + std::to_string(symbols));
  const std::size_t pads = n - symbols;
  const std::size_t needed = (4 - symbols % 4) % 4;
  if (pads != needed) {
    // A "=" where no padding can stand (a complete final quad, or more than two) is a bad symbol.
    if (needed == 0 || pads > 2) return symbol_error("Invalid symbol ", '=', symbols);
    return lib::fail("Invalid padding");
  }
  out.resize(symbols / 4 * 3 + (symbols % 4 == 0 ? 0 : symbols % 4 - 1));
  char* o = out.data();
  std::size_t i = 0;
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
    if (v & 0xffff) {
      out.clear();
      return symbol_error("Invalid last symbol ", p[i + 1], i + 1);
    }
    *o++ = static_cast<char>(v >> 16);
  } else if (rest == 3) {
    const std::uint32_t v = (std::uint32_t(kTable[p[i]]) << 18) | (std::uint32_t(kTable[p[i + 1]]) << 12) |
                            (std::uint32_t(kTable[p[i + 2]]) << 6);
    if (v & 0xff) {
      out.clear();
      return symbol_error("Invalid last symbol ", p[i + 2], i + 2);
    }
    *o++ = static_cast<char>(v >> 16);
    *o++ = static_cast<char>(v >> 8);
  }
  return {};
}

lib::Result<std::string> base64_decode(std::string_view text) {
  std::string bytes;
  if (auto st = base64_decode_into(text, bytes); !st.ok()) return lib::fail(st.error());
  return bytes;
}

}  // namespace utils
