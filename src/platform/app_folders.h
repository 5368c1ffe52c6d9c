#pragma once
// Where this desktop keeps its applications: folders of application bundles (scanned as the
// bundle layout has them) and the XDG data folders, whose "applications" folders hold desktop
// entries and whose "icons" and "pixmaps" folders hold their icons. The installed value wins;
// without one, the folders come from the environment. Tests install their own.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/service_slot.h"

namespace platform {

struct AppFolders {
  // Folders of bundles, in scan order: the first is "Applications", the rest "System Applications".
  std::vector<std::filesystem::path> bundle_dirs;
  // XDG data folders, most important first ($XDG_DATA_HOME, then $XDG_DATA_DIRS).
  std::vector<std::filesystem::path> data_dirs;
};

// From the environment's values (nullopt: unset): bundles in /Applications and
// /System/Applications; data folders $XDG_DATA_HOME (else HOME/.local/share), then the
// ":"-separated $XDG_DATA_DIRS (else /usr/local/share:/usr/share); relative entries are skipped.
AppFolders xdg_app_folders(std::string_view home, std::optional<std::string_view> xdg_data_home,
                           std::optional<std::string_view> xdg_data_dirs);

// The installed folders, else xdg_app_folders of this process's environment.
AppFolders app_folders();
inline void set_app_folders(std::shared_ptr<AppFolders> f) { ServiceSlot<AppFolders>::set(std::move(f)); }

}  // namespace platform
