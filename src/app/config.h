#pragma once
// The compiled-in application configuration: identity, the two windows, the deep-link scheme and
// the permission set of the interface. The text is embedded at build time (config/app.json) and
// parsed once at start, on the context thread.
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "utils/sjson.h"

namespace app {

struct WindowConfig {
  std::string label;
  std::string url;  // relative to the interface root
  std::string title;
  unsigned width = 0;
  unsigned height = 0;
  bool center = true;
  bool visible = false;
  bool focus = false;
  bool resizable = true;
  bool maximizable = true;
  bool minimizable = true;
  bool closable = true;
  bool decorations = true;
  bool shadow = true;
  bool transparent = false;
  bool always_on_top = false;
  bool skip_taskbar = false;
  bool devtools = false;
};

struct PermissionGrant {
  std::vector<std::string> windows;
  std::vector<std::string> allow;  // "group:operation"
};

struct AppConfig {
  std::string product_name;
  std::string main_binary_name;
  std::string version;
  std::string identifier;
  std::vector<WindowConfig> windows;
  sjson::OJson plugins;
  std::vector<PermissionGrant> permissions;
  std::vector<std::string> opener_schemes;

  const WindowConfig* window(std::string_view label) const;
  // True when a window with this label is granted the plugin operation "group:operation".
  bool allows(std::string_view label, std::string_view operation) const;
  // The deep-link schemes from the plugin configuration.
  std::vector<std::string> deep_link_schemes() const;
};

// Parses and checks the configuration text; throws sjson::Error or std::invalid_argument with a
// message naming what is wrong (no "main" window, a version that is not semantic, ...).
AppConfig parse_app_config(std::string_view text);

}  // namespace app

SJSON_RECORD_FIELDS(app::WindowConfig, ::sjson::field("label", &app::WindowConfig::label),
                    ::sjson::field("url", &app::WindowConfig::url), ::sjson::field("title", &app::WindowConfig::title),
                    ::sjson::field("width", &app::WindowConfig::width),
                    ::sjson::field("height", &app::WindowConfig::height),
                    ::sjson::field_default("center", &app::WindowConfig::center),
                    ::sjson::field_default("visible", &app::WindowConfig::visible),
                    ::sjson::field_default("focus", &app::WindowConfig::focus),
                    ::sjson::field_default("resizable", &app::WindowConfig::resizable),
                    ::sjson::field_default("maximizable", &app::WindowConfig::maximizable),
                    ::sjson::field_default("minimizable", &app::WindowConfig::minimizable),
                    ::sjson::field_default("closable", &app::WindowConfig::closable),
                    ::sjson::field_default("decorations", &app::WindowConfig::decorations),
                    ::sjson::field_default("shadow", &app::WindowConfig::shadow),
                    ::sjson::field_default("transparent", &app::WindowConfig::transparent),
                    ::sjson::field_default("always_on_top", &app::WindowConfig::always_on_top),
                    ::sjson::field_default("skip_taskbar", &app::WindowConfig::skip_taskbar),
                    ::sjson::field_default("devtools", &app::WindowConfig::devtools))
SJSON_RECORD(app::PermissionGrant, windows, allow)
SJSON_RECORD(app::AppConfig, product_name, main_binary_name, version, identifier, windows, plugins, permissions,
             opener_schemes)
