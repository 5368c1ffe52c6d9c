/*
 * Looks up windows and permissions in the parsed configuration, and checks a freshly parsed one
 * before use. parse_app_config decodes the text through sjson, then rejects a version that is not
 * three dot-separated numbers, a missing "main" window, a window with zero width or height or a
 * repeated label, and a deep-link plugin with no string scheme.
 */
#include "app/config.h"

#include <algorithm>
#include <stdexcept>

namespace app {

const WindowConfig* AppConfig::window(std::string_view label) const {
  for (const auto& w : windows)
    if (w.label == label) return &w;
  return nullptr;
}

// A grant applies only when it lists both the label and the exact operation; grants are never
// combined, so a window named in one grant cannot use an operation listed in another.
bool AppConfig::allows(std::string_view label, std::string_view operation) const {
  for (const auto& grant : permissions) {
    bool window_matches = std::find(grant.windows.begin(), grant.windows.end(), label) != grant.windows.end();
    if (window_matches && std::find(grant.allow.begin(), grant.allow.end(), operation) != grant.allow.end())
      return true;
  }
  return false;
}

std::vector<std::string> AppConfig::deep_link_schemes() const {
  std::vector<std::string> out;
  if (!plugins.is_object()) return out;
  auto it = plugins.find("deep-link");
  if (it == plugins.end() || !it->is_object()) return out;
  auto desktop = it->find("desktop");
  if (desktop == it->end() || !desktop->is_object()) return out;
  auto schemes = desktop->find("schemes");
  if (schemes == desktop->end() || !schemes->is_array()) return out;
  for (const auto& s : *schemes)
    if (s.is_string()) out.push_back(s.get<std::string>());
  return out;
}

namespace {

bool is_semver(std::string_view v) {
  int parts = 0;
  std::size_t i = 0;
  while (true) {
    std::size_t start = i;
    while (i < v.size() && v[i] >= '0' && v[i] <= '9') ++i;
    if (i == start) return false;
    ++parts;
    if (i == v.size()) return parts == 3;
    if (v[i] != '.' || parts == 3) return false;
    ++i;
  }
}

}  // namespace

AppConfig parse_app_config(std::string_view text) {
  AppConfig cfg = sjson::from_text<AppConfig>(text);
  if (!is_semver(cfg.version)) throw std::invalid_argument("version is not a semantic version: " + cfg.version);
  if (!cfg.window("main")) throw std::invalid_argument("the configuration has no window \"main\"");
  for (const auto& w : cfg.windows) {
    if (w.width == 0 || w.height == 0) throw std::invalid_argument("window " + w.label + " has no size");
    if (std::count_if(cfg.windows.begin(), cfg.windows.end(), [&](const auto& o) { return o.label == w.label; }) > 1)
      throw std::invalid_argument("window label " + w.label + " appears twice");
  }
  if (cfg.deep_link_schemes().empty()) throw std::invalid_argument("the deep-link plugin names no scheme");
  return cfg;
}

}  // namespace app
