// Files of installed applications: a bundle's information property list (XML or binary), an ICNS
// icon family converted to a PNG data URL, and a desktop entry with its command line's program. The first byte picks
// the reader.
#include "fuzz_check.h"
#include "service/installed/desktop_entry.h"
#include "service/installed/icons.h"
#include "utils/bundle_info.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view body = fuzz::bytes(data + 1, size - 1);
  switch (data[0] % 3) {
    case 0:
      try {
        if (auto info = utils::read_bundle_info(body)) {
          // Whatever the file names, the icon path never leaves the bundle's Resources folder.
          if (auto icon = utils::bundle_icon_path("/b", info->icon_file))
            FUZZ_CHECK(icon->rfind("/b/Contents/Resources/", 0) == 0 && icon->find("/../") == std::string::npos,
                       "the icon path stays inside the bundle");
        }
      } catch (const utils::PlistError&) {
      }
      break;
    case 1:
      try {
        std::string url = service::installed::icns_to_data_url(body);
        FUZZ_CHECK(url.empty() || url.rfind("data:image/png;base64,", 0) == 0, "an icon is a PNG data URL");
      } catch (const service::installed::IconError&) {
      }
      break;
    default:
      if (auto entry = service::installed::parse_desktop_entry(body)) {
        // The program of its command line is a piece of that line, never longer.
        if (auto program = service::installed::exec_program(entry->exec))
          FUZZ_CHECK(program->size() <= entry->exec.size(), "the program comes out of the line");
      }
  }
  return 0;
}
