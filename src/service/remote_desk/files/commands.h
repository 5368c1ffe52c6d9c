#pragma once
// The interface's file-transfer commands.
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <string>
#include <vector>

#include "lib/result.h"

namespace service::remote_desk {

inline constexpr std::uint64_t kMaxSelectedFiles = 10;

struct SelectedTransferFile {
  std::string name;
  std::string path;
};
struct SelectedTransferFilesResult {
  std::vector<SelectedTransferFile> files;
  bool truncated = false;
};

// The picker's answer turned into the command's: at most `limit` entries; a "file:" URL becomes
// its local path. Fails with "URL is not a valid path" for a URL naming no local file.
lib::Result<SelectedTransferFilesResult> selected_files(const std::vector<std::string>& chosen, std::uint64_t limit);

// Cancels a transfer in both directions here and tells the peer (three FileCancel, 15 ms apart).
// True when no peer is connected or one of the three left.
boost::asio::awaitable<bool> cancel_file_transfer(std::string id);
// Tells the peer that file transfer was switched on or off.
boost::asio::awaitable<void> switch_file_transfer(bool v);

// Attaches the command bodies.
void register_file_transfer_commands();

}  // namespace service::remote_desk

#include "utils/sjson.h"
SJSON_RECORD(service::remote_desk::SelectedTransferFile, name, path)
SJSON_RECORD(service::remote_desk::SelectedTransferFilesResult, files, truncated)
