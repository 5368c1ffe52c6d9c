#include "app/opener.h"

#include "platform/opener.h"

namespace app {

std::optional<std::string> spawn_detached(const std::vector<std::string>& argv) {
  if (argv.empty() || argv.front().empty()) return std::string("no program given");
  std::string error;
  if (!platform::spawn_detached(argv, &error)) return error;
  return std::nullopt;
}

bool is_openable_url(std::string_view url, const std::vector<std::string>& schemes) {
  auto sep = url.find("://");
  if (sep == std::string_view::npos || sep == 0) return false;
  std::string scheme;
  for (char c : url.substr(0, sep)) scheme.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c));
  bool known = false;
  for (const auto& s : schemes) known = known || s == scheme;
  if (!known) return false;
  if (url.size() == sep + 3) return false;  // no host
  for (unsigned char c : url)
    if (c <= 0x20 || c == 0x7f) return false;
  return true;
}

std::optional<std::string> open_url(std::string_view url, const std::vector<std::string>& schemes) {
  if (!is_openable_url(url, schemes)) return std::string("Not allowed to open url ") + std::string(url);
  return spawn_detached({"xdg-open", std::string(url)});
}

}  // namespace app
