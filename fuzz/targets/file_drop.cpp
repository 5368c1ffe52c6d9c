// The "text/uri-list" of a drop on the web view and the event payload written from it.
#include "app/file_drop.h"
#include "fuzz_check.h"
#include "utils/sjson.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto files = app::read_uri_list(fuzz::bytes(data, size));
  for (const auto& path : files.paths) {
    FUZZ_CHECK(!path.empty() && path.front() == '/', "a dropped path is absolute");
    FUZZ_CHECK(path.find('\0') == std::string::npos, "a dropped path holds no NUL");
  }
  const auto payload = sjson::parse_raw(app::file_drop_payload(files, 1.5, 2.0));
  FUZZ_CHECK(payload["paths"].size() == files.paths.size(), "every path reaches the payload");
  return 0;
}
