#include "utils/bundle_info.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>

#include <plist/plist.h>

namespace utils {

namespace {

struct PlistFree {
  void operator()(plist_t p) const { plist_free(p); }
};
using PlistPtr = std::unique_ptr<void, PlistFree>;

std::optional<std::string> string_value(plist_t node) {
  if (!node || plist_get_node_type(node) != PLIST_STRING) return std::nullopt;
  // The pointer form: plist_get_string_val asserts (ends the process) on a text holding a NUL byte,
  // which a binary property list can carry.
  uint64_t length = 0;
  const char* val = plist_get_string_ptr(node, &length);
  if (!val) return std::string();
  std::string out(val, static_cast<std::size_t>(length));
  if (out.find('\0') != std::string::npos) return std::nullopt;  // no text we can use as a name or path
  return out;
}

}  // namespace

std::optional<BundleInfo> read_bundle_info(std::string_view bytes) {
  if (bytes.size() > kMaxInfoPlistBytes) throw PlistError("information file too large");
  if (bytes.empty()) throw PlistError("empty information file");
  plist_t raw = nullptr;
  // libplist reads XML and binary; it returns nothing, so the out pointer tells failure.
  plist_from_memory(bytes.data(), static_cast<uint32_t>(bytes.size()), &raw);
  if (!raw) throw PlistError("not a property list");
  PlistPtr root(raw);
  if (plist_get_node_type(raw) != PLIST_DICT) return std::nullopt;

  BundleInfo info;
  info.name = "Unknown";
  for (const char* key : {"CFBundleDisplayName", "CFBundleName", "CFBundleExecutable"}) {
    plist_t node = plist_dict_get_item(raw, key);
    if (!node) continue;
    // A present key decides, even when its value is not a text.
    if (auto s = string_value(node)) info.name = *s;
    break;
  }
  info.icon_file = string_value(plist_dict_get_item(raw, "CFBundleIconFile"));
  info.executable = string_value(plist_dict_get_item(raw, "CFBundleExecutable"));
  return info;
}

std::optional<std::string> bundle_icon_path(const std::string& bundle, const std::optional<std::string>& icon_file) {
  if (!icon_file || icon_file->empty() || *icon_file == "Unknown") return std::nullopt;
  std::filesystem::path name(*icon_file);
  if (name.is_absolute()) return std::nullopt;
  for (const auto& part : name)
    if (part == "..") return std::nullopt;
  std::filesystem::path p = std::filesystem::path(bundle) / "Contents" / "Resources" / name;
  if (!p.has_extension()) p += ".icns";
  return p.string();
}

std::optional<std::string> read_regular_file(const std::string& path, std::size_t max_bytes) {
  if (path.empty() || path.find('\0') != std::string::npos) return std::nullopt;
  // Only a regular file is ever opened (opening a device can act on it); the non-blocking open and
  // the check on the open file cover a swap in between.
  struct stat before {};
  if (::stat(path.c_str(), &before) != 0 || !S_ISREG(before.st_mode)) return std::nullopt;
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 0 ||
      static_cast<std::uint64_t>(st.st_size) > max_bytes) {
    ::close(fd);
    return std::nullopt;
  }
  std::string out;
  out.resize(static_cast<std::size_t>(st.st_size));
  std::size_t got = 0;
  while (got < out.size()) {
    ssize_t n = ::read(fd, out.data() + got, out.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  out.resize(got);  // a file that shrank meanwhile: what was there
  return out;
}

}  // namespace utils
