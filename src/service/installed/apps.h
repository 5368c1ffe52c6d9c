#pragma once
// The installed applications the user can bind to a key: the scan (application bundles of the
// platform's bundle folders and the desktop entries of its XDG folders), the icon of an
// application added by hand, and launching an application or a URL.
//
// Scans are serialised and publish their whole list into INSTALLED_APPS at once; AppFound is
// emitted per application as it is found and ScanComplete at the end. The scan blocks its thread
// (call it from the blocking pool).
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "service/installed/quick_start_msg.h"
#include "service/installed/settings.h"
#include "types/devices.h"

namespace service::installed {

using FoundFn = std::function<void(const types::Installed&)>;

// The applications of one bundle folder, in listing order. Skips ignored names (refresh false) or
// takes them out of conf.ignored (refresh true), and skips names of conf.custom.
std::vector<types::Installed> scan_apps_from_dir(const std::filesystem::path& dir, MervidKeyJsonConf& conf,
                                                 bool refresh, const FoundFn& found);

// The listed desktop entries of the data folders' "applications" folders (an entry id found in an
// earlier folder hides the same id in later ones), with the same ignored and custom rules.
std::vector<types::Installed> scan_desktop_entries(const std::vector<std::filesystem::path>& data_dirs,
                                                   MervidKeyJsonConf& conf, bool refresh, const FoundFn& found);

// The command get_installed: scans every folder of platform::app_folders(), puts the custom
// applications first (in reverse list order), takes the names found during a refresh out of the
// saved ignored list, publishes the list into INSTALLED_APPS and emits ScanComplete. Answers the
// list.
std::vector<types::Installed> get_installed(bool refresh);

// Whether a scan is running, and how many have ended (Get waits for them).
bool scan_in_progress();
std::uint64_t scans_completed();

// get_icon_by_path: the icon of an application added by hand: a bundle's ICNS icon or a desktop
// entry's PNG icon as a data URL; the empty text when there is none or it cannot be read.
std::string get_icon_by_path(const std::string& path);

// Starts the application at `path` through the launcher. PathNotExists for a relative or missing
// path (nothing is started); OpenFailed when the launcher refuses or fails; else Success.
ResultCode open_app(const std::string& path);
// Opens an http or https URL through the launcher; OpenFailed for any other URL (nothing is
// started) or a failed launch; else Success.
ResultCode open_url(const std::string& url);
// True for the URLs open_url accepts: http or https (any case), no white space or control
// characters.
bool url_allowed(std::string_view url);

// What a binding's log line shows: its kind, name and path, a URL cut before its query or
// fragment (they may carry tokens), no icon:
//   MervidKeyBind { opt_type: Url, opt_data: Installed { name: "Docs", path: "https://h/p" } }
std::string binding_log_text(const MervidKeyBind& bind);

// Runs one binding: logs "Installed Find Key Bind: " and binding_log_text, then opens the URL (Url)
// or the application (App); None and Dir only log. Answers the launch's result (Success for None
// and Dir).
ResultCode handle_key_bind_opt(const MervidKeyBind& bind);

}  // namespace service::installed
