/*
 * Builds the AppFolders value: two fixed bundle folders, then the XDG data folders, absolute only
 * and without duplicates, most important first. app_folders prefers a value installed in the
 * service slot and otherwise reads this process's environment.
 */
#include "platform/app_folders.h"

#include <cstdlib>

#include "global/globals.h"

namespace platform {

AppFolders xdg_app_folders(std::string_view home, std::optional<std::string_view> xdg_data_home,
                           std::optional<std::string_view> xdg_data_dirs) {
  AppFolders f;
  f.bundle_dirs = {"/Applications", "/System/Applications"};
  // Keeps the first occurrence of a path; for example "/usr/share::rel:/usr/share" adds /usr/share
  // once and drops the empty and relative entries.
  auto add = [&](std::string_view d) {
    if (d.empty() || d.front() != '/') return;  // relative entries are invalid
    std::filesystem::path p(d);
    for (const auto& e : f.data_dirs)
      if (e == p) return;
    f.data_dirs.push_back(p);
  };
  // An empty XDG_DATA_HOME counts as unset; with an empty home as well, no per-user folder is
  // added.
  if (xdg_data_home && !xdg_data_home->empty())
    add(*xdg_data_home);
  else if (!home.empty())
    add(std::string(home) + "/.local/share");
  std::string_view dirs = xdg_data_dirs && !xdg_data_dirs->empty() ? *xdg_data_dirs : "/usr/local/share:/usr/share";
  std::size_t start = 0;
  // "<=" visits the part after the last colon too: "/a:" gives "/a", then "" (skipped), then start
  // passes the end.
  while (start <= dirs.size()) {
    std::size_t end = dirs.find(':', start);
    if (end == std::string_view::npos) end = dirs.size();
    add(dirs.substr(start, end - start));
    start = end + 1;
  }
  return f;
}

AppFolders app_folders() {
  if (auto f = ServiceSlot<AppFolders>::get()) return *f;
  auto env = [](const char* name) -> std::optional<std::string_view> {
    const char* v = std::getenv(name);
    return v ? std::optional<std::string_view>(v) : std::nullopt;
  };
  return xdg_app_folders(global::HOME_DIR(), env("XDG_DATA_HOME"), env("XDG_DATA_DIRS"));
}

}  // namespace platform
