#pragma once
// Base64 with the standard alphabet of RFC 4648 and canonical padding: the encoder always pads,
// the decoder requires the padding the length needs and refuses set trailing bits.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "lib/result.h"

namespace utils {

std::string base64_encode(std::string_view bytes);
// Appends the encoding of `bytes` to `out`.
void base64_encode_append(std::string_view bytes, std::string& out);
// Writes the encoding of `bytes` at `out`, which has room for base64_encoded_length(bytes.size())
// characters; answers that length.
std::size_t base64_encode_to(std::string_view bytes, char* out);
std::size_t base64_encoded_length(std::size_t n);

// Decoded bytes, or the error text: "Invalid symbol <byte>, offset <n>.", "Invalid input length:
// <n>", "Invalid last symbol <byte>, offset <n>." or "Invalid padding".
lib::Result<std::string> base64_decode(std::string_view text);
// Decodes into `out` (cleared first; left empty on failure).
lib::Status base64_decode_into(std::string_view text, std::string& out);
// Checks `text` whole (the same failures as above), then decodes it to `out` when the decoded
// bytes fit in `capacity`; answers their number either way (more than `capacity`: nothing was
// written).
lib::Result<std::size_t> base64_decode_to(std::string_view text, char* out, std::size_t capacity);

}  // namespace utils
