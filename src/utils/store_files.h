#pragma once
// File steps shared by the command layer's JSON stores and the
// file-transfer history. Every failure is answered as the text the interface sees.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "lib/result.h"
#include "utils/held_still.h"
#include "utils/sjson.h"

namespace utils::store_files {

// The text of a data-folder path when there is no home directory (nothing is written then).
inline constexpr const char* kNoDataFolderText = "no data folder: the home directory is unknown";
// The text of a file that is not valid UTF-8 (read as text).
inline constexpr const char* kNotUtf8Text = "stream did not contain valid UTF-8";

// The data folder joined with `name`; nullopt without a home directory.
std::optional<std::filesystem::path> data_path(std::string_view name);

// Creates the data folder (0700) and, when `sub` is not empty, its sub-folder `sub` (0700).
lib::Status prepare_folder(const std::filesystem::path& sub = {});

// Only ENOENT and ENOTDIR mean that nothing is at a path: any other failure to look at a file
// (EIO, ETIMEDOUT on a soft-mounted network home, ENOMEM, EACCES) may hide one that is there, so a
// read fails then, for a moment perhaps, and is never answered as "no file".
bool means_no_file(int error);

// Whether a failure to look at or read a file that is there passes by itself: the system short of
// a resource (descriptors, memory, buffers, locks), a disk or a network home slow or stumbling, a
// call cut short. Waiting for such a failure loses nothing: a later try may read the file. Every
// other failure stays until the user acts (who may read the file, what stands at its path), so
// what waits for it waits for ever.
bool passes_by_itself(int error);

struct TextFile {
  bool exists = false;               // false: nothing at the path (means_no_file)
  std::string text;                  // the content, when read (the bytes read also when they are not UTF-8)
  std::optional<std::string> error;  // the read failed (I/O text, or not UTF-8)
  bool read_failed = false;          // the error is the system's (the file could not be looked at or read)
  int error_number = 0;              // its errno when read_failed (ENOENT: gone between the look and the read)
  held_still::Look look;             // the file as described just before the read
  bool whole = false;                // the bytes read are the whole file as `look` describes it, unchanged
};

// Asks for the file's metadata (following links): nothing there, exists is false; a failure that
// does not say so, exists is true and the read failed. Otherwise reads the whole file as UTF-8 text.
TextFile read_text(const std::filesystem::path& path);

// Replaces the file whole (temporary file, mode 0600, rename).
lib::Status write_text(const std::filesystem::path& path, std::string_view content);

template <class T>
struct JsonFile {
  bool exists = false;               // false: no path (no home directory), or no file there
  T value{};                         // the decoded content; the default when absent or failed
  std::optional<std::string> error;  // the read failed (I/O text, not UTF-8) or the JSON text is refused
  bool read_failed = false;          // the error is the system's, not the content's: nothing is known of
                                     // the file, so nothing may replace it
};

// Decodes a data file's bytes as a T, as read_json_file does once the file is read: bytes that are
// not UTF-8 give kNotUtf8Text, a refused JSON text its reason. A pure function (fuzzed).
template <class T>
JsonFile<T> decode_json_file(std::string_view bytes) {
  JsonFile<T> out;
  out.exists = true;
  if (!sjson::is_valid_utf8(bytes)) {
    out.error = kNotUtf8Text;
    return out;
  }
  try {
    out.value = sjson::from_text<T>(bytes);
  } catch (const sjson::Error& e) {
    out.error = e.what();
  }
  return out;
}

// Reads the file at `path` and decodes its JSON text as a T. No path or no file: exists is false
// and there is no error.
template <class T>
JsonFile<T> read_json_file(const std::optional<std::filesystem::path>& path) {
  JsonFile<T> out;
  if (!path) return out;
  auto file = read_text(*path);
  if (!file.exists) return out;
  if (file.error) {
    out.exists = true;
    out.error = std::move(file.error);
    out.read_failed = file.read_failed;
    return out;
  }
  return decode_json_file<T>(file.text);
}

// Creates the data folder and `sub` (0700; an empty `sub`: the data folder only), then replaces the
// file at `path` with `content`. Either path missing (no home directory): kNoDataFolderText,
// nothing created.
lib::Status write_data_file(const std::optional<std::filesystem::path>& path, std::string_view content,
                            const std::optional<std::filesystem::path>& sub = std::filesystem::path{});

// Deletes the file at the path (a link itself, not its target) when something is there; a folder
// there is refused with its I/O text, and so is any failure but nothing there (means_no_file).
lib::Status remove_if_present(const std::filesystem::path& path);

}  // namespace utils::store_files
