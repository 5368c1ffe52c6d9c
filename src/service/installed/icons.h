#pragma once
// Application icons as PNG data URLs: ICNS icon families (bundles) decoded through libicns and
// encoded through libpng, and PNG files of the XDG icon folders taken as they are. The readers are
// pure functions over bytes (fuzzed); file access opens regular files only, with a size cap.
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace service::installed {

struct IconError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Largest icon file read.
inline constexpr std::size_t kMaxIconFileBytes = 16u * 1024u * 1024u;
// Largest PNG taken from an icon folder.
inline constexpr std::size_t kMaxPngIconBytes = 1024u * 1024u;

// RFC 4648 Base64, standard alphabet, with padding.
std::string base64_encode(std::string_view bytes);
// "data:image/png;base64," followed by the PNG's Base64 text.
std::string png_data_url(std::string_view png);
// True when `bytes` begin with the PNG signature.
bool is_png(std::string_view bytes);

// The data URL of the first type of the preference order (icp6, ic12, il32, l8mk, icp5, ic11,
// is32, s8mk, icp4, it32, t8mk, ic07, ic13, ic08, ic14, ic09, ic10) that the family holds and that
// decodes; the empty text when none does. Throws IconError for bytes that are no ICNS family, and
// for an image the encoder refuses (a mask reached on its own, a zero size).
std::string icns_to_data_url(std::string_view icns);

// get_icon_by_icon_path: reads the file (regular, at most kMaxIconFileBytes) and converts it.
// Throws IconError when it cannot be read.
std::string icon_data_url_from_file(const std::string& icon_path);

// An XDG icon name (or an absolute .png path) -> the PNG file to show: the hicolor theme's apps
// icons of the usual sizes (128 first), then "pixmaps", under each data folder in order. nullopt
// for SVG-only icons, names with "/" that are not absolute .png paths, and files that are not
// regular PNG files within kMaxPngIconBytes.
std::optional<std::string> find_png_icon(const std::string& icon, const std::vector<std::filesystem::path>& data_dirs);

}  // namespace service::installed
