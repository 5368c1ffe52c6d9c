// The direct reader against the strict module's two steps, on every input: the same refusals and
// the same values node by node (number types included) as to_untyped(parse_raw(text)), the same
// report of a repeated top-level key; the envelope read from the text exactly as the record codec
// reads the raw tree, on the bytes as they came and on the text the endpoint reads (invalid UTF-8
// replaced); and the count and the UTF-8 check taken before, against their plain byte-by-byte forms.
#include <cstdint>
#include <optional>
#include <string>

#include "fuzz_check.h"
#include "types/udp_event.h"
#include "utils/sjson_direct.h"
#include "utils/sjson_limits.h"

namespace {

void same_value(std::string_view text) {
  std::optional<sjson::Json> want;
  bool repeated = false;
  try {
    const sjson::OJson raw = sjson::parse_raw(text);
    want = sjson::to_untyped(raw);
    if (raw.is_object()) {
      try {
        sjson::check_no_repeated_keys(raw);
      } catch (const sjson::Error&) {
        repeated = true;
      }
    }
  } catch (const sjson::Error&) {
  }
  std::optional<sjson::DirectValue> got;
  try {
    got = sjson::read_direct(text);
  } catch (const sjson::Error&) {
  }
  FUZZ_CHECK(got.has_value() == want.has_value(), "the direct reader refuses exactly what parse_raw refuses");
  if (!got) return;
  FUZZ_CHECK(sjson::identical(got->value, *want), "the same value, node by node and type by type");
  FUZZ_CHECK(sjson::dump(got->value) == sjson::dump(*want), "the same value, written");
  FUZZ_CHECK(got->repeated_top_key == repeated, "a repeated top-level key is reported");
}

void same_envelope(std::string_view text) {
  std::optional<types::GlobalUdpEvent> want, got;
  try {
    want = sjson::from_text<types::GlobalUdpEvent>(text);
  } catch (const sjson::Error&) {
  }
  try {
    got = types::parse_udp_event(text);
  } catch (const sjson::Error&) {
  }
  FUZZ_CHECK(got.has_value() == want.has_value(), "the envelope is refused exactly when the record codec refuses it");
  if (!got) return;
  FUZZ_CHECK(got->evt_type == want->evt_type, "the same kind");
  FUZZ_CHECK(sjson::identical(got->evt_data, want->evt_data), "the same message");
  FUZZ_CHECK(got->source_addr == want->source_addr, "the same source");
  FUZZ_CHECK(!got->file_data, "no fast FileData fields");
}

// count_text as a plain loop over every byte.
sjson::TextCounts plain_count(std::string_view text) {
  sjson::TextCounts c;
  c.bytes = text.size();
  bool in_string = false;
  std::size_t start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char ch = text[i];
    if (in_string) {
      if (ch == '\\') {
        ++i;
      } else if (ch == '"') {
        in_string = false;
        if (i - start > sjson::kInlineTextBytes) ++c.long_strings;
      }
      continue;
    }
    if (ch == '"') {
      in_string = true;
      start = i + 1;
      ++c.strings;
    }
    c.objects += ch == '{';
    c.arrays += ch == '[';
    c.members += ch == ':';
    c.commas += ch == ',';
    c.values += ch == '[' || ch == ':' || ch == ',';
  }
  return c;
}

bool plain_utf8(std::string_view bytes) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  for (std::size_t i = 0; i < bytes.size();) {
    const std::size_t len = sjson::utf8_sequence_length(p + i, bytes.size() - i);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

void same_counts(std::string_view text) {
  const sjson::TextCounts got = sjson::count_text(text), want = plain_count(text);
  FUZZ_CHECK(got.bytes == want.bytes && got.values == want.values && got.objects == want.objects &&
                 got.arrays == want.arrays && got.members == want.members && got.commas == want.commas &&
                 got.strings == want.strings && got.long_strings == want.long_strings,
             "the count skips texts as the plain loop does");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes = fuzz::bytes(data, size);
  const bool valid = sjson::is_valid_utf8(bytes);
  FUZZ_CHECK(valid == plain_utf8(bytes), "the UTF-8 check agrees with its byte-by-byte form");
  same_counts(bytes);
  same_value(bytes);
  same_envelope(bytes);
  if (!valid) {
    const std::string text = sjson::lossy_utf8(bytes);
    same_value(text);
    same_envelope(text);
  }
  return 0;
}
