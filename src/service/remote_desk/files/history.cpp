// The history's store: the device files and the lists as a file keeps them. What it keeps true:
// - A device's file is named from its id alone (file_transfer_history_file_name) and holds at most
//   kFileTransferHistoryLimit records, newest first, one per id.
// - A file is only ever replaced whole (utils::atomic_write), under the history lock.
// - A file that cannot be read answers the system's text; one that is not UTF-8 kNotUtf8Text; any
//   other that is not a list of records kHistoryDamagedText, never the JSON reader's own text.
// - A write replaces only content that is no history file and has held still (utils/held_still.h:
//   another program may be writing it in place): until then, and at a read that fails, if only for
//   a moment, the write fails and changes nothing.
// Reads answer from memory (history_memory.cpp); every write is the writer's (history_writer.cpp).
#include "service/remote_desk/files/history.h"

#include <algorithm>
#include <mutex>
#include <unordered_set>

#include "global/globals.h"
#include "service/remote_desk/files/history_parts.h"
#include "service/remote_desk/session/clock.h"
#include "utils/held_still.h"

namespace service::remote_desk {

namespace fs = std::filesystem;
namespace store_files = utils::store_files;

namespace {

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

void sort_newest_first(history_parts::Records& records) {
  std::stable_sort(records.begin(), records.end(),
                   [](const auto& a, const auto& b) { return a.completed_at > b.completed_at; });
}

}  // namespace

namespace history_parts {

namespace {
std::mutex g_write_fault_mutex;
std::optional<std::string> g_write_fault;  // tests: every write fails with this text

std::optional<std::string> write_fault() {
  std::lock_guard lk(g_write_fault_mutex);
  return g_write_fault;
}
}  // namespace

utils::StoreLock& history_lock() {
  static utils::StoreLock* lock = new utils::StoreLock();  // FILE_TRANSFER_HISTORY_LOCK
  return *lock;
}

HistoryState& state() {
  static auto* s = new HistoryState();  // never destroyed: the writer's thread may outlive main()
  return *s;
}

namespace {
// What read_history_file answers for a read of the file.
store_files::JsonFile<Records> history_of(const store_files::TextFile& file) {
  store_files::JsonFile<Records> out;
  if (!file.exists) return out;
  if (file.error) {
    out.exists = true;
    out.error = file.error;
    return out;
  }
  out = store_files::decode_json_file<Records>(file.text);
  if (out.error && *out.error != store_files::kNotUtf8Text) out.error = kHistoryDamagedText;
  return out;
}
}  // namespace

// read_file_transfer_history_file: no file -> empty list; else the list, the I/O text, the text of
// bytes that are not UTF-8, or (any JSON text that is not a list of records) kHistoryDamagedText.
store_files::JsonFile<Records> read_history_file(std::string_view device_id) {
  const auto path = file_transfer_history_path(device_id);
  if (!path) return {};
  return history_of(store_files::read_text(*path));
}

// write_file_transfer_history_file: creates the folders, replaces the file whole.
lib::Status write_history_file(std::string_view device_id, const Records& records) {
  if (auto fault = write_fault()) return lib::fail(*fault);
  return store_files::write_data_file(file_transfer_history_path(device_id), sjson::to_pretty(records),
                                      history_folder());
}

// Puts `record` into a device's list as the file keeps it: one record per id (the later one
// replaces the earlier), newest first, at most kFileTransferHistoryLimit.
void merge_record(Records& list, FileTransferHistoryRecord record) {
  std::erase_if(list, [&](const FileTransferHistoryRecord& r) { return r.id == record.id; });
  list.insert(list.begin(), std::move(record));
  sort_newest_first(list);
  if (list.size() > kFileTransferHistoryLimit) list.resize(kFileTransferHistoryLimit);
}

// Merges a device's queued records (newest first) into `list`, the oldest first, so that among
// equal completion times the later record leads as it would had each been written in turn.
void merge_queued(Records& list, Records queued) {
  for (auto it = queued.rbegin(); it != queued.rend(); ++it) merge_record(list, std::move(*it));
}

// The list a read answers from a file's records: sorted, one record per id (the newest), at most
// kFileTransferHistoryLimit.
void keep_as_read(Records& list) {
  sort_newest_first(list);
  std::unordered_set<std::string> seen;
  std::erase_if(list, [&](const FileTransferHistoryRecord& r) { return !seen.insert(r.id).second; });
  if (list.size() > kFileTransferHistoryLimit) list.resize(kFileTransferHistoryLimit);
}

namespace {
// Whether a failed read found content that is no history file (not UTF-8, or not a list of
// records), rather than failing to read it (too many open files, an I/O error, a refused access).
bool is_not_a_history_file(const std::string& read_error) {
  return read_error == kHistoryDamagedText || read_error == store_files::kNotUtf8Text;
}

// Guarded by the history lock.
utils::held_still::DamageWatch& damage_watch() {
  static auto* w = new utils::held_still::DamageWatch();  // never destroyed, as state()
  return *w;
}

// Whether content that is no history file, read as `file` from `path`, has held still long enough
// to be damage (held_still.h); until then it may be another program's write met in the middle (a
// backup restored with cp, which empties the file first; an editor saving in place).
bool held_still(const fs::path& path, const store_files::TextFile& file) {
  return file.whole && damage_watch().held_still(path, file.look, file.text, mono_now());
}
}  // namespace

// Merges `records` (newest first) into the device's file as it keeps them and writes it. Called
// with the history lock held. Answers the list written. Content that is no history file is
// replaced once it has held still; until then, and at a read that fails (perhaps for a moment),
// the write fails with the read's text and leaves the file as it is, so its stored records are
// never lost to a new list holding only these.
FileTransferHistoryList merge_into_file(const std::string& device_id, Records records) {
  const auto path = file_transfer_history_path(device_id);
  const auto file = path ? store_files::read_text(*path) : store_files::TextFile{};
  auto read = history_of(file);
  if (read.error && !(is_not_a_history_file(*read.error) && held_still(*path, file))) return lib::fail(*read.error);
  Records list = read.error ? Records{} : std::move(read.value);  // not a history file, held still: replaced
  for (auto& r : list) populate_file_transfer_directory(r);
  merge_queued(list, std::move(records));
  if (auto st = write_history_file(device_id, list); !st.ok()) return lib::fail(st.error());
  return list;
}

std::size_t record_bytes(const FileTransferHistoryRecord& r) {
  std::size_t n = sizeof(r);
  for (const std::string* s :
       {&r.id, &r.name, &r.path, &r.directory_path, &r.direction, &r.status, &r.device_name, &r.device_id})
    n += s->capacity();
  if (r.error) n += r.error->capacity();
  return n;
}

std::size_t list_bytes(const Records& list) {
  std::size_t n = 0;
  for (const auto& r : list) n += record_bytes(r);
  return n;
}

}  // namespace history_parts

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
  // Asked without waiting for the lock: a holder may be writing to a slow disk.
  if (history_parts::history_lock().broken()) return lib::fail(kPoisonedLockText);
  try {
    return history_parts::read_from_memory(std::string(device_id));
  } catch (const std::exception& e) {
    return lib::fail(e.what());
  }
}

void set_file_transfer_history_write_fault_for_tests(std::optional<std::string> error) {
  std::lock_guard lk(history_parts::g_write_fault_mutex);
  history_parts::g_write_fault = std::move(error);
}

void run_file_transfer_history_locked_for_tests(const std::function<void()>& fn) {
  history_parts::history_lock().run([&] {
    fn();
    return 0;
  });
}

void reset_file_transfer_history_lock_for_tests() { history_parts::history_lock().reset_for_tests(); }

}  // namespace service::remote_desk
