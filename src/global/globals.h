#pragma once
// Process-wide values. Each is created on first use, once per process, with thread-safe lazy
// initialisation, and never reset.
#include <atomic>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace global {

inline constexpr const char* kDataFolderName = ".Orvantis_Screen";

// The current user's home directory ($HOME, else the password database); empty when neither
// gives one (then nothing is written to a data folder at all).
const std::string& HOME_DIR();

// HOME_DIR joined with ".Orvantis_Screen"; nullopt without a home directory.
std::optional<std::filesystem::path> data_dir();
std::optional<std::filesystem::path> log_file_path();

// Device identity kept in the data folder's "device_id" file.
const std::string& DEVICE_ID();
const std::string& HOST_NAME();
const std::string& OS_INFO();

struct GlobalServerPort {
  std::string discover_port = "40000";
  std::string global_udp_channel = "40001";
  std::string global_ws_channel = "40003";
};
const GlobalServerPort& GLOBAL_SERVER_PORT();

// Folder for received files; HOME_DIR/Downloads at first.
std::filesystem::path RDP_FILE_FOLDER();
void set_RDP_FILE_FOLDER(std::filesystem::path folder);

// True until somebody decided whether the main window is shown at start.
std::atomic<bool>& INITIAL_WINDOW_PENDING();

// The application handle, GLOBAL_APP_HANDLE, is declared with its platform slot in
// platform/app_handle.h.

// --- pieces of the initialisers, exposed for tests -----------------------------------------------

// True for the UUID text forms accepted in "device_id": hyphenated (36), simple (32 hex digits),
// braced ({...}) and URN (urn:uuid:...), hex digits in either case.
bool is_uuid_text(std::string_view text);
// A fresh random version-4 UUID in hyphenated lower-case form.
std::string new_uuid_v4();
// Strips leading and trailing Unicode white space from UTF-8 text.
std::string trim_unicode_space(std::string_view text);
// The identity algorithm against a given data folder (nullopt: nothing can be written).
std::string load_or_create_device_id(const std::optional<std::filesystem::path>& data_folder);
// "<name> <version>" from os-release text and uname values, with the Unknown-* substitutes.
std::string compose_os_info(std::string_view os_release_text, std::string_view uname_sysname,
                            std::string_view uname_release);

// Tests point the data folder elsewhere before anything used it; production never calls this.
void set_data_dir_for_tests(std::filesystem::path dir);

}  // namespace global
