// The settings file's records and their reader and writer: pure functions over text, kept apart
// from the file access so the fuzz targets link them alone.
#include "service/installed/settings.h"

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

GlobalJson parse_global_json(std::string_view text) { return sjson::from_text<GlobalJson>(text); }

MervidKeyJsonConf parse_quick_start(std::string_view text) { return sjson::from_text<MervidKeyJsonConf>(text); }

std::string settings_text(const GlobalJson& settings) { return sjson::to_pretty(settings); }

}  // namespace service::installed
