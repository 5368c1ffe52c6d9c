/*
 * Creates, sets, opens and reveals the receive folder for the interface's commands, each failing
 * with error text the interface can show. create_receive_folder walks up to the first existing
 * ancestor, then makes the missing folders from the top down; open_rdp_file_folder creates the
 * folder before opening it.
 */
#include <sys/stat.h>

#include <cerrno>
#include <system_error>
#include <vector>

#include "global/globals.h"
#include "platform/file_opener.h"
#include "service/remote_desk/files/names.h"
#include "service/remote_desk/files/receiver.h"
#include "utils/fsutil.h"

namespace service::remote_desk {

namespace fs = std::filesystem;

lib::Status create_receive_folder(const fs::path& dir) {
  if (dir.empty()) return lib::fail("No such file or directory");
  std::vector<fs::path> missing;
  fs::path p = dir;
  struct stat st {};
  // Collects the missing folders deepest first. Any stat failure other than ENOENT stops the walk
  // with its text, and a path that is its own parent ends it.
  while (!p.empty() && ::stat(p.c_str(), &st) != 0) {
    if (errno != ENOENT) return lib::fail(utils::io_error_text(std::error_code(errno, std::generic_category())));
    missing.push_back(p);
    const fs::path parent = p.parent_path();
    if (parent == p) break;
    p = parent;
  }
  // When nothing was missing, st describes the folder itself, so an existing regular file fails
  // here.
  if (missing.empty() && !S_ISDIR(st.st_mode))
    return lib::fail(utils::io_error_text(std::make_error_code(std::errc::not_a_directory)));
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    // EEXIST is accepted because another creator may make the same folder between the stat and the
    // mkdir.
    if (::mkdir(it->c_str(), 0700) != 0 && errno != EEXIST)
      return lib::fail(utils::io_error_text(std::error_code(errno, std::generic_category())));
  }
  return {};
}

lib::Status set_rdp_file_folder(const std::string& path) {
  std::error_code ec;
  if (path.empty() || path.find('\0') != std::string::npos || !fs::is_directory(fs::path(path), ec))
    return lib::fail(kNotADirectoryText);
  global::set_RDP_FILE_FOLDER(fs::path(path));
  // The page sets the user's folder at each start: what an interrupted receive left there goes.
  remove_stale_receive_temporaries(fs::path(path));
  return {};
}

lib::Status open_rdp_file_folder() {
  const fs::path folder = global::RDP_FILE_FOLDER();
  if (auto st = create_receive_folder(folder); !st.ok()) return st;
  return platform::file_opener()->open_directory(folder.string());
}

lib::Status reveal_file_transfer_file(const std::string& path) {
  // An empty path, or one with a NUL byte, does nothing and succeeds. A file that is gone falls
  // back to opening its parent folder.
  if (path.empty() || path.find('\0') != std::string::npos) return {};
  std::error_code ec;
  const fs::path p(path);
  if (fs::is_regular_file(p, ec)) return platform::file_opener()->reveal_file(path);
  const fs::path parent = p.parent_path();
  if (!parent.empty() && fs::is_directory(parent, ec)) return platform::file_opener()->open_directory(parent.string());
  return {};
}

}  // namespace service::remote_desk
