#pragma once
// File helpers shared by every writer of the data folder.
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace utils {

// Creates the data folder (and its parents) with mode 0700 when missing; tightens an existing
// one to 0700. False when there is no data folder (no home directory) or it cannot be created.
// The first time in a process that a data folder is prepared, the temporaries a crashed writer
// left in it are removed (remove_stale_temporaries).
bool ensure_data_dir();

// Removes the temporary files atomic_write left in `dir` and its sub-folders (two levels down)
// when the process that wrote one died before renaming it. A temporary's name holds its writer's
// process id; it is stale when no such process runs, or when the process of that number started
// after the file was last written (the number was reused). A live writer's temporary stays.
// Links and folders are never touched. Returns how many files were removed.
std::size_t remove_stale_temporaries(const std::filesystem::path& dir);

// True when `name` is a name atomic_write gives its temporaries (".<file>.tmp-<pid>-<n>"); the
// writer's process id goes to `pid`.
bool is_temporary_name(std::string_view name, long* pid = nullptr);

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
