// The settings file's records and their reader and writer: pure functions over text, kept apart
// from the file access so the fuzz targets link them alone.
#include "service/installed/settings.h"

#include <algorithm>

namespace service::installed {

std::optional<std::uint32_t> parse_u32_text(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
    if (v > 0xFFFFFFFFull) return std::nullopt;
  }
  return static_cast<std::uint32_t>(v);
}

MosConf MosConf::default_() {
  MosConf m;
  m.speed = 1.0;
  m.step = 1.0;
  m.duration = 1000.0;
  m.enable = false;
  m.auto_enable = false;
  m.detect_distance = 3;
  m.interval = 500;
  m.reverse_key = {-1, -1};
  m.speed_key = {-1, -1};
  return m;
}

GlobalJson GlobalJson::new_config() {
  GlobalJson g;
  g.mos = MosConf::default_();
  g.version = 1;
  return g;
}

void merge_older_bindings(MervidKeyJsonConf& newer, const MervidKeyJsonConf& older) {
  for (const auto& [vp_id, keys] : older.keys)
    for (const auto& [key, binds] : keys) newer.keys[vp_id].emplace(key, binds);  // a key taken stays
  auto named = [](const std::vector<types::Installed>& list, const std::string& name) {
    return std::any_of(list.begin(), list.end(), [&](const types::Installed& a) { return a.name == name; });
  };
  // An application's name is the newer section's once it either hides it or lists it.
  const auto newer_custom = newer.custom;
  const auto newer_ignored = newer.ignored;
  for (const auto& [name, value] : older.ignored)
    if (!named(newer_custom, name)) newer.ignored.emplace(name, value);
  for (const auto& app : older.custom)
    if (!named(newer_custom, app.name) && !newer_ignored.count(app.name)) newer.custom.push_back(app);
}

GlobalJson parse_global_json(std::string_view text) { return sjson::from_text<GlobalJson>(text); }

MervidKeyJsonConf parse_quick_start(std::string_view text) { return sjson::from_text<MervidKeyJsonConf>(text); }

std::string settings_text(const GlobalJson& settings) { return sjson::to_pretty(settings); }

}  // namespace service::installed
