/*
 * Checks requests before launching anything. A program name must be non-empty before argv goes to
 * the platform launcher, and a URL must pass is_openable_url before it goes to xdg-open as a
 * single argument.
 */
#include "app/opener.h"

#include "platform/opener.h"

namespace app {

lib::Status spawn_detached(const std::vector<std::string>& argv) {
  if (argv.empty() || argv.front().empty()) return lib::fail("no program given");
  return platform::spawn_detached(argv).status();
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
  // The whole URL is scanned, so a space, a control byte or DEL anywhere refuses it.
  for (unsigned char c : url)
    if (c <= 0x20 || c == 0x7f) return false;
  return true;
}

lib::Status open_url(std::string_view url, const std::vector<std::string>& schemes) {
  if (!is_openable_url(url, schemes)) return lib::fail("Not allowed to open url " + std::string(url));
  return spawn_detached({"xdg-open", std::string(url)});
}

}  // namespace app
