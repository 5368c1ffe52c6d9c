// The count of a JSON text's values, taken before a text from outside is parsed: it never counts
// fewer values than the parsed tree holds, nor fewer objects, arrays, members, elements, texts or
// long texts (what its weight is made of), stopping early never changes which side of a limit a
// text falls on, and the counted parse takes exactly what the parser takes within the limit.
#include "fuzz_check.h"
#include "utils/sjson.h"
#include "utils/sjson_limits.h"

#include <optional>

namespace {

// What a parsed tree is made of, as sjson::TextCounts names it.
void count_tree(const sjson::OJson& v, sjson::TextCounts& c, std::size_t& elements) {
  const auto text = [&](std::size_t size) {
    ++c.strings;
    if (size > sjson::kInlineTextBytes) ++c.long_strings;
  };
  if (v.is_string()) text(v.get_ref<const std::string&>().size());
  if (v.is_array()) {
    ++c.arrays;
    elements += v.size();
    for (const auto& item : v) count_tree(item, c, elements);
  }
  if (v.is_object()) {
    ++c.objects;
    for (const auto& [name, item] :
         static_cast<const sjson::OJson::object_t::Container&>(v.get_ref<const sjson::OJson::object_t&>())) {
      ++c.members;
      text(name.size());
      count_tree(item, c, elements);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t limit = data[0];
  const std::string_view text = fuzz::bytes(data + 1, size - 1);
  const std::size_t bound = sjson::value_bound(text);
  const std::size_t stopped = sjson::value_bound(text, limit);
  FUZZ_CHECK((stopped > limit) == (bound > limit), "stopping early keeps the side of the limit");
  FUZZ_CHECK(stopped <= bound, "stopping early never counts more");

  std::optional<sjson::OJson> counted;
  try {
    counted = sjson::parse_counted(text, limit);
  } catch (const sjson::Error&) {
  }
  sjson::OJson parsed;
  try {
    parsed = sjson::parse_raw(text);
  } catch (const sjson::Error&) {
    FUZZ_CHECK(!counted, "the counted parse refuses what the parser refuses");
    return 0;
  }
  const std::size_t values = fuzz::json_values(parsed);
  FUZZ_CHECK(values <= bound, "the count is never below the parsed tree's values");
  const sjson::TextCounts counts = sjson::count_text(text);
  sjson::TextCounts tree;
  std::size_t elements = 0;
  count_tree(parsed, tree, elements);
  FUZZ_CHECK(counts.values == bound && counts.bytes == text.size(), "the counts read the whole text");
  FUZZ_CHECK(tree.objects <= counts.objects && tree.arrays <= counts.arrays && tree.members == counts.members,
             "every object, array and member of the tree is counted");
  FUZZ_CHECK(elements <= counts.arrays + counts.commas, "every element's slot is counted");
  FUZZ_CHECK(tree.strings == counts.strings && tree.long_strings <= counts.long_strings,
             "every text is counted, and every long one");
  FUZZ_CHECK(counted.has_value() == (bound <= limit), "the counted parse takes a text exactly when within the limit");
  if (counted) FUZZ_CHECK(values <= limit && *counted == parsed, "and reads it as the parser does");
  return 0;
}
