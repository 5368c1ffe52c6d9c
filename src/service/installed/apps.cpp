/*
 * Finds installed applications in two kinds of place, bundle folders holding Contents/Info.plist
 * and .desktop entries in each data folder's applications folder, and publishes the combined list.
 * get_installed serialises whole scans and works on a copy of the quick-start settings that the
 * ignored and custom rules filter. It announces each find as it goes. It then runs one settings
 * update that takes refreshed names off the ignored list and builds the shared list, custom
 * entries first and scanned ones after. The remaining functions open the apps and URLs bound to
 * keys after checking their shape.
 */
#include "service/installed/apps.h"

#include <sys/stat.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include "platform/app_folders.h"
#include "platform/launcher.h"
#include "platform/notify.h"
#include "platform/opener.h"
#include "service/installed/desktop_entry.h"
#include "service/installed/icons.h"
#include "utils/bundle_info.h"
#include "utils/log.h"
#include "utils/sjson.h"

namespace service::installed {

namespace fs = std::filesystem;
using types::Installed;
using utils::LogCategory;
using utils::LogLevel;

namespace {

// This is how long a scan waits for one information file's reader thread. A slower file is skipped
// as a timeout.
constexpr std::chrono::seconds kPlistWait{2};

struct ScanState {
  std::mutex serial;  // held for a whole scan: scans never overlap
  // running and completed are guarded by m, not by serial, so queries answer at once while a scan
  // holds serial.
  std::mutex m;
  bool running = false;
  std::uint64_t completed = 0;
};

ScanState& scan_state() {
  // Allocated once and never freed, so its mutexes survive static destruction for any thread still
  // querying or scanning.
  static ScanState* s = new ScanState();
  return *s;
}

void diag(const std::string& line) {
  // Writes straight to stderr and flushes it, bypassing the log file.
  std::fprintf(stderr, "%s\n", line.c_str());
  std::fflush(stderr);
}

bool has_name(const std::vector<Installed>& list, const std::string& name) {
  return std::any_of(list.begin(), list.end(), [&](const Installed& a) { return a.name == name; });
}

// The ignored and custom rules of one found name; true when it is listed.
bool admit(const std::string& name, MervidKeyJsonConf& conf, bool refresh) {
  // A normal scan refuses an ignored name. A refresh takes the name off conf's in-memory ignored
  // list, and get_installed later compares that list with its saved copy. A name already in custom
  // is always refused, because custom entries join the answer separately.
  if (conf.ignored.count(name)) {
    if (!refresh) return false;
    conf.ignored.erase(name);
  }
  return !has_name(conf.custom, name);
}

// load_plist_safe: reads the information file on a thread of its own, waited for at most 2 s.
enum class PlistStatus { Ok, NotDict, Error, Timeout };
struct PlistResult {
  PlistStatus status = PlistStatus::Timeout;
  utils::BundleInfo info;
  std::string error;
};

PlistResult load_plist_safe(const std::string& file) {
  // The detached thread shares ownership of the promise, so after a timeout it can still finish
  // and set a value that nobody reads. The default PlistResult is Timeout, which is returned when
  // the future is not ready within kPlistWait. A thread that cannot start yields Error.
  auto promise = std::make_shared<std::promise<PlistResult>>();
  auto result = promise->get_future();
  try {
    std::thread([file, promise] {
      PlistResult r;
      auto bytes = utils::read_regular_file(file, utils::kMaxInfoPlistBytes);
      if (!bytes) {
        r.status = PlistStatus::Error;
        r.error = "cannot be read";
      } else {
        try {
          auto info = utils::read_bundle_info(*bytes);
          r.status = info ? PlistStatus::Ok : PlistStatus::NotDict;
          if (info) r.info = std::move(*info);
        } catch (const utils::PlistError& e) {
          r.status = PlistStatus::Error;
          r.error = e.what();
        }
      }
      promise->set_value(std::move(r));
    }).detach();
  } catch (const std::system_error& e) {
    return {PlistStatus::Error, {}, e.what()};
  }
  if (result.wait_for(kPlistWait) != std::future_status::ready) return {};
  return result.get();
}

bool is_dir(const fs::path& p) {
  // stat follows symbolic links, so a link to a folder or a regular file passes.
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}
bool is_file(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// A desktop entry's icon as (data URL, icon path); ("", "Unknown") when it has none usable.
std::pair<std::string, std::string> entry_icon(const DesktopEntry& e, const std::vector<fs::path>& data_dirs) {
  // A PNG found by icon name counts only if it reads within kMaxPngIconBytes and its bytes pass
  // is_png. Its path is made valid UTF-8 for the list.
  if (auto png = find_png_icon(e.icon, data_dirs)) {
    if (auto bytes = utils::read_regular_file(*png, kMaxPngIconBytes); bytes && is_png(*bytes))
      return {png_data_url(*bytes), sjson::lossy_utf8(*png)};
  }
  return {"", "Unknown"};
}

std::optional<DesktopEntry> read_entry(const std::string& path) {
  auto text = utils::read_regular_file(path, kMaxDesktopEntryBytes);
  if (!text) return std::nullopt;
  return parse_desktop_entry(*text);
}

std::string debug_quoted(const std::string& s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\0':
        out += "\\0";
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          char buf[16];
          std::snprintf(buf, sizeof buf, "\\u{%x}", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

}  // namespace

// A folder that cannot be listed gives an empty result. An error partway through ends the listing
// but keeps the apps already found.
std::vector<Installed> scan_apps_from_dir(const fs::path& dir, MervidKeyJsonConf& conf, bool refresh,
                                          const FoundFn& found) {
  std::vector<Installed> out;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) {
    utils::print_log(LogLevel::INFO, LogCategory::QuickStart, "Dir Complete........, Got Empty Dir");
    return out;
  }
  utils::print_log(LogLevel::INFO, LogCategory::QuickStart, "Dir Complete........ReadDir(\"" + dir.string() + "\")");
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) {
      diag("entry error: " + ec.message());
      break;  // the listing cannot go on after a failed step
    }
    const fs::path bundle = it->path();
    const fs::path info_file = bundle / "Contents" / "Info.plist";
    if (!is_dir(bundle) || !is_file(info_file)) continue;
    PlistResult r = load_plist_safe(info_file.string());
    // Unreadable, timed-out or non-dictionary information files each skip the entry without
    // stopping the scan.
    if (r.status == PlistStatus::Error) {
      diag("plist parse error " + info_file.string() + ": " + r.error);
      continue;
    }
    if (r.status == PlistStatus::Timeout) {
      diag("plist timeout " + info_file.string() + ", skip");
      continue;
    }
    if (r.status == PlistStatus::NotDict) continue;

    const std::string path = sjson::lossy_utf8(bundle.string());
    auto icon_path = utils::bundle_icon_path(bundle.string(), r.info.icon_file);
    std::string icon;
    if (icon_path) {
      // A failed icon read leaves the icon empty but keeps the app, and the bundle's icon path is
      // still recorded.
      try {
        icon = icon_data_url_from_file(*icon_path);
      } catch (const IconError&) {
        diag("icon crash " + *icon_path);
        icon.clear();
      }
    }
    if (!admit(r.info.name, conf, refresh)) continue;
    Installed app{r.info.name, path, std::move(icon), icon_path ? sjson::lossy_utf8(*icon_path) : "Unknown"};
    if (found) found(app);
    out.push_back(std::move(app));
  }
  return out;
}

std::vector<Installed> scan_desktop_entries(const std::vector<fs::path>& data_dirs, MervidKeyJsonConf& conf,
                                            bool refresh, const FoundFn& found) {
  std::vector<Installed> out;
  // Folders are walked in the given order, and each folder's entries are sorted. An id belongs to
  // the first folder that has it even when that entry is unreadable or hidden, so a later folder's
  // entry with the same id is never tried.
  std::set<std::string> seen_ids;
  const char* path_env = std::getenv("PATH");
  for (const auto& data : data_dirs) {
    const fs::path apps = data / "applications";
    std::error_code ec;
    fs::directory_iterator it(apps, ec);
    if (ec) continue;
    std::vector<fs::path> entries;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) break;
      if (it->path().extension() == ".desktop") entries.push_back(it->path());
    }
    std::sort(entries.begin(), entries.end());
    for (const auto& p : entries) {
      const std::string id = p.filename().string();
      if (!seen_ids.insert(id).second) continue;  // an earlier folder's entry of the same id wins
      auto e = read_entry(p.string());
      if (!e || !e->listed()) continue;
      // A TryExec program not found on PATH hides the entry. With PATH unset, an empty search path
      // is passed.
      if (!e->try_exec.empty() &&
          !platform::find_program(e->try_exec, path_env ? std::string_view(path_env) : std::string_view()))
        continue;
      if (!admit(e->name, conf, refresh)) continue;
      auto [icon, icon_path] = entry_icon(*e, data_dirs);
      Installed app{e->name, sjson::lossy_utf8(p.string()), std::move(icon), std::move(icon_path)};
      if (found) found(app);
      out.push_back(std::move(app));
    }
  }
  return out;
}

std::vector<Installed> get_installed(bool refresh) {
  auto& state = scan_state();
  // A second caller blocks here until the running scan ends. Done's destructor clears running and
  // counts the scan even when the scan throws.
  std::lock_guard serial(state.serial);
  {
    std::lock_guard lk(state.m);
    state.running = true;
  }
  struct Done {
    ScanState& s;
    ~Done() {
      std::lock_guard lk(s.m);
      s.running = false;
      ++s.completed;
    }
  } done{state};

  MervidKeyJsonConf conf = MervidKeyJsonConf::read_from_file();
  // ignored_before lets the later comparison see which names admit took off conf's ignored list
  // during a refresh.
  const std::map<std::string, std::string> ignored_before = conf.ignored;
  const platform::AppFolders folders = platform::app_folders();
  auto announce = [](const Installed& app) { platform::notify_of(types::NotifyEventType::AppFound, app); };

  std::vector<Installed> scanned;
  // The first bundle folder is logged as the user's and the rest as system folders. Each app is
  // announced as soon as it is found.
  for (std::size_t i = 0; i < folders.bundle_dirs.size(); ++i) {
    utils::print_log(LogLevel::INFO, LogCategory::QuickStart,
                     i == 0 ? "Scan Applications Folders...." : "Scan System Applications Folders....");
    auto part = scan_apps_from_dir(folders.bundle_dirs[i], conf, refresh, announce);
    scanned.insert(scanned.end(), part.begin(), part.end());
  }
  utils::print_log(LogLevel::INFO, LogCategory::QuickStart, "Scan Desktop Entries....");
  {
    auto part = scan_desktop_entries(folders.data_dirs, conf, refresh, announce);
    scanned.insert(scanned.end(), part.begin(), part.end());
  }

  // Names the refresh found leave the saved ignored list; nothing else of the file is touched, so
  // changes saved while the scan ran survive. The list is published from the same fresh read.
  std::vector<std::string> unignored;
  // Example: ignored_before is {A, B} and the refresh found A. admit erased A, so unignored is
  // {A}, and only A leaves the saved list.
  for (const auto& [name, v] : ignored_before)
    if (!conf.ignored.count(name)) unignored.push_back(name);

  std::vector<Installed> answer;
  std::vector<Installed> custom;
  {
    // This scan's turn as the list's writer: the settings update runs inside it, readers go on.
    auto turn = types::INSTALLED_APPS().edit();
    // Works on a fresh read of the settings. Inserting each custom entry at the front reverses
    // their order: custom c1, c2 gives c2, c1. Scanned apps that share a custom name are dropped,
    // and so are ignored ones unless this is a refresh.
    update_quick_start([&](MervidKeyJsonConf& fresh) {
      for (const auto& n : unignored) fresh.ignored.erase(n);
      custom = fresh.custom;
      for (const auto& c : fresh.custom) answer.insert(answer.begin(), c);
      for (auto& app : scanned) {
        if (has_name(fresh.custom, app.name)) continue;
        if (!refresh && fresh.ignored.count(app.name)) continue;
        answer.push_back(app);
      }
      return true;
    });
    // The whole draft is replaced by the answer and published while this turn is still held.
    turn.draft() = answer;
    turn.publish();
  }
  // The custom applications are announced after the scanned ones, in list order.
  for (const auto& c : custom) announce(c);
  // The count is the published list's size, custom entries included.
  platform::notify_of(types::NotifyEventType::ScanComplete, static_cast<std::int32_t>(answer.size()));
  return answer;
}

bool scan_in_progress() {
  std::lock_guard lk(scan_state().m);
  return scan_state().running;
}

std::uint64_t scans_completed() {
  std::lock_guard lk(scan_state().m);
  return scan_state().completed;
}

std::string get_icon_by_path(const std::string& path) {
  // A .desktop path is read as an entry and any other path as a bundle folder. Every failure,
  // including a throw while reading the information file or the icon, gives the empty string.
  if (ends_with(path, ".desktop")) {
    auto e = read_entry(path);
    if (!e) return "";
    return entry_icon(*e, platform::app_folders().data_dirs).first;
  }
  auto bytes = utils::read_regular_file(path + "/Contents/Info.plist", utils::kMaxInfoPlistBytes);
  if (!bytes) return "";
  try {
    auto info = utils::read_bundle_info(*bytes);
    if (!info) return "";
    auto icon_path = utils::bundle_icon_path(path, info->icon_file);
    if (!icon_path) return "";
    return icon_data_url_from_file(*icon_path);
  } catch (const std::exception&) {
    return "";  // no usable icon: the empty icon, nothing reported
  }
}

bool url_allowed(std::string_view url) {
  auto lower_prefix = [&](std::string_view p) {
    if (url.size() < p.size()) return false;
    for (std::size_t i = 0; i < p.size(); ++i)
      if (std::tolower(static_cast<unsigned char>(url[i])) != p[i]) return false;
    return true;
  };
  if (!lower_prefix("http://") && !lower_prefix("https://")) return false;
  for (unsigned char c : url)
    if (c <= 0x20 || c == 0x7f) return false;
  return true;
}

ResultCode open_app(const std::string& path) {
  // Only absolute paths without an embedded NUL are tried, since c_str would cut such a path
  // short. A path that stat cannot reach counts as missing.
  if (path.empty() || path.front() != '/' || path.find('\0') != std::string::npos) return ResultCode::PathNotExists;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return ResultCode::PathNotExists;
  // With no launcher installed the open fails and the failure is logged, for apps and URLs alike.
  auto l = platform::launcher();
  if (!l) {
    utils::print_log(LogLevel::WARNING, LogCategory::QuickStart, "open app: no launcher is installed");
    return ResultCode::OpenFailed;
  }
  return l->open_app(path) ? ResultCode::Success : ResultCode::OpenFailed;
}

ResultCode open_url(const std::string& url) {
  if (!url_allowed(url)) {
    utils::print_log(LogLevel::WARNING, LogCategory::QuickStart,
                     "open url refused: only http and https addresses are opened");
    return ResultCode::OpenFailed;
  }
  auto l = platform::launcher();
  if (!l) {
    utils::print_log(LogLevel::WARNING, LogCategory::QuickStart, "open url: no launcher is installed");
    return ResultCode::OpenFailed;
  }
  return l->open_url(url) ? ResultCode::Success : ResultCode::OpenFailed;
}

std::string binding_log_text(const MervidKeyBind& bind) {
  std::string path = bind.opt_data.path;
  if (bind.opt_type == MervidOptType::Url) {
    auto cut = path.find_first_of("?#");
    if (cut != std::string::npos) path.resize(cut);
  }
  return std::string("MervidKeyBind { opt_type: ") + sjson::enum_name(bind.opt_type) +
         ", opt_data: Installed { name: " + debug_quoted(bind.opt_data.name) + ", path: " + debug_quoted(path) + " } }";
}

ResultCode handle_key_bind_opt(const MervidKeyBind& bind) {
  utils::print_log(LogLevel::INFO, LogCategory::Common, "Installed Find Key Bind: " + binding_log_text(bind));
  // Only Url and App open anything. None and Dir return Success without acting.
  switch (bind.opt_type) {
    case MervidOptType::Url:
      return open_url(bind.opt_data.path);
    case MervidOptType::App:
      return open_app(bind.opt_data.path);
    case MervidOptType::None:
    case MervidOptType::Dir:
      break;
  }
  return ResultCode::Success;
}

}  // namespace service::installed
