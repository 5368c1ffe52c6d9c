#include "service/remote_desk/files/names.h"

namespace service::remote_desk {

namespace {

// An extension longer than this (its dot included) is not kept when a name is cut to fit: it is
// more likely the tail of a long name than a file type.
constexpr std::size_t kKeptExtensionBytes = 32;

// Cuts `text` to at most `max` bytes without splitting a UTF-8 sequence.
std::string cut_utf8(std::string_view text, std::size_t max) {
  if (text.size() <= max) return std::string(text);
  std::size_t end = max;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return std::string(text.substr(0, end));
}

}  // namespace

std::string received_file_name(std::string_view announced) {
  std::string last;
  std::size_t i = 0;
  while (i <= announced.size()) {
    std::size_t j = i;
    while (j < announced.size() && announced[j] != '/' && announced[j] != '\\') ++j;
    const std::string_view part = announced.substr(i, j - i);
    if (!part.empty() && part != ".") last = std::string(part);
    i = j + 1;
  }
  if (last.empty() || last == "..") return kReceivedFileFallbackName;
  for (char& c : last) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) c = '_';
  }
  if (last[0] == '.') last[0] = '_';
  if (last.size() > kMaxFileNameBytes) {
    const auto dot = last.rfind('.');
    std::string ext =
        (dot != std::string::npos && dot > 0 && last.size() - dot <= kKeptExtensionBytes) ? last.substr(dot) : "";
    const std::string stem = cut_utf8(last, kMaxFileNameBytes - ext.size());
    // A name of continuation bytes only (not UTF-8) has no place to cut: it gets the fallback
    // rather than an empty or dot-only name.
    last = stem.empty() ? std::string(kReceivedFileFallbackName) + ext : stem + ext;
  }
  return last;
}

std::string duplicate_file_name(std::string_view name, std::uint64_t n) {
  const auto dot = name.rfind('.');
  const bool has_extension = dot != std::string_view::npos && dot > 0;
  const std::string_view stem = has_extension ? name.substr(0, dot) : name;
  const std::string_view extension = has_extension ? name.substr(dot) : std::string_view();  // with its dot
  const std::string count = " (" + std::to_string(n) + ")";
  if (stem.size() + count.size() + extension.size() <= kMaxFileNameBytes)
    return std::string(stem) + count + std::string(extension);
  // Past the file system's limit: the stem gives way, the extension and the count stay. An
  // extension too long to keep is cut with the rest of the name.
  if (extension.size() > kKeptExtensionBytes) return cut_utf8(name, kMaxFileNameBytes - count.size()) + count;
  return cut_utf8(stem, kMaxFileNameBytes - count.size() - extension.size()) + count + std::string(extension);
}

}  // namespace service::remote_desk
