// The strict-JSON module at text level: parse_raw, parse_untyped, lossy_utf8 and writing back.
#include "fuzz_check.h"
#include "utils/sjson.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::bytes(data, size);

  const std::string lossy = sjson::lossy_utf8(text);
  FUZZ_CHECK(sjson::is_valid_utf8(lossy), "lossy_utf8 gives valid UTF-8");
  FUZZ_CHECK(sjson::is_valid_utf8(text) == (lossy == text), "valid UTF-8 passes lossy_utf8 unchanged");

  sjson::OJson raw;
  try {
    raw = sjson::parse_raw(text);
  } catch (const sjson::Error&) {
    return 0;
  }
  // What was accepted is a whole JSON text: nothing the lexer would have cut or skipped.
  FUZZ_CHECK(text.find('\0') == std::string_view::npos, "no NUL byte in an accepted text");
  FUZZ_CHECK(!text.starts_with("\xEF\xBB\xBF"), "no byte-order mark before an accepted text");
  FUZZ_CHECK(sjson::is_valid_utf8(text), "an accepted text is valid UTF-8");

  // Whatever is written reads back, and reading and writing again changes nothing more.
  const std::string raw_text = sjson::dump(raw);
  const std::string raw_again = sjson::dump(sjson::parse_raw(raw_text));
  FUZZ_CHECK(raw_again == raw_text, "raw tree: write-read-write is stable");

  const sjson::Json untyped = sjson::to_untyped(raw);
  const std::string untyped_text = sjson::dump(untyped);
  const std::string untyped_again = sjson::dump(sjson::parse_untyped(untyped_text));
  FUZZ_CHECK(untyped_again == untyped_text, "untyped value: write-read-write is stable");
  FUZZ_CHECK(sjson::dump(sjson::parse_untyped(text)) == untyped_text, "parse_untyped is parse_raw then to_untyped");

  const std::string pretty = sjson::dump_pretty(untyped);
  FUZZ_CHECK(sjson::dump(sjson::parse_untyped(pretty)) == untyped_text, "the pretty form reads as the compact one");
  return 0;
}
