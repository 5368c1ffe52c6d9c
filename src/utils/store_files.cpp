/*
 * Finds, reads, writes and removes files in the program's data folder. data_path and
 * prepare_folder resolve and create the folder and a subfolder; write_data_file chains them with
 * an atomic write. Failures come back as lib::Status with io_error_text, except in read_text,
 * which records them in TextFile fields. means_no_file sorts an absent file from a real failure,
 * and passes_by_itself picks out errno values of the moment: I/O, interruption, resources, locks
 * and network.
 */
#include "utils/store_files.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "global/globals.h"
#include "utils/fsutil.h"
#include "utils/sjson.h"

namespace utils::store_files {

namespace fs = std::filesystem;

std::optional<fs::path> data_path(std::string_view name) {
  auto dir = global::data_dir();
  // With no data folder configured there is no path at all, rather than a relative one.
  if (!dir) return std::nullopt;
  return *dir / fs::path(std::string(name));
}

lib::Status prepare_folder(const fs::path& sub) {
  auto dir = global::data_dir();
  if (!dir) return lib::fail(kNoDataFolderText);
  std::error_code ec;
  if (!utils::ensure_data_dir()) {
    // Repeat the creation to learn why it failed.
    if (!utils::create_private_dirs(*dir, ec)) return lib::fail(utils::io_error_text(ec));
  }
  // An empty `sub` prepares only the data folder itself.
  if (!sub.empty() && !utils::create_private_dirs(sub, ec)) return lib::fail(utils::io_error_text(ec));
  return {};
}

namespace {
std::string os_text(int error) { return utils::io_error_text(std::error_code(error, std::generic_category())); }
}  // namespace

// ENOTDIR means some part of the path is not a folder, so the file cannot exist there.
bool means_no_file(int error) { return error == ENOENT || error == ENOTDIR; }

bool passes_by_itself(int error) {
  switch (error) {
    case EIO:
    case EINTR:
    case EAGAIN:
    case EBUSY:
    case ENOMEM:
    case ENOBUFS:
    case EMFILE:
    case ENFILE:
    case ENOLCK:
    case EDEADLK:
    case ETIMEDOUT:
    case ESTALE:
    case ENOLINK:
    case ECOMM:
    case EREMOTEIO:
    case ENETDOWN:
    case ENETUNREACH:
    case ENETRESET:
    case ECONNABORTED:
    case ECONNRESET:
    case ECONNREFUSED:
    case ENOTCONN:
    case EHOSTDOWN:
    case EHOSTUNREACH:
      return true;
    default:
      return false;
  }
}

TextFile read_text(const fs::path& path) {
  TextFile out;
  struct stat st {};
  // The stat comes first: an absent file returns the defaults with exists false, while any other
  // stat error counts as a failed read of an existing file.
  if (::stat(path.c_str(), &st) != 0) {
    const int err = errno;
    if (means_no_file(err)) return out;
    out.exists = true;
    out.read_failed = true;
    out.error_number = err;
    out.error = os_text(err);
    return out;
  }
  out.exists = true;
  out.look = held_still::look_of(st);
  try {
    auto content = utils::read_file(path);
    // Content missing after a successful stat is reported as ENOENT.
    if (!content) {
      out.read_failed = true;
      out.error_number = ENOENT;
      out.error = os_text(ENOENT);
      return out;
    }
    out.whole = held_still::read_whole(path, out.look, content->size());
    // Text that is not UTF-8 is still kept; only `error` is set, not read_failed.
    if (!sjson::is_valid_utf8(*content)) out.error = kNotUtf8Text;
    out.text = std::move(*content);
  } catch (const std::system_error& e) {
    out.read_failed = true;
    out.error_number = e.code().value();
    out.error = utils::io_error_text(e.code());
  }
  return out;
}

lib::Status write_text(const fs::path& path, std::string_view content) {
  try {
    utils::atomic_write(path, content);
  } catch (const std::system_error& e) {
    return lib::fail(utils::io_error_text(e.code()));
  }
  return {};
}

lib::Status write_data_file(const std::optional<fs::path>& path, std::string_view content,
                            const std::optional<fs::path>& sub) {
  // Both are required: a missing subfolder is reported as a missing data folder even when `path`
  // is known.
  if (!path || !sub) return lib::fail(kNoDataFolderText);
  if (auto st = prepare_folder(*sub); !st.ok()) return st;
  return write_text(*path, content);
}

lib::Status remove_if_present(const fs::path& path) {
  // A folder in the file's place is reported (unlink refuses it), never removed.
  if (::unlink(path.c_str()) == 0) return {};
  const int err = errno;
  // A file that is already absent counts as removed, so repeating the call succeeds.
  return means_no_file(err) ? lib::Status{} : lib::fail(os_text(err));
}

}  // namespace utils::store_files
