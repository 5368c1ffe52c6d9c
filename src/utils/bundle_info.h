#pragma once
// Reading an application bundle's information property list ("Contents/Info.plist", XML or
// binary) through libplist. Pure functions over bytes: no file is opened here.
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace utils {

struct PlistError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// What the scan and the launcher need of a bundle's information file.
struct BundleInfo {
  // The first of CFBundleDisplayName, CFBundleName, CFBundleExecutable that is present, when it is
  // a text; "Unknown" when that value is of another kind or none of the three is present.
  std::string name;
  std::optional<std::string> icon_file;   // CFBundleIconFile, when present and a text
  std::optional<std::string> executable;  // CFBundleExecutable, when present and a text
};

// Largest information file read (a real one is a few KiB).
inline constexpr std::size_t kMaxInfoPlistBytes = 4u * 1024u * 1024u;

// Reads the property list in `bytes`. Throws PlistError when the bytes are no property list (or
// are larger than kMaxInfoPlistBytes); nullopt when its top-level value is not a dictionary.
std::optional<BundleInfo> read_bundle_info(std::string_view bytes);

// The bundle's icon file: `bundle`/Contents/Resources/<icon_file>, with ".icns" added when the name
// has no extension; nullopt ("Unknown") when there is no icon file, it is "Unknown", empty, or
// would leave the Resources folder (an absolute name or a ".." component).
std::optional<std::string> bundle_icon_path(const std::string& bundle, const std::optional<std::string>& icon_file);

// Reads a regular file of at most `max_bytes`; nullopt when it is missing, not a regular file (a
// FIFO or device is never opened for reading), larger, or unreadable.
std::optional<std::string> read_regular_file(const std::string& path, std::size_t max_bytes);

}  // namespace utils
