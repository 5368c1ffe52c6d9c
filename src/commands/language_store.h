#pragma once
// The interface's language preference and its translation cache, in the data folder's
// "i18n_cache" folder. No lock guards these files (each write replaces its file atomically).
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "commands/dispatcher.h"

namespace commands::language {

inline constexpr const char* kInvalidCodeText = "Invalid language code";
inline constexpr const char* kInvalidContentText = "Invalid language cache content";

// Not empty; only ASCII letters, ASCII digits, "_" and "-".
bool is_valid_language_code(std::string_view code);

// The folder "i18n_cache" in the data folder; nullopt without a home directory.
std::optional<std::filesystem::path> language_folder();
// "settings.json" in the folder.
std::optional<std::filesystem::path> language_settings_path();

// The four commands' bodies (answers and error texts as designed).
CommandResult read_language_preference();
CommandResult write_language_preference(const std::string& language_code);
CommandResult read_language_cache(const std::string& language_code);
CommandResult write_language_cache(const std::string& language_code, const sjson::Json& translations);

// Registers read_language_preference, write_language_preference, read_language_cache and
// write_language_cache with the dispatcher.
void register_commands();

}  // namespace commands::language
