/*
 * Turns the origins file's JSON text into the entries kept, and normalises origins so they compare
 * alike.
 */
#include "service/tcp/origin_list.h"

#include <cctype>
#include <exception>

#include "utils/sjson.h"

namespace service::tcp {

std::string normalise_origin(std::string_view s) {
  while (!s.empty() && (s.back() == '/' || s.back() == ' ')) s.remove_suffix(1);
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool refused_origin_entry(std::string_view entry) {
  const std::string e = normalise_origin(entry);
  return e == "null" || e.rfind("file:", 0) == 0;
}

lib::Result<OriginList> parse_allowed_origins(std::string_view text) {
  std::vector<std::string> all;
  try {
    // A parse error becomes the failed Result, carrying the exception's text, and no list is
    // returned.
    all = sjson::from_text<std::vector<std::string>>(text);
  } catch (const std::exception& e) {
    return lib::fail(e.what());
  }
  OriginList list;
  for (auto& o : all) {
    if (refused_origin_entry(o)) {
      ++list.refused;
      continue;
    }
    list.origins.push_back(std::move(o));
  }
  return list;
}

}  // namespace service::tcp
