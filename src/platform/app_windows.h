#pragma once
// Showing and hiding the two windows, the pairing window's look, the file picker and the mouse
// settings. Callable from any thread: the shell carries window operations to its own thread.
// Every operation ignores window errors; a missing window makes it do nothing.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/app_handle.h"

namespace platform {

inline constexpr const char* kMainWindow = "main";
inline constexpr const char* kPairConfirmWindow = "pair-confirm";

// Regular activation policy, show "main", focus it (not centred). Nothing when "main" is missing.
void show_window_with_app(AppHandle& app);

// Through GLOBAL_APP_HANDLE; nothing while it is unset.
void show_pair_confirm_window();
void hide_pair_confirm_window();
// Native single-file open dialog; blocks the calling thread (never the shell's). No path when
// cancelled or before the handle is set.
std::optional<std::string> open_file_selector();

// The desktop's mouse settings open through open_mouse_setting (platform/opener.h).

// The same operations against a given handle (nullptr: handle not set), for tests.
namespace detail {
void show_pair_confirm_window(AppHandle* app);
void hide_pair_confirm_window(AppHandle* app);
std::optional<std::string> open_file_selector(AppHandle* app);
}  // namespace detail

}  // namespace platform
