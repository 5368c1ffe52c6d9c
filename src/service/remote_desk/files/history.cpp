#include "service/remote_desk/files/history.h"

#include <pthread.h>

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <unordered_set>

#include "global/globals.h"
#include "utils/log.h"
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

// Merges `records` (newest first) into the device's file as it keeps them and writes it; an
// unreadable file is replaced. Called with the history lock held. Answers the list written.
FileTransferHistoryList merge_into_file(const std::string& device_id, Records records) {
  auto read = read_history_file(device_id);
  Records list = read.error ? Records{} : std::move(read.value);  // unreadable: replaced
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

// The one writer of the records of finished transfers (history.h). Its queue holds per device the
// list the file would keep; the thread takes the whole queue under the history lock and merges
// each device's list into its file, so a reader holding that lock finds every record either
// queued or written, never neither.
class HistoryWriter {
 public:
  static HistoryWriter& get() {
    static auto* w = new HistoryWriter();  // never destroyed: its thread may outlive main()
    return *w;
  }

  void post(FileTransferHistoryRecord record) {
    std::lock_guard lk(m_);
    populate_file_transfer_directory(record);
    Records& list = queue_[record.device_id];
    for (const auto& r : list) bytes_ -= record_bytes(r);
    merge_record(list, std::move(record));
    for (const auto& r : list) bytes_ += record_bytes(r);
    count_records();
    while (records_ > kHistoryQueueRecords || bytes_ > kHistoryQueueBytes) drop_earliest();
    if (!thread_.joinable() && !abandoned_) {
      stopping_ = false;
      exited_ = false;
      thread_ = std::thread([this] { run(); });
    }
    changed_.notify_all();
  }

  // A device's queued records (newest first). Called with the history lock held.
  Records queued(std::string_view device_id) {
    std::lock_guard lk(m_);
    auto it = queue_.find(std::string(device_id));
    return it == queue_.end() ? Records{} : it->second;
  }
  // Drops a device's queued record of `record_id`, or all of them. Called with the history lock held.
  void forget(std::string_view device_id, std::optional<std::string_view> record_id) {
    std::lock_guard lk(m_);
    auto it = queue_.find(std::string(device_id));
    if (it == queue_.end()) return;
    for (const auto& r : it->second) bytes_ -= record_bytes(r);
    if (record_id) {
      std::erase_if(it->second, [&](const FileTransferHistoryRecord& r) { return r.id == *record_id; });
    } else {
      it->second.clear();
    }
    for (const auto& r : it->second) bytes_ += record_bytes(r);
    if (it->second.empty()) queue_.erase(it);
    count_records();
    changed_.notify_all();
  }

  void stop(std::chrono::milliseconds limit) {
    std::unique_lock lk(m_);
    if (!thread_.joinable()) return;
    stopping_ = true;
    changed_.notify_all();
    const bool ended = changed_.wait_for(lk, limit, [&] { return exited_; });
    std::thread t = std::move(thread_);
    if (!ended) abandoned_ = true;  // a write stuck on the disk: it ends with the process
    lk.unlock();
    if (ended) {
      t.join();
    } else {
      utils::print_log(utils::LogLevel::WARNING, utils::LogCategory::Common,
                       "file-transfer history: the writer did not finish before the end");
      t.detach();
    }
  }

  void wait_idle() {
    std::unique_lock lk(m_);
    changed_.wait(lk, [&] { return (queue_.empty() || !thread_.joinable()) && !busy_; });
  }

  void hold(bool held) {
    {
      std::lock_guard lk(m_);
      held_ = held;
    }
    changed_.notify_all();
  }

  FileTransferHistoryQueueFigures figures() {
    std::lock_guard lk(m_);
    return FileTransferHistoryQueueFigures{queue_.size(), records_, bytes_, dropped_};
  }

 private:
  using Queue = std::map<std::string, Records>;

  void run() {
    ::pthread_setname_np(::pthread_self(), "history-writer");
    for (;;) {
      {
        std::unique_lock lk(m_);
        // Held only until the end: a stop writes what waits even then.
        changed_.wait(lk, [&] { return stopping_ || (!queue_.empty() && !held_); });
        if (queue_.empty()) break;  // stopping, nothing left
        busy_ = true;
      }
      write_queued();
      {
        std::lock_guard lk(m_);
        busy_ = false;
      }
      changed_.notify_all();
    }
    {
      std::lock_guard lk(m_);
      exited_ = true;
    }
    changed_.notify_all();
  }

  // Everything queued, taken out (bounds counted down). Called with the history lock held.
  Queue take_all() {
    std::lock_guard lk(m_);
    Queue out;
    out.swap(queue_);
    records_ = 0;
    bytes_ = 0;
    return out;
  }

  void write_queued() {
    bool taken = false;
    auto st = locked<lib::Status>([&]() -> lib::Status {
      Queue batch = take_all();
      taken = true;
      for (auto& [device_id, records] : batch) {
        try {
          if (auto w = merge_into_file(device_id, std::move(records)); !w.ok()) warn(w.error());
        } catch (const std::exception& e) {
          warn(e.what());  // this device's records are lost; the others are still written
        }
      }
      return lib::Status{};
    });
    if (!st.ok()) warn(st.error());
    // A broken lock runs nothing: what waits cannot be written and is dropped, or the thread would
    // never sleep again.
    if (!taken) (void)take_all();
  }

  static void warn(const std::string& what) {
    utils::print_log(utils::LogLevel::WARNING, utils::LogCategory::Common,
                     "file-transfer history not written: " + what);
  }

  void count_records() {
    records_ = 0;
    for (const auto& [device, list] : queue_) records_ += list.size();
  }

  // Over the bounds: the queued record completed earliest goes (of the records waiting, the file
  // would keep it least). Called with m_ held.
  void drop_earliest() {
    auto victim_device = queue_.end();
    for (auto it = queue_.begin(); it != queue_.end(); ++it) {
      if (it->second.empty()) continue;
      if (victim_device == queue_.end() || it->second.back().completed_at < victim_device->second.back().completed_at)
        victim_device = it;
    }
    if (victim_device == queue_.end()) {
      records_ = 0;
      bytes_ = 0;
      return;
    }
    bytes_ -= record_bytes(victim_device->second.back());
    victim_device->second.pop_back();
    --records_;
    ++dropped_;
    if (victim_device->second.empty()) queue_.erase(victim_device);
  }

  std::mutex m_;
  // One signal for every change of what m_ guards: the writer waits for work or the stop, stop()
  // for the thread's end, wait_idle() for an empty queue with nothing being written.
  std::condition_variable changed_;
  Queue queue_;
  std::size_t records_ = 0;
  std::size_t bytes_ = 0;
  std::size_t dropped_ = 0;
  std::thread thread_;
  bool busy_ = false;
  bool held_ = false;
  bool stopping_ = false;
  bool exited_ = false;
  bool abandoned_ = false;
};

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
    // The records still queued for the writer belong to the list already (they are written too).
    merge_queued(list, HistoryWriter::get().queued(device_id));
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
    const std::string device_id = record.device_id;
    // What waits for the writer goes in first, then this record, the latest.
    Records records = HistoryWriter::get().queued(device_id);
    records.insert(records.begin(), std::move(record));
    return merge_into_file(device_id, std::move(records));
  });
}

FileTransferHistoryStatus remove_file_transfer_history_record(std::string_view device_id, std::string_view record_id) {
  if (!global::is_uuid_text(device_id)) return lib::fail(kInvalidDeviceIdText);
  return locked<FileTransferHistoryStatus>([&]() -> FileTransferHistoryStatus {
    HistoryWriter::get().forget(device_id, record_id);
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
    HistoryWriter::get().forget(device_id, std::nullopt);
    auto path = file_transfer_history_path(device_id);
    if (!path || !store_files::exists(*path)) return lib::Status{};
    if (auto st = store_files::remove_if_present(*path); !st.ok()) return lib::fail(st.error());
    return lib::Status{};
  });
}

void post_file_transfer_history_record(FileTransferHistoryRecord record) {
  if (!global::is_uuid_text(record.device_id)) return;
  HistoryWriter::get().post(std::move(record));
}

void stop_file_transfer_history_writer(std::chrono::milliseconds limit) { HistoryWriter::get().stop(limit); }

FileTransferHistoryQueueFigures file_transfer_history_queue() { return HistoryWriter::get().figures(); }

void wait_for_file_transfer_history_writer_idle() { HistoryWriter::get().wait_idle(); }

void hold_file_transfer_history_writer_for_tests(bool held) { HistoryWriter::get().hold(held); }

void run_file_transfer_history_locked_for_tests(const std::function<void()>& fn) {
  history_lock().run([&] {
    fn();
    return 0;
  });
}

void reset_file_transfer_history_lock_for_tests() { history_lock().reset_for_tests(); }

}  // namespace service::remote_desk
