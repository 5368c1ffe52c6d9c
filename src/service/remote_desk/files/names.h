#pragma once
// Names of received files and the receive folder's commands.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "lib/result.h"

namespace service::remote_desk {

inline constexpr const char* kReceivedFileFallbackName = "received_file";
inline constexpr const char* kNotADirectoryText = "The selected receiving path is not a directory";
inline constexpr std::size_t kMaxFileNameBytes = 255;

// The name a received file is given from the name the peer announced: the last path component,
// "/" and "\" both counting as separators (empty components and "." skipped); NUL and other
// control characters replaced by "_"; a leading "." replaced by "_" so no hidden file is planted;
// cut to 255 bytes keeping the extension (never inside a UTF-8 sequence). Nothing left, or "..",
// gives "received_file".
std::string received_file_name(std::string_view announced);

// "stem (n).ext" for a name with an extension (the text after the last dot that is not the first
// character), "name (n)" without one: report.pdf -> report (1).pdf, archive.tar.gz -> archive.tar
// (1).gz, .profile -> .profile (1), memo. -> memo (1).
// Never longer than 255 bytes: where the name would pass it, the stem is cut (never inside a UTF-8
// sequence) and the count and the extension are kept; an extension of more than 32 bytes is cut
// with the rest of the name, then the count is added. Different counts give different names.
std::string duplicate_file_name(std::string_view name, std::uint64_t n);

// The interface's commands over the receive folder (RDP_FILE_FOLDER). Each fails with the error text
// the interface shows.
lib::Status set_rdp_file_folder(const std::string& path);
lib::Status open_rdp_file_folder();
lib::Status reveal_file_transfer_file(const std::string& path);

// Creates `dir` and its missing parents, each new folder with mode 0700.
lib::Status create_receive_folder(const std::filesystem::path& dir);

}  // namespace service::remote_desk
