#pragma once
// The text of the endpoint's origins file as a list (allowed_origins.h reads the file). Pure, so
// that the fuzz build takes it without the file reading and the log.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "lib/result.h"

namespace service::tcp {

// An origin as it is compared: without surrounding spaces or trailing slashes, in lower case.
std::string normalise_origin(std::string_view origin);

// True for an entry that is never admitted, whatever the file says: "null" and "file:" origins.
bool refused_origin_entry(std::string_view entry);

// The entries of the file's text, the refused ones left out (counted in `refused`). Fails with the
// reason when the text is no JSON array of texts.
struct OriginList {
  std::vector<std::string> origins;
  std::size_t refused = 0;
};
lib::Result<OriginList> parse_allowed_origins(std::string_view text);

}  // namespace service::tcp
