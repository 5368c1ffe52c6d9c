#pragma once
// The automatic-connection setting, "rdp_settings.json" in the data folder, guarded by
// RDP_SETTINGS_LOCK for each whole read and each whole write.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "commands/dispatcher.h"
#include "utils/sjson.h"

namespace commands::rdp_settings {

inline constexpr const char* kInvalidIdText = "Invalid automatic connection device id";
inline constexpr const char* kBrokenLockText = "Failed to lock RDP settings";

// The file's content.
struct RdpSettings {
  std::string automatic_connection_device_id;
};

// "rdp_settings.json" in the data folder, rebuilt on each call; nullopt without a home directory.
std::optional<std::filesystem::path> rdp_settings_path();

// Bodies of read_rdp_automatic_connection_device / write_rdp_automatic_connection_device.
CommandResult read_automatic_connection_device();
CommandResult write_automatic_connection_device(const std::string& device_id);

void register_commands();

// Tests only: runs `fn` holding RDP_SETTINGS_LOCK (an exception breaks the lock and is passed on);
// and makes a broken lock usable again.
void run_locked_for_tests(const std::function<void()>& fn);
void reset_lock_for_tests();

}  // namespace commands::rdp_settings

SJSON_RECORD(commands::rdp_settings::RdpSettings, automatic_connection_device_id)
