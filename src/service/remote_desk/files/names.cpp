#include "service/remote_desk/files/names.h"

namespace service::remote_desk {

namespace {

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
    std::string ext = (dot != std::string::npos && dot > 0 && last.size() - dot <= 32) ? last.substr(dot) : "";
    const std::string stem = cut_utf8(last, kMaxFileNameBytes - ext.size());
    // A name of continuation bytes only (not UTF-8) has no place to cut: it gets the fallback
    // rather than an empty or dot-only name.
    last = stem.empty() ? std::string(kReceivedFileFallbackName) + ext : stem + ext;
  }
  return last;
}

std::string duplicate_file_name(std::string_view name, std::uint64_t n) {
  const auto dot = name.rfind('.');
  const std::string count = " (" + std::to_string(n) + ")";
  if (dot == std::string_view::npos || dot == 0) return std::string(name) + count;
  return std::string(name.substr(0, dot)) + count + "." + std::string(name.substr(dot + 1));
}

}  // namespace service::remote_desk
