#pragma once
// What the rest of the program may ask of the desktop shell, without knowing GTK exists. The
// shell implements it (src/platform/linux), tests use a recording fake (src/platform/fake).
// Every operation may be called from any thread; the shell carries it to its own thread.
// Window operations ignore errors and do nothing for a label that has no window.
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/service_slot.h"

namespace platform {

enum class ActivationPolicy { Regular, Accessory };

struct FileDialogOptions {
  bool multiple = false;
  bool directory = false;
  std::string title;
  std::string default_path;
  struct Filter {
    std::string name;
    std::vector<std::string> extensions;
  };
  std::vector<Filter> filters;
};

class AppHandle {
 public:
  virtual ~AppHandle() = default;

  // Emits an application event to every web view. `payload_json` is compact JSON text.
  virtual void emit(std::string_view event, std::string payload_json) = 0;

  virtual bool window_exists(std::string_view label) = 0;
  virtual void show_window(std::string_view label) = 0;
  virtual void hide_window(std::string_view label) = 0;
  virtual void focus_window(std::string_view label) = 0;
  virtual void center_window(std::string_view label) = 0;
  // nullopt when the question cannot be answered (no such window).
  virtual std::optional<bool> is_window_visible(std::string_view label) = 0;
  virtual void set_window_shadow(std::string_view label, bool shadow) = 0;
  // Gives "pair-confirm" its borderless, transparent, rounded look where the desktop allows it.
  virtual void style_pair_confirm_window() = 0;
  // On Linux there is no Dock; the shell records the policy and may use it for the task bar.
  virtual void set_activation_policy(ActivationPolicy policy) = 0;

  // Blocks the calling thread (never the shell's) until the user closed the dialog.
  virtual std::vector<std::string> open_file_dialog(const FileDialogOptions& options) = 0;

  // Exit with code 0 ends the process; anything else is refused by the exit rule.
  virtual void request_exit(int code) = 0;
  // Ends the process and starts the application anew.
  virtual void request_restart() = 0;
};

// The installed handle; null before the setup hook installed the shell's (global::GLOBAL_APP_HANDLE
// below reads the same slot). Tests, the test agent and the benchmarks install a fake::FakeAppHandle.
inline std::shared_ptr<AppHandle> app_handle() { return ServiceSlot<AppHandle>::get(); }
// Replaces the handle (null removes it); the program itself sets it once, through
// global::set_GLOBAL_APP_HANDLE.
inline void set_app_handle(std::shared_ptr<AppHandle> h) { ServiceSlot<AppHandle>::set(std::move(h)); }

}  // namespace platform

namespace global {

// The application handle: set once by the setup hook, never cleared. Empty before that. It is the
// platform service slot of platform::app_handle() (tests replace it with platform::set_app_handle).
std::shared_ptr<platform::AppHandle> GLOBAL_APP_HANDLE();
// Sets the handle; false (and nothing changes) when one is already installed.
bool set_GLOBAL_APP_HANDLE(std::shared_ptr<platform::AppHandle> handle);

}  // namespace global
