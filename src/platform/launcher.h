#pragma once
// Starting what a quick-start binding or a configurator request asks for: an application, a web
// page, one of the desktop's settings panes. Every launch of the program goes through the installed
// Launcher, so tests install the recording fake (platform/fake/fake_launcher.h) and observe them.
//
// The callers check their targets first (service::installed::open_app / open_url: absolute,
// existing paths; http and https URLs only); a launcher starts what it is given.
// Thread behaviour: every member blocks its caller for at most the launcher's bounded wait; call it
// from the blocking pool or a thread of its own, never from the GTK thread.
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/result.h"
#include "platform/service_slot.h"

namespace platform {

enum class SettingsPane { Mouse, Keyboard, Accessibility };

class Launcher {
 public:
  virtual ~Launcher() = default;
  // Opens an http(s) URL with the desktop's browser. True when the opener reported success.
  virtual bool open_url(const std::string& url) = 0;
  // Starts the application at `path`: an application bundle folder, a desktop entry or an
  // executable file. True when it was started.
  virtual bool open_app(const std::string& path) = 0;
  // Opens one of the desktop's settings panes; logged and skipped when the desktop has none.
  virtual void open_settings(SettingsPane pane) = 0;
};

// The installed launcher; null before one is installed (then every launch fails, logged).
inline std::shared_ptr<Launcher> launcher() { return ServiceSlot<Launcher>::get(); }
inline void set_launcher(std::shared_ptr<Launcher> l) { ServiceSlot<Launcher>::set(std::move(l)); }

// The desktop's launcher: desktop entries through `gio launch`, bundles through their executable,
// executables directly, URLs through `xdg-open` (or `gio open`), settings panes through the known
// desktops' settings programs. Programs start with an argument vector, in a session of their own;
// an opener is waited for at most `wait` and reaped in any case.
std::shared_ptr<Launcher> make_system_launcher(std::chrono::milliseconds wait = std::chrono::seconds(5));

// --- pieces, exposed for tests ------------------------------------------------------------------

// The argument vector that starts the application at `path` (see make_system_launcher), with
// programs searched on `path_list`; nullopt when the path is none of the three kinds or the
// program needed is missing. `detached`: the vector starts the application itself (not waited
// for); otherwise it is an opener whose exit status tells success.
struct AppCommand {
  std::vector<std::string> argv;
  bool detached = false;
};
std::optional<AppCommand> app_command(const std::string& path, std::string_view path_list);

// The opener for an URL: `xdg-open URL`, else `gio open URL`; nullopt when neither is installed.
std::optional<std::vector<std::string>> url_command(const std::string& url, std::string_view path_list);

// The settings program for a pane: $ORVANTIS_MOUSE_SETTINGS for the mouse as open_mouse_setting
// does, else the first installed of the known desktops' programs; nullopt when there is none.
std::optional<std::vector<std::string>> settings_command(SettingsPane pane, std::string_view path_list);

// Starts `argv` and waits at most `wait` for its exit: true when it exited with status 0, or is
// still running when the wait ends; else fails with why (not started, its exit status). The child is
// reaped in the background in every case.
lib::Status run_bounded(const std::vector<std::string>& argv, std::chrono::milliseconds wait);

}  // namespace platform
