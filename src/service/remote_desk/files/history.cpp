#include "service/remote_desk/files/history.h"

#include <pthread.h>

#include <algorithm>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_set>

#include "global/globals.h"
#include "lib/test_hook.h"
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

// The list a read answers from a file's records: sorted, one record per id (the newest), at most
// kFileTransferHistoryLimit.
void keep_as_read(Records& list) {
  sort_newest_first(list);
  std::unordered_set<std::string> seen;
  std::erase_if(list, [&](const FileTransferHistoryRecord& r) { return !seen.insert(r.id).second; });
  if (list.size() > kFileTransferHistoryLimit) list.resize(kFileTransferHistoryLimit);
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

std::size_t list_bytes(const Records& list) {
  std::size_t n = 0;
  for (const auto& r : list) n += record_bytes(r);
  return n;
}

lib::TestHook<> g_writer_leaving_hook;

// The history's one copy in memory and its one writer (history.h).
//
// In memory: per device file, the records the file holds as last read or written ("known"), the
// records being written ("writing") and the records waiting for the writer ("queue"). A read
// answers from these three and touches the disk only for a file it does not know yet (its first
// read); it never writes and never takes the history lock, so a write stuck on the disk holds up
// no reader. Every write (the writer's, and the user's own record, remove and clear) runs under
// the history lock and leaves "known" as the file it wrote, so a reader finds every record known,
// being written or queued, never none of these.
class HistoryWriter {
 public:
  static HistoryWriter& get() {
    static auto* w = new HistoryWriter();  // never destroyed: its thread may outlive main()
    return *w;
  }

  lib::Status post(FileTransferHistoryRecord record) {
    std::lock_guard lk(m_);
    // Stopped (or leaving for good): nothing would write the record, so it is refused rather than
    // left in a queue no thread reads.
    if (closed_ || exited_) return lib::fail(kHistoryWriterStoppedText);
    populate_file_transfer_directory(record);
    Records& list = queue_[record.device_id];
    bytes_ -= list_bytes(list);
    merge_record(list, std::move(record));
    bytes_ += list_bytes(list);
    keep_queue_within_bounds();
    if (!thread_.joinable()) {
      stopping_ = false;
      thread_ = std::thread([this] { run(); });
    }
    changed_.notify_all();
    return {};
  }

  // --- reads -----------------------------------------------------------------------------------

  // The device's list as a read answers it: from memory; the file is read only when not known yet.
  // m_ is held only to take the device's lists (the file's is shared, not copied); the answer is
  // built outside it, so reads hold up neither each other nor a record handed over.
  FileTransferHistoryList read(std::string_view device_id) {
    const auto path = file_transfer_history_path(device_id);
    const std::string device(device_id);
    if (!path) {
      std::unique_lock lk(m_);
      return answer(take_view(lk, nullptr, device), device);
    }
    const std::string key = path->string();
    for (int attempt = 0; attempt < 3; ++attempt) {
      std::uint64_t writes_before = 0;
      {
        std::unique_lock lk(m_);
        if (auto it = known_.find(key); it != known_.end()) {
          it->second.used = ++uses_;
          return answer(take_view(lk, it->second.records, device), device);
        }
        writes_before = writes_;
      }
      // First read of this file: outside every lock, so no other read waits on this disk.
      auto file = read_history_file(device_id);
      // An unreadable or malformed file is answered with the reader's text and left as it is, so
      // the interface can say why there is no history instead of showing an empty one.
      if (file.error) return lib::fail(*file.error);
      Records list = std::move(file.value);
      keep_as_read(list);
      auto shared = std::make_shared<const Records>(std::move(list));
      std::unique_lock lk(m_);
      if (known_.count(key)) continue;  // written meanwhile: that is the file now
      // A write that ended while the file was read may have left it otherwise (and been
      // forgotten since): read it again rather than keep what may be stale.
      if (writes_ != writes_before && attempt < 2) continue;
      if (writes_ == writes_before) remember(key, shared);
      return answer(take_view(lk, shared, device), device);
    }
    std::unique_lock lk(m_);
    auto it = known_.find(key);
    return answer(take_view(lk, it == known_.end() ? nullptr : it->second.records, device), device);
  }

  // --- the writes of the user's own commands (history lock held) ----------------------------------

  // Takes the device's waiting records out of the queue to be written by the caller; they are read
  // as being written until written() or not_written().
  Records take_device(const std::string& device_id) {
    std::lock_guard lk(m_);
    auto it = queue_.find(device_id);
    if (it == queue_.end()) return {};
    Records out = std::move(it->second);
    queue_.erase(it);
    bytes_ -= list_bytes(out);
    count_records();
    writing_[device_id] = out;
    return out;
  }
  // Records taken by take_device() could not be written: they go back, behind any record of the
  // same id handed over since (the later one), and what memory knew of the file may be stale.
  void not_written(const std::string& device_id, Records records) {
    std::lock_guard lk(m_);
    forget_known_locked(device_id);
    writing_.erase(device_id);
    if (records.empty()) return;
    Records& list = queue_[device_id];
    bytes_ -= list_bytes(list);
    Records merged = std::move(records);
    merge_queued(merged, std::move(list));
    list = std::move(merged);
    bytes_ += list_bytes(list);
    keep_queue_within_bounds();
    changed_.notify_all();
  }
  // The device's file now holds `list`; what was being written is in it. nullopt: the file is gone
  // (removed or cleared), and the next read looks at the disk again.
  void written(const std::string& device_id, const std::optional<Records>& list) {
    std::shared_ptr<const Records> kept;
    if (list) {
      Records copy = *list;
      keep_as_read(copy);
      kept = std::make_shared<const Records>(std::move(copy));
    }
    const auto path = file_transfer_history_path(device_id);
    std::lock_guard lk(m_);
    writing_.erase(device_id);
    ++writes_;
    if (path) {
      if (kept) {
        remember(path->string(), std::move(kept));
      } else {
        erase_known(path->string());
      }
    }
    changed_.notify_all();
  }
  // The file could not be read or written: what memory knew of it may be stale.
  void forget_known(const std::string& device_id) {
    std::lock_guard lk(m_);
    forget_known_locked(device_id);
  }

  // Drops a device's queued record of `record_id`, or all of them. Called with the history lock held.
  void forget(std::string_view device_id, std::optional<std::string_view> record_id) {
    std::lock_guard lk(m_);
    auto it = queue_.find(std::string(device_id));
    if (it == queue_.end()) return;
    bytes_ -= list_bytes(it->second);
    if (record_id) {
      std::erase_if(it->second, [&](const FileTransferHistoryRecord& r) { return r.id == *record_id; });
    } else {
      it->second.clear();
    }
    bytes_ += list_bytes(it->second);
    if (it->second.empty()) queue_.erase(it);
    count_records();
    changed_.notify_all();
  }

  // --- the thread ------------------------------------------------------------------------------

  void stop(std::chrono::milliseconds limit) {
    std::unique_lock lk(m_);
    if (!thread_.joinable()) {
      closed_ = true;
      return;
    }
    stopping_ = true;
    changed_.notify_all();
    const bool ended = changed_.wait_for(lk, limit, [&] { return exited_; });
    std::thread t = std::move(thread_);
    closed_ = true;                 // from now on a record is refused: no thread would take it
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

  void reopen() {
    std::lock_guard lk(m_);
    if (abandoned_ || thread_.joinable()) return;
    closed_ = false;
    stopping_ = false;
    exited_ = false;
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
    return FileTransferHistoryQueueFigures{queue_.size(), records_, bytes_, dropped_, known_.size(), known_bytes_};
  }

 private:
  using Queue = std::map<std::string, Records>;
  struct Known {
    std::shared_ptr<const Records> records;  // as a read keeps them (keep_as_read)
    std::size_t bytes = 0;
    std::uint64_t used = 0;
  };
  // What a read answers from: the file's records, then those being written, then those queued.
  struct View {
    std::shared_ptr<const Records> file;
    Records writing;
    Records queued;
  };

  // Takes the device's lists and lets m_ go.
  View take_view(std::unique_lock<std::mutex>& lk, std::shared_ptr<const Records> file, const std::string& device_id) {
    View v;
    v.file = std::move(file);
    if (auto it = writing_.find(device_id); it != writing_.end()) v.writing = it->second;
    if (auto it = queue_.find(device_id); it != queue_.end()) v.queued = it->second;
    lk.unlock();
    return v;
  }

  // The answer of a read: the file's records, then those being written, then those queued, as
  // written in turn.
  static FileTransferHistoryList answer(View v, const std::string& device_id) {
    Records list = v.file ? *v.file : Records{};
    merge_queued(list, std::move(v.writing));
    merge_queued(list, std::move(v.queued));
    for (auto& r : list) {
      r.device_id = device_id;
      populate_file_transfer_directory(r);
    }
    return list;
  }

  // Keeps a file's records in memory, within kHistoryKnownFiles and kHistoryKnownBytes: beyond
  // either, the file read least recently is forgotten (read again from the disk when asked for).
  // The file just kept stays even alone over the bytes bound (five records at most). m_ held.
  void remember(const std::string& key, std::shared_ptr<const Records> list) {
    erase_known(key);
    Known k;
    k.bytes = list_bytes(*list) + key.size();
    k.records = std::move(list);
    k.used = ++uses_;
    known_bytes_ += k.bytes;
    known_.emplace(key, std::move(k));
    while (known_.size() > kHistoryKnownFiles || (known_bytes_ > kHistoryKnownBytes && known_.size() > 1)) {
      auto victim = known_.end();
      for (auto it = known_.begin(); it != known_.end(); ++it) {
        if (it->first == key) continue;
        if (victim == known_.end() || it->second.used < victim->second.used) victim = it;
      }
      if (victim == known_.end()) break;
      known_bytes_ -= victim->second.bytes;
      known_.erase(victim);
    }
  }
  // m_ held.
  void forget_known_locked(const std::string& device_id) {
    ++writes_;
    if (auto path = file_transfer_history_path(device_id)) erase_known(path->string());
  }
  // The queue's bounds, in count and bytes: the record completed earliest goes first. m_ held.
  void keep_queue_within_bounds() {
    count_records();
    while (records_ > kHistoryQueueRecords || bytes_ > kHistoryQueueBytes) drop_earliest();
  }
  void erase_known(const std::string& key) {
    auto it = known_.find(key);
    if (it == known_.end()) return;
    known_bytes_ -= it->second.bytes;
    known_.erase(it);
  }

  void run() {
    ::pthread_setname_np(::pthread_self(), "history-writer");
    for (;;) {
      {
        std::unique_lock lk(m_);
        // Held only until the end: a stop writes what waits even then.
        changed_.wait(lk, [&] { return stopping_ || (!queue_.empty() && !held_); });
        if (queue_.empty()) {
          // Stopping, nothing left. Decided under m_ with exited_ set at once, so a record handed
          // over from here on is refused instead of queued for a thread that is leaving.
          exited_ = true;
          break;
        }
        busy_ = true;
      }
      write_queued();
      {
        std::lock_guard lk(m_);
        busy_ = false;
      }
      changed_.notify_all();
    }
    changed_.notify_all();
    g_writer_leaving_hook();
  }

  // Everything queued, moved to "being written" (bounds counted down). Called with the history lock held.
  Queue take_all() {
    std::lock_guard lk(m_);
    Queue out;
    out.swap(queue_);
    records_ = 0;
    bytes_ = 0;
    writing_ = out;
    return out;
  }

  void write_queued() {
    bool taken = false;
    auto st = locked<lib::Status>([&]() -> lib::Status {
      Queue batch = take_all();
      taken = true;
      for (auto& [device_id, records] : batch) {
        try {
          auto w = merge_into_file(device_id, std::move(records));
          if (w.ok()) {
            written(device_id, *w);
            continue;
          }
          warn(w.error());
        } catch (const std::exception& e) {
          warn(e.what());  // this device's records are lost; the others are still written
        }
        // Lost: no longer read as being written, and the file may not be what memory knew.
        forget_known(device_id);
        std::lock_guard lk(m_);
        writing_.erase(device_id);
      }
      return lib::Status{};
    });
    if (!st.ok()) warn(st.error());
    // A broken lock runs nothing: what waits cannot be written and is dropped, or the thread would
    // never sleep again.
    if (!taken) (void)take_all();
    std::lock_guard lk(m_);
    writing_.clear();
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
  Queue writing_;
  std::map<std::string, Known> known_;  // by the file's path
  std::size_t known_bytes_ = 0;
  std::uint64_t uses_ = 0;
  std::uint64_t writes_ = 0;  // writes (and lost writes) so far: a first read checks none ended meanwhile
  std::size_t records_ = 0;
  std::size_t bytes_ = 0;
  std::size_t dropped_ = 0;
  std::thread thread_;
  bool busy_ = false;
  bool held_ = false;
  bool stopping_ = false;
  bool exited_ = false;
  bool closed_ = false;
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
  // Asked without waiting for the lock: a holder may be writing to a slow disk.
  if (history_lock().broken()) return lib::fail(kPoisonedLockText);
  try {
    return HistoryWriter::get().read(device_id);
  } catch (const std::exception& e) {
    return lib::fail(e.what());
  }
}

FileTransferHistoryList record_file_transfer_history(FileTransferHistoryRecord record) {
  if (!global::is_uuid_text(record.device_id)) return lib::fail(kInvalidDeviceIdText);
  return locked<FileTransferHistoryList>([&]() -> FileTransferHistoryList {
    populate_file_transfer_directory(record);
    const std::string device_id = record.device_id;
    auto& writer = HistoryWriter::get();
    // What waits for the writer goes in first, then this record, the latest: it replaces a waiting
    // record of its id, which is written here with it and leaves the queue.
    Records queued = writer.take_device(device_id);
    Records records = queued;
    records.insert(records.begin(), std::move(record));
    FileTransferHistoryList list = Records{};
    try {
      list = merge_into_file(device_id, std::move(records));
    } catch (...) {
      writer.not_written(device_id, std::move(queued));
      throw;
    }
    if (list.ok()) {
      writer.written(device_id, *list);
    } else {
      writer.not_written(device_id, std::move(queued));
    }
    return list;
  });
}

FileTransferHistoryStatus remove_file_transfer_history_record(std::string_view device_id, std::string_view record_id) {
  if (!global::is_uuid_text(device_id)) return lib::fail(kInvalidDeviceIdText);
  return locked<FileTransferHistoryStatus>([&]() -> FileTransferHistoryStatus {
    auto& writer = HistoryWriter::get();
    const std::string device(device_id);
    // The records waiting for the writer count as written: they go into the file with this change
    // (and, as written in turn, may push older ones out of the five).
    Records queued = writer.take_device(device);
    auto path = file_transfer_history_path(device_id);
    const bool file_exists = path && store_files::exists(*path);
    if (!file_exists && queued.empty()) {
      writer.written(device, std::nullopt);
      return lib::Status{};
    }
    Records list;
    if (file_exists) {
      auto read = read_history_file(device_id);
      if (read.error) {
        writer.not_written(device, std::move(queued));
        return lib::fail(*read.error);
      }
      list = std::move(read.value);
    }
    if (!queued.empty()) {
      for (auto& r : list) populate_file_transfer_directory(r);
      merge_queued(list, queued);
    }
    const std::size_t before = list.size();
    std::erase_if(list, [&](const FileTransferHistoryRecord& r) { return r.id == record_id; });
    if (list.size() == before && queued.empty()) {
      // Nothing of that id stored and nothing waiting: the file stays as it is.
      writer.written(device, list);
      return lib::Status{};
    }
    lib::Status st;
    if (!list.empty()) {
      st = write_history_file(device_id, list);
    } else if (path) {
      st = store_files::remove_if_present(*path);
    }
    if (!st.ok()) {
      writer.not_written(device, std::move(queued));
      return lib::fail(st.error());
    }
    if (list.empty()) {
      writer.written(device, std::nullopt);
    } else {
      writer.written(device, list);
    }
    return lib::Status{};
  });
}

FileTransferHistoryStatus clear_file_transfer_history(std::string_view device_id) {
  if (!global::is_uuid_text(device_id)) return lib::fail(kInvalidDeviceIdText);
  return locked<FileTransferHistoryStatus>([&]() -> FileTransferHistoryStatus {
    auto& writer = HistoryWriter::get();
    const std::string device(device_id);
    writer.forget(device_id, std::nullopt);
    auto path = file_transfer_history_path(device_id);
    if (path && store_files::exists(*path)) {
      if (auto st = store_files::remove_if_present(*path); !st.ok()) {
        writer.forget_known(device);
        return lib::fail(st.error());
      }
    }
    writer.written(device, std::nullopt);
    return lib::Status{};
  });
}

lib::Status post_file_transfer_history_record(FileTransferHistoryRecord record) {
  if (!global::is_uuid_text(record.device_id)) return lib::fail(kInvalidDeviceIdText);
  return HistoryWriter::get().post(std::move(record));
}

void stop_file_transfer_history_writer(std::chrono::milliseconds limit) { HistoryWriter::get().stop(limit); }

void reopen_file_transfer_history_writer_for_tests() { HistoryWriter::get().reopen(); }

void set_file_transfer_history_writer_leaving_hook_for_tests(std::function<void()> hook) {
  g_writer_leaving_hook.set(std::move(hook));
}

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
