// The history writer: the one thread that writes the history files. What it keeps true:
// - Only this thread writes: the records of finished transfers handed over by post(), and the
//   user's own record, remove and clear, which it runs in turn as jobs and answers through their
//   callbacks. No caller waits on the disk or the history lock for it, so a write stuck on the disk
//   holds no thread of the page's command pool.
// - Every record accepted is written: what a write could not write goes back to the queue (behind
//   any later record of its id), within the queue's bounds, and is tried again after a back-off
//   (1 s, doubling up to 60 s); the page is told once that the history cannot be written. That
//   failing spell ends only when nothing waits: a write that succeeds (the writer's own, or the
//   user's record, or a remove that rewrote a file) while records still wait (another device's file
//   cannot be read) has them tried at once, as the writer's next step, and the spell ends when they
//   are written; an attempt so prompted that fails changes neither the spell nor its back-off. A
//   success that only deleted a file (a clear, a remove of a device's last record) tries nothing. A
//   spell with nothing left waiting (a clear took the records, its unlink failed) ends at its next
//   retry, which finds nothing to write, unless a write ends it first. At the end the page is told
//   the history is written again, and the next spell's back-off starts at 1 s. Only at the stop, or
//   with a broken lock, is a failed write given up; a retry that wrote nothing (the lock not taken)
//   ends no spell: its next retry is one back-off later.
// - The queue keeps what the files would keep (per device the five newest, one per id), at most
//   kHistoryQueueRecords records and kHistoryQueueBytes bytes; beyond either, the record completed
//   earliest goes.
// - Records move from queued to being written, and from being written to the file memory knows,
//   each in one step under HistoryState::m (history_memory.cpp).
// - Once stopped, a record is refused (never queued for no thread), and the user's jobs are answered
//   at once with kHistoryWriterStoppedText: nothing runs on the caller's thread, which would wait on
//   the history lock a write given up at the stop may still hold.
#include <pthread.h>

#include <algorithm>
#include <deque>
#include <future>
#include <optional>
#include <thread>

#include "global/globals.h"
#include "lib/test_hook.h"
#include "service/remote_desk/files/history_parts.h"
#include "service/remote_desk/session/clock.h"
#include "utils/log.h"

namespace service::remote_desk {

namespace {

using namespace history_parts;
namespace store_files = utils::store_files;

constexpr std::chrono::milliseconds kRetryFirst = std::chrono::seconds(1);
constexpr std::chrono::milliseconds kRetryMost = std::chrono::seconds(60);
// While a retry waits, how often the writer looks at the clock (a test's clock moves by itself).
constexpr std::chrono::milliseconds kRetryLook = std::chrono::milliseconds(50);

lib::TestHook<> g_leaving_hook;
lib::TestHook<std::string> g_written_hook;
lib::TestHook<std::string> g_unwritable_notice;
lib::TestHook<> g_writable_notice;

void warn(const std::string& what) {
  utils::print_log(utils::LogLevel::WARNING, utils::LogCategory::Common, "file-transfer history not written: " + what);
}

class Writer {
 public:
  static Writer& get() {
    static auto* w = new Writer();  // never destroyed: its thread may outlive main()
    return *w;
  }

  lib::Status post(FileTransferHistoryRecord record) {
    auto& s = state();
    std::lock_guard lk(s.m);
    // Stopped (or leaving for good): nothing would write the record, so it is refused rather than
    // left in a queue no thread reads.
    if (closed_ || exited_) return lib::fail(kHistoryWriterStoppedText);
    populate_file_transfer_directory(record);
    Records& list = s.queue[record.device_id];
    bytes_ -= list_bytes(list);
    merge_record(list, std::move(record));
    bytes_ += list_bytes(list);
    keep_queue_within_bounds();
    start_locked();
    s.changed.notify_all();
    return lib::Status{};
  }

  // Runs `job` on the writer's thread after those before it. Once the writer has stopped, or when
  // the stop gives up on a stuck write before the job ran, `refuse` is called instead (on the
  // caller's thread, or the stop's).
  void submit(std::function<void()> job, std::function<void()> refuse) {
    auto& s = state();
    {
      std::lock_guard lk(s.m);
      if (!closed_ && !exited_) {
        jobs_.push_back(Job{std::move(job), std::move(refuse)});
        start_locked();
        s.changed.notify_all();
        return;
      }
    }
    refuse();
  }

  // A write succeeded (or, `wrote_file` false, a file was only deleted, or a retry found nothing
  // to write). With no record waiting, a failing spell ends: the page is told, and the next spell's
  // back-off starts at kRetryFirst. Records still waiting are not written: the spell goes on, and a
  // success that wrote a file has them tried at once, as the writer's next step.
  void succeeded(bool wrote_file) {
    auto& s = state();
    bool tell = false;
    {
      std::lock_guard lk(s.m);
      if (!s.queue.empty()) {
        retry_now_ = retry_now_ || (wrote_file && failing_);
      } else {
        tell = failing_;
        failing_ = false;
        retry_now_ = false;
      }
    }
    s.changed.notify_all();
    if (tell) g_writable_notice();
  }

  // --- the user's jobs' steps (history lock held) -------------------------------------------------

  // Takes the device's waiting records out of the queue to be written with the job; they are read
  // as being written until hand_over_written() or not_written().
  Records take_device(const std::string& device_id) {
    auto& s = state();
    std::lock_guard lk(s.m);
    auto it = s.queue.find(device_id);
    if (it == s.queue.end()) return {};
    Records out = std::move(it->second);
    s.queue.erase(it);
    bytes_ -= list_bytes(out);
    count_records();
    s.writing[device_id] = out;
    return out;
  }
  void written(const std::string& device_id, const std::optional<Records>& list) {
    auto& s = state();
    std::lock_guard lk(s.m);
    hand_over_written(device_id, list);
    s.changed.notify_all();
  }
  // Records taken for a write that failed: back to the queue, behind any record of the same id
  // handed over since (the later one), to be tried again.
  void not_written(const std::string& device_id, Records records) {
    auto& s = state();
    std::lock_guard lk(s.m);
    not_written_locked(device_id, std::move(records), true);
  }
  // Drops a device's waiting records (the clear). History lock held.
  void drop_device(const std::string& device_id) {
    auto& s = state();
    std::lock_guard lk(s.m);
    auto it = s.queue.find(device_id);
    if (it == s.queue.end()) return;
    bytes_ -= list_bytes(it->second);
    s.queue.erase(it);
    count_records();
  }

  // --- the thread ---------------------------------------------------------------------------------

  void stop(std::chrono::milliseconds limit) {
    auto& s = state();
    std::unique_lock lk(s.m);
    if (!thread_.joinable()) {
      closed_ = true;
      return;
    }
    stopping_ = true;
    s.changed.notify_all();
    const bool ended = s.changed.wait_for(lk, limit, [&] { return exited_; });
    std::thread t = std::move(thread_);
    closed_ = true;  // from now on a record is refused: no thread would take it
    std::deque<Job> left;
    if (!ended) {
      abandoned_ = true;  // a write stuck on the disk: it ends with the process
      left.swap(jobs_);   // no thread would run them
    }
    lk.unlock();
    for (auto& j : left) j.refuse();
    if (ended) {
      t.join();
    } else {
      utils::print_log(utils::LogLevel::WARNING, utils::LogCategory::Common,
                       "file-transfer history: the writer did not finish before the end");
      t.detach();
    }
  }

  void reopen() {
    auto& s = state();
    std::unique_lock lk(s.m);
    // A stop that gave up on a slow write (a machine busy with other work) left the thread to end on
    // its own: it is waited for here, so one slow stop does not leave the writer shut for good.
    if (abandoned_ && s.changed.wait_for(lk, std::chrono::seconds(60), [&] { return exited_; })) abandoned_ = false;
    if (abandoned_ || thread_.joinable()) return;
    closed_ = false;
    stopping_ = false;
    exited_ = false;
  }

  void wait_idle() {
    auto& s = state();
    std::unique_lock lk(s.m);
    s.changed.wait(lk, [&] {
      const bool records_done = s.queue.empty() || (failing_ && !retry_now_) || !thread_.joinable();
      return records_done && (jobs_.empty() || !thread_.joinable()) && !busy_;
    });
  }

  void hold(bool held) {
    auto& s = state();
    {
      std::lock_guard lk(s.m);
      held_ = held;
    }
    s.changed.notify_all();
  }

  FileTransferHistoryQueueFigures figures() {
    auto& s = state();
    std::lock_guard lk(s.m);
    FileTransferHistoryQueueFigures f;
    f.devices = s.queue.size();
    f.records = records_;
    f.bytes = bytes_;
    f.dropped = dropped_;
    f.known_files = s.known.size();
    f.known_bytes = s.known_bytes;
    f.failed_writes = failed_writes_;
    f.retry_wait = failing_ ? backoff_ : std::chrono::milliseconds(0);
    return f;
  }

 private:
  // m held.
  void start_locked() {
    if (thread_.joinable()) return;
    stopping_ = false;
    thread_ = std::thread([this] { run(); });
  }

  void run() {
    ::pthread_setname_np(::pthread_self(), "history-writer");
    auto& s = state();
    for (;;) {
      std::optional<Job> job;
      bool stopping = false;
      bool prompted = false;      // the queue is written before its retry is due (succeeded())
      bool nothing_left = false;  // a spell's retry is due and finds nothing to write
      {
        std::unique_lock lk(s.m);
        for (;;) {
          if (!jobs_.empty()) {
            job = std::move(jobs_.front());
            jobs_.pop_front();
            break;
          }
          stopping = stopping_;
          const bool due = !failing_ || mono_now() >= retry_at_;
          // Held only until the stop, and the back-off too: a stop writes what waits even then.
          if (!s.queue.empty() && (stopping || (!held_ && (due || retry_now_)))) {
            prompted = !due;
            retry_now_ = false;
            break;
          }
          if (stopping) {
            // Nothing left. Decided under m with exited_ set at once, so a record handed over from
            // here on is refused instead of queued for a thread that is leaving.
            exited_ = true;
            break;
          }
          if (failing_ && due && s.queue.empty()) {
            nothing_left = true;
            break;
          }
          if (failing_) {
            s.changed.wait_for(lk, kRetryLook);
          } else {
            s.changed.wait(lk);
          }
        }
        if (exited_) break;
        busy_ = true;
      }
      if (job) {
        job->run();
      } else if (nothing_left) {
        succeeded(false);
      } else {
        write_queued(stopping, prompted);
      }
      {
        std::lock_guard lk(s.m);
        busy_ = false;
      }
      s.changed.notify_all();
    }
    s.changed.notify_all();
    g_leaving_hook();
  }

  // Writes every device's waiting records. What fails goes back to the queue for a retry (at the
  // stop, or with a broken lock that never mends, it is given up). A `prompted` attempt (before the
  // retry was due) that fails leaves the spell's back-off and next retry as they were.
  void write_queued(bool stopping, bool prompted) {
    auto& s = state();
    Queue batch;
    {
      std::lock_guard lk(s.m);
      batch.swap(s.queue);
      records_ = 0;
      bytes_ = 0;
      s.writing = batch;
    }
    std::optional<std::string> failure;
    bool ran = false;
    bool wrote = false;
    auto st = locked<lib::Status>([&]() -> lib::Status {
      ran = true;
      for (auto& [device_id, records] : batch) {
        FileTransferHistoryList w = lib::fail("file-transfer history operation failed");
        try {
          w = merge_into_file(device_id, records);
        } catch (const std::exception& e) {
          w = lib::fail(e.what());
        }
        if (w.ok()) {
          wrote = true;
          g_written_hook(device_id);
          std::lock_guard lk(s.m);
          hand_over_written(device_id, *w);
          continue;
        }
        warn(w.error());
        if (!failure) failure = w.error();
        std::lock_guard lk(s.m);
        not_written_locked(device_id, std::move(records), !stopping);
      }
      return lib::Status{};
    });
    if (!ran) {
      warn(st.error());
      std::lock_guard lk(s.m);
      for (auto& [device_id, records] : batch) not_written_locked(device_id, std::move(records), false);
    }
    if (!failure && wrote) return succeeded(true);
    bool tell = false;
    {
      std::lock_guard lk(s.m);
      if (failure && ran && !stopping) {
        ++failed_writes_;
        if (!(prompted && failing_)) {
          tell = !failing_;
          backoff_ = failing_ ? std::min(backoff_ * 2, kRetryMost) : kRetryFirst;
          failing_ = true;
          retry_at_ = mono_now() + backoff_;
        }
      } else if (!ran && failing_ && !prompted) {
        retry_at_ = mono_now() + backoff_;  // wrote nothing: the spell's next look, one back-off on
      }
    }
    if (tell) g_unwritable_notice(*failure);
  }

  // m held.
  void not_written_locked(const std::string& device_id, Records records, bool keep) {
    auto& s = state();
    forget_device_file(device_id);
    s.writing.erase(device_id);
    if (records.empty()) return;
    if (!keep) {
      dropped_ += records.size();
      return;
    }
    Records& list = s.queue[device_id];
    bytes_ -= list_bytes(list);
    Records merged = std::move(records);
    merge_queued(merged, std::move(list));
    list = std::move(merged);
    bytes_ += list_bytes(list);
    keep_queue_within_bounds();
    s.changed.notify_all();
  }

  // The queue's bounds, in count and bytes: the record completed earliest goes first. m held.
  void keep_queue_within_bounds() {
    count_records();
    while (records_ > kHistoryQueueRecords || bytes_ > kHistoryQueueBytes) drop_earliest();
  }

  void count_records() {
    records_ = 0;
    for (const auto& [device, list] : state().queue) records_ += list.size();
  }

  // Over the bounds: the queued record completed earliest goes (of the records waiting, the file
  // would keep it least). m held.
  void drop_earliest() {
    auto& queue = state().queue;
    auto victim_device = queue.end();
    for (auto it = queue.begin(); it != queue.end(); ++it) {
      if (it->second.empty()) continue;
      if (victim_device == queue.end() || it->second.back().completed_at < victim_device->second.back().completed_at)
        victim_device = it;
    }
    if (victim_device == queue.end()) {
      records_ = 0;
      bytes_ = 0;
      return;
    }
    bytes_ -= record_bytes(victim_device->second.back());
    victim_device->second.pop_back();
    --records_;
    ++dropped_;
    if (victim_device->second.empty()) queue.erase(victim_device);
  }

  struct Job {
    std::function<void()> run;
    std::function<void()> refuse;
  };
  std::deque<Job> jobs_;
  std::size_t records_ = 0;
  std::size_t bytes_ = 0;
  std::size_t dropped_ = 0;
  std::size_t failed_writes_ = 0;
  bool failing_ = false;    // the last write of the queue failed: the next waits for retry_at_
  bool retry_now_ = false;  // a success while records wait: they are tried before retry_at_
  std::chrono::milliseconds backoff_ = kRetryFirst;
  MonoInstant retry_at_{};
  std::thread thread_;
  bool busy_ = false;
  bool held_ = false;
  bool stopping_ = false;
  bool exited_ = false;
  bool closed_ = false;
  bool abandoned_ = false;
};

// --- the user's commands, as the writer runs them ----------------------------------------------------

FileTransferHistoryList record_now(FileTransferHistoryRecord record) {
  return locked<FileTransferHistoryList>([&]() -> FileTransferHistoryList {
    populate_file_transfer_directory(record);
    const std::string device_id = record.device_id;
    auto& writer = Writer::get();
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
      writer.succeeded(/*wrote_file=*/true);
    } else {
      writer.not_written(device_id, std::move(queued));
    }
    return list;
  });
}

FileTransferHistoryStatus remove_now(const std::string& device, const std::string& record_id) {
  return locked<FileTransferHistoryStatus>([&]() -> FileTransferHistoryStatus {
    auto& writer = Writer::get();
    // The records waiting for the writer count as written: they go into the file with this change
    // (and, as written in turn, may push older ones out of the five).
    Records queued = writer.take_device(device);
    auto path = file_transfer_history_path(device);
    // A file that cannot be read, if only for a moment, may hold the record: the remove fails.
    auto read = read_history_file(device);
    if (read.error) {
      writer.not_written(device, std::move(queued));
      return lib::fail(*read.error);
    }
    if (!read.exists && queued.empty()) {
      writer.written(device, std::nullopt);
      return lib::Status{};
    }
    Records list = std::move(read.value);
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
      st = write_history_file(device, list);
    } else if (path) {
      st = store_files::remove_if_present(*path);
    }
    if (!st.ok()) {
      writer.not_written(device, std::move(queued));
      return lib::fail(st.error());
    }
    writer.written(device, list.empty() ? std::nullopt : std::optional<Records>(list));
    writer.succeeded(/*wrote_file=*/!list.empty());
    return lib::Status{};
  });
}

FileTransferHistoryStatus clear_now(const std::string& device) {
  return locked<FileTransferHistoryStatus>([&]() -> FileTransferHistoryStatus {
    auto& writer = Writer::get();
    writer.drop_device(device);
    auto path = file_transfer_history_path(device);
    if (path) {
      if (auto st = store_files::remove_if_present(*path); !st.ok()) {
        writer.not_written(device, {});
        return lib::fail(st.error());
      }
    }
    writer.written(device, std::nullopt);
    // Nothing of the device is left, in the file or waiting: a spell whose records were all its
    // own ends here, file or none.
    writer.succeeded(/*wrote_file=*/false);
    return lib::Status{};
  });
}

template <class R>
R wait_for_answer(const std::function<void(std::function<void(R)>)>& submit) {
  auto answer = std::make_shared<std::promise<R>>();
  auto f = answer->get_future();
  submit([answer](R r) { answer->set_value(std::move(r)); });
  return f.get();
}

}  // namespace

void submit_file_transfer_history_record(FileTransferHistoryRecord record, HistoryListAnswer done) {
  if (!global::is_uuid_text(record.device_id)) return done(lib::fail(kInvalidDeviceIdText));
  auto answer = std::make_shared<HistoryListAnswer>(std::move(done));
  Writer::get().submit([record = std::move(record), answer]() mutable { (*answer)(record_now(std::move(record))); },
                       [answer] { (*answer)(lib::fail(kHistoryWriterStoppedText)); });
}

void submit_file_transfer_history_removal(std::string_view device_id, std::string_view record_id,
                                          HistoryStatusAnswer done) {
  if (!global::is_uuid_text(device_id)) return done(lib::fail(kInvalidDeviceIdText));
  auto answer = std::make_shared<HistoryStatusAnswer>(std::move(done));
  Writer::get().submit(
      [device = std::string(device_id), id = std::string(record_id), answer] { (*answer)(remove_now(device, id)); },
      [answer] { (*answer)(lib::fail(kHistoryWriterStoppedText)); });
}

void submit_file_transfer_history_clear(std::string_view device_id, HistoryStatusAnswer done) {
  if (!global::is_uuid_text(device_id)) return done(lib::fail(kInvalidDeviceIdText));
  auto answer = std::make_shared<HistoryStatusAnswer>(std::move(done));
  Writer::get().submit([device = std::string(device_id), answer] { (*answer)(clear_now(device)); },
                       [answer] { (*answer)(lib::fail(kHistoryWriterStoppedText)); });
}

FileTransferHistoryList record_file_transfer_history(FileTransferHistoryRecord record) {
  return wait_for_answer<FileTransferHistoryList>(
      [&](HistoryListAnswer done) { submit_file_transfer_history_record(std::move(record), std::move(done)); });
}

FileTransferHistoryStatus remove_file_transfer_history_record(std::string_view device_id, std::string_view record_id) {
  return wait_for_answer<FileTransferHistoryStatus>(
      [&](HistoryStatusAnswer done) { submit_file_transfer_history_removal(device_id, record_id, std::move(done)); });
}

FileTransferHistoryStatus clear_file_transfer_history(std::string_view device_id) {
  return wait_for_answer<FileTransferHistoryStatus>(
      [&](HistoryStatusAnswer done) { submit_file_transfer_history_clear(device_id, std::move(done)); });
}

lib::Status post_file_transfer_history_record(FileTransferHistoryRecord record) {
  if (!global::is_uuid_text(record.device_id)) return lib::fail(kInvalidDeviceIdText);
  return Writer::get().post(std::move(record));
}

void stop_file_transfer_history_writer(std::chrono::milliseconds limit) { Writer::get().stop(limit); }

void reopen_file_transfer_history_writer_for_tests() { Writer::get().reopen(); }

void set_file_transfer_history_writer_leaving_hook_for_tests(std::function<void()> hook) {
  g_leaving_hook.set(std::move(hook));
}

void set_file_transfer_history_written_hook_for_tests(std::function<void(const std::string&)> hook) {
  g_written_hook.set(std::move(hook));
}

void set_file_transfer_history_unwritable_notice(std::function<void(const std::string&)> notice) {
  g_unwritable_notice.set(std::move(notice));
}

void set_file_transfer_history_writable_notice(std::function<void()> notice) {
  g_writable_notice.set(std::move(notice));
}

FileTransferHistoryQueueFigures file_transfer_history_queue() { return Writer::get().figures(); }

void wait_for_file_transfer_history_writer_idle() { Writer::get().wait_idle(); }

void hold_file_transfer_history_writer_for_tests(bool held) { Writer::get().hold(held); }

}  // namespace service::remote_desk
