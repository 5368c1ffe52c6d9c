#pragma once
// File helpers shared by every writer of the data folder.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace utils {

// Creates the data folder (and its parents) with mode 0700 when missing; tightens an existing
// one to 0700. False when there is no data folder (no home directory) or it cannot be created.
bool ensure_data_dir();

// Creates `dir` and its missing parents with mode 0700.
bool create_private_dirs(const std::filesystem::path& dir, std::error_code& ec);

// Replaces `path` atomically: writes a temporary file beside it (mode 0600), fsyncs it, renames
// it over the target and fsyncs the folder. The folder must exist. Throws std::system_error.
void atomic_write(const std::filesystem::path& path, std::string_view content);

// Reads a whole file; std::nullopt when it does not exist. Throws std::system_error otherwise.
std::optional<std::string> read_file(const std::filesystem::path& path);

// The system's description of an I/O failure, e.g. "No such file or directory (os error 2)".
std::string io_error_text(const std::error_code& ec);

}  // namespace utils
