// The strict-JSON module's typed side: one record holding every kind of codec (texts, booleans,
// integers of each width and sign, floating point, optionals, nested records, sequences, maps,
// enumerations, untyped values, defaulted fields), read in the object and the array form, and the
// write-read round trip of whatever was accepted.
#include <cmath>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "fuzz_check.h"
#include "utils/sjson.h"

namespace {

enum class Kind { Alpha, Beta, Gamma };

struct Inner {
  std::uint32_t w = 0;
  std::optional<std::string> s;
};

struct Everything {
  std::string text;
  bool flag = false;
  std::uint8_t u8 = 0;
  std::int16_t i16 = 0;
  std::int32_t i32 = 0;
  std::uint64_t u64 = 0;
  std::int64_t i64 = 0;
  double real = 0;
  float single = 0;
  std::optional<Inner> inner;
  std::vector<Inner> list;
  std::map<std::string, std::int8_t> table;
  sjson::Json any;
  Kind kind = Kind::Alpha;
  std::optional<Kind> maybe_kind;
  bool defaulted = true;
  std::string defaulted_or_null = "none";
};

}  // namespace

SJSON_ENUM(Kind, Alpha, Beta, Gamma)
SJSON_RECORD(Inner, w, s)
SJSON_RECORD_FIELDS(Everything, ::sjson::field("text", &Everything::text), ::sjson::field("flag", &Everything::flag),
                    ::sjson::field("u8", &Everything::u8), ::sjson::field("i16", &Everything::i16),
                    ::sjson::field("i32", &Everything::i32), ::sjson::field("u64", &Everything::u64),
                    ::sjson::field("i64", &Everything::i64), ::sjson::field("real", &Everything::real),
                    ::sjson::field("single", &Everything::single), ::sjson::field("inner", &Everything::inner),
                    ::sjson::field("list", &Everything::list), ::sjson::field("table", &Everything::table),
                    ::sjson::field("any", &Everything::any), ::sjson::field("kind", &Everything::kind),
                    ::sjson::field("maybe_kind", &Everything::maybe_kind),
                    ::sjson::field_default("defaulted", &Everything::defaulted),
                    ::sjson::field_default_or_null("defaulted_or_null", &Everything::defaulted_or_null))

namespace {

// Reads `text` as a T; when accepted, writing it and reading that again gives the same written form.
template <class T>
void round_trip(std::string_view text, bool (*finite)(const T&)) {
  T value;
  try {
    value = sjson::from_text<T>(text);
  } catch (const sjson::Error&) {
    return;
  }
  // An out-of-range number reads as an infinity, which JSON cannot write (it becomes null).
  if (finite && !finite(value)) return;
  const std::string written = sjson::to_string(value);
  T again;
  try {
    again = sjson::from_text<T>(written);
  } catch (const sjson::Error& e) {
    std::fprintf(stderr, "written: %s\nrefused: %s\n", written.c_str(), e.what());
    FUZZ_CHECK(false, "what was written reads back");
  }
  FUZZ_CHECK(sjson::to_string(again) == written, "write-read-write is stable");
  FUZZ_CHECK(sjson::to_pretty(again) == sjson::to_pretty(value), "the pretty form too");
}

bool everything_finite(const Everything& e) { return std::isfinite(e.real) && std::isfinite(e.single); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::bytes(data, size);
  round_trip<Everything>(text, everything_finite);
  round_trip<std::vector<Inner>>(text, nullptr);
  round_trip<std::map<std::string, std::uint64_t>>(text, nullptr);
  round_trip<std::optional<Kind>>(text, nullptr);
  return 0;
}
