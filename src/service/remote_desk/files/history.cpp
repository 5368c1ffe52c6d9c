#include "service/remote_desk/files/history.h"

#include <algorithm>
#include <unordered_set>

#include "global/globals.h"
#include "utils/store_files.h"
#include "utils/store_lock.h"

namespace service::remote_desk {

namespace fs = std::filesystem;
namespace store_files = utils::store_files;
using Records = std::vector<FileTransferHistoryRecord>;

namespace {

utils::StoreLock& history_lock() {
  static utils::StoreLock* lock = new utils::StoreLock();  // FILE_TRANSFER_HISTORY_LOCK
  return *lock;
}

std::optional<fs::path> history_folder() { return store_files::data_path("file_transfer_history"); }

bool is_name_char(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_';
}

// Length of the UTF-8 sequence led by `c` (1 for a stray byte).
std::size_t utf8_len(unsigned char c) {
  if (c >= 0xF0 && c <= 0xF4) return 4;
  if (c >= 0xE0) return c <= 0xEF ? 3 : 1;
  if (c >= 0xC2) return 2;
  return 1;
}

// read_file_transfer_history_file: no file -> empty list; else the list or the I/O or JSON text.
store_files::JsonFile<Records> read_history_file(std::string_view device_id) {
  return store_files::read_json_file<Records>(file_transfer_history_path(device_id));
}

// write_file_transfer_history_file: creates the folders, replaces the file whole.
lib::Status write_history_file(std::string_view device_id, const Records& records) {
  return store_files::write_data_file(file_transfer_history_path(device_id), sjson::to_pretty(records),
                                      history_folder());
}

void sort_newest_first(Records& records) {
  std::stable_sort(records.begin(), records.end(),
                   [](const auto& a, const auto& b) { return a.completed_at > b.completed_at; });
}

// Runs `fn` under the lock. A broken lock answers the poisoned text; an exception escaping `fn`
// breaks the lock and answers its own text (back-end callers must never see it thrown).
template <class R, class F>
R locked(F&& fn) {
  try {
    auto result = history_lock().run(std::forward<F>(fn));
    if (!result) return lib::fail(kPoisonedLockText);
    return std::move(*result);
  } catch (const std::exception& e) {
    return lib::fail(e.what());
  } catch (...) {
    return lib::fail("file-transfer history operation failed");
  }
}

}  // namespace

std::string file_transfer_history_file_name(std::string_view device_id) {
  std::string out;
  out.reserve(device_id.size() + 5);
  for (std::size_t i = 0; i < device_id.size();) {
    auto c = static_cast<unsigned char>(device_id[i]);
    if (is_name_char(c)) {
      out += static_cast<char>(c);
      ++i;
    } else {
      out += '_';
      i += std::min(utf8_len(c), device_id.size() - i);
    }
  }
  return out + ".json";
}

std::optional<fs::path> file_transfer_history_path(std::string_view device_id) {
  auto folder = history_folder();
  if (!folder) return std::nullopt;
  return *folder / file_transfer_history_file_name(device_id);
}

void populate_file_transfer_directory(FileTransferHistoryRecord& record) {
  if (!record.directory_path.empty() || record.path.empty()) return;
  // The path without its last component, as a path's parent is taken: trailing separators do not
  // make a component, and the root has no parent.
  std::string_view p = record.path;
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  if (p == "/") return;
  auto slash = p.find_last_of('/');
  if (slash == std::string_view::npos) return;  // a bare name: the parent is empty
  std::string_view parent = p.substr(0, slash);
  while (parent.size() > 1 && parent.back() == '/') parent.remove_suffix(1);
  record.directory_path = parent.empty() ? "/" : std::string(parent);
}

FileTransferHistoryList get_file_transfer_history(std::string_view device_id) {
  if (!global::is_uuid_text(device_id)) return lib::fail(kInvalidDeviceIdText);
  return locked<FileTransferHistoryList>([&]() -> FileTransferHistoryList {
    auto read = read_history_file(device_id);
    // An unreadable or malformed file is answered with the reader's text and left as it is, so the
    // interface can say why there is no history instead of showing an empty one.
    if (read.error) return lib::fail(*read.error);
    Records list = std::move(read.value);
    sort_newest_first(list);
    std::unordered_set<std::string> seen;
    std::erase_if(list, [&](const FileTransferHistoryRecord& r) { return !seen.insert(r.id).second; });
    if (list.size() > kFileTransferHistoryLimit) list.resize(kFileTransferHistoryLimit);
    for (auto& r : list) {
      r.device_id = std::string(device_id);
      populate_file_transfer_directory(r);
    }
    if (!list.empty()) {
      if (auto st = write_history_file(device_id, list); !st.ok()) return lib::fail(st.error());
    }
    return list;
  });
}

FileTransferHistoryList record_file_transfer_history(FileTransferHistoryRecord record) {
  if (!global::is_uuid_text(record.device_id)) return lib::fail(kInvalidDeviceIdText);
  return locked<FileTransferHistoryList>([&]() -> FileTransferHistoryList {
    populate_file_transfer_directory(record);
    auto read = read_history_file(record.device_id);
    Records list = read.error ? Records{} : std::move(read.value);  // unreadable: replaced
    for (auto& r : list) populate_file_transfer_directory(r);
    std::erase_if(list, [&](const FileTransferHistoryRecord& r) { return r.id == record.id; });
    const std::string device_id = record.device_id;
    list.insert(list.begin(), std::move(record));
    sort_newest_first(list);
    if (list.size() > kFileTransferHistoryLimit) list.resize(kFileTransferHistoryLimit);
    if (auto st = write_history_file(device_id, list); !st.ok()) return lib::fail(st.error());
    return list;
  });
}

FileTransferHistoryStatus remove_file_transfer_history_record(std::string_view device_id, std::string_view record_id) {
  if (!global::is_uuid_text(device_id)) return lib::fail(kInvalidDeviceIdText);
  return locked<FileTransferHistoryStatus>([&]() -> FileTransferHistoryStatus {
    auto path = file_transfer_history_path(device_id);
    if (!path || !store_files::exists(*path)) return lib::Status{};
    auto read = read_history_file(device_id);
    if (read.error) return lib::fail(*read.error);
    Records list = std::move(read.value);
    std::erase_if(list, [&](const FileTransferHistoryRecord& r) { return r.id == record_id; });
    if (!list.empty()) {
      if (auto st = write_history_file(device_id, list); !st.ok()) return lib::fail(st.error());
    } else if (auto st = store_files::remove_if_present(*path); !st.ok()) {
      return lib::fail(st.error());
    }
    return lib::Status{};
  });
}

FileTransferHistoryStatus clear_file_transfer_history(std::string_view device_id) {
  if (!global::is_uuid_text(device_id)) return lib::fail(kInvalidDeviceIdText);
  return locked<FileTransferHistoryStatus>([&]() -> FileTransferHistoryStatus {
    auto path = file_transfer_history_path(device_id);
    if (!path || !store_files::exists(*path)) return lib::Status{};
    if (auto st = store_files::remove_if_present(*path); !st.ok()) return lib::fail(st.error());
    return lib::Status{};
  });
}

void run_file_transfer_history_locked_for_tests(const std::function<void()>& fn) {
  history_lock().run([&] {
    fn();
    return 0;
  });
}

void reset_file_transfer_history_lock_for_tests() { history_lock().reset_for_tests(); }

}  // namespace service::remote_desk
