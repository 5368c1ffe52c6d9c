#pragma once
// The file-transfer history store. For each peer device the five most recent finished
// transfers, newest first, in "file_transfer_history/<sanitised device id>.json" in the data folder.
// Every operation checks the device id first.
//
// Reads answer from memory: the history keeps each file's records as last read or written (a
// bounded number of files), so a read touches the disk only the first time it asks for a file, never
// writes, and never waits for the lock a write holds. A burst of reads (the page reloads the history
// on every final report) therefore costs no disk work and holds up nothing.
//
// Only the history writer writes: a thread of its own, holding FILE_TRANSFER_HISTORY_LOCK (one lock
// for all devices) for each whole read-modify-write. Records of finished transfers are handed to it
// (the session loop, the endpoint's receive thread and the blocking pool never wait for it); its
// queue keeps what the file would keep (per device the five newest records, one per id), so a burst
// of records costs one rewrite of the file, and is bounded in records and bytes. What it cannot
// write it keeps and tries again. The user's own record, remove and clear are jobs it runs in turn
// and answers (with the write's failure, if any), acting on the queue as on the file; the page's
// commands wait for them without holding a thread. A read sees a record from the moment it was
// handed over. The parts: history.cpp (the store), history_memory.cpp, history_writer.cpp.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/result.h"
#include "utils/sjson.h"

namespace service::remote_desk {

inline constexpr const char* kInvalidDeviceIdText = "Invalid device id";
// A history file that is UTF-8 but not a list of records (cut short, a field missing or of another type).
inline constexpr const char* kHistoryDamagedText = "the file-transfer history file is damaged";
inline constexpr const char* kPoisonedLockText = "poisoned lock: another task failed inside";
inline constexpr std::size_t kFileTransferHistoryLimit = 5;

struct FileTransferHistoryRecord {
  std::string id;
  std::string name;
  std::string path;
  std::string directory_path;  // empty when absent; filled from `path` when empty
  std::string direction;       // "send" / "receive"
  std::string status;          // "sent", "failed", "cancelled", "received", "receive-error"
  std::uint64_t size_bytes = 0;
  std::uint64_t transferred_bytes = 0;
  std::uint64_t average_speed_bytes_per_second = 0;
  std::uint64_t started_at = 0;    // ms since the Unix epoch
  std::uint64_t completed_at = 0;  // ms since the Unix epoch; the sort key
  std::uint64_t elapsed_ms = 0;
  std::string device_name;
  std::string device_id;
  std::optional<std::string> error;
  // Present (true) only when `error` is the peer's text, to be read by the peer's system. Earlier
  // builds read a record with it as one without; a value that is not a boolean reads as absent.
  std::optional<bool> error_by_peer;
};

// The outcome of an operation: a value (or success), or the error text that rejects the interface's
// call.
using FileTransferHistoryList = lib::Result<std::vector<FileTransferHistoryRecord>>;
using FileTransferHistoryStatus = lib::Status;

// The device's records (0 to 5, newest first, one record per id), with those waiting for the
// writer. Reads the file only when the history does not know it yet; writes nothing. An unreadable
// file answers the reader's text, one that is not UTF-8 kNotUtf8Text, one that is not a list of
// records kHistoryDamagedText (and is read again next time).
FileTransferHistoryList get_file_transfer_history(std::string_view device_id);
// Stores the record in the file of its own device_id, with the device's records waiting for the
// writer (a waiting record of the same id is replaced by this one); answers that device's new list.
// These three run on the writer's thread and wait for it (the back end and tests); the page's
// commands use the submit_ forms below.
FileTransferHistoryList record_file_transfer_history(FileTransferHistoryRecord record);
FileTransferHistoryStatus remove_file_transfer_history_record(std::string_view device_id, std::string_view record_id);
FileTransferHistoryStatus clear_file_transfer_history(std::string_view device_id);

// The same, handed to the writer: `done` is called with the answer once the writer has run it, on
// the writer's thread (at once on the caller's for an invalid device id; once the writer has stopped,
// at once on the caller's with kHistoryWriterStoppedText, as when the stop gave up on a stuck write
// before the job ran). `done` must not wait.
using HistoryListAnswer = std::function<void(FileTransferHistoryList)>;
using HistoryStatusAnswer = std::function<void(FileTransferHistoryStatus)>;
void submit_file_transfer_history_record(FileTransferHistoryRecord record, HistoryListAnswer done);
void submit_file_transfer_history_removal(std::string_view device_id, std::string_view record_id,
                                          HistoryStatusAnswer done);
void submit_file_transfer_history_clear(std::string_view device_id, HistoryStatusAnswer done);

// The history writer's queue: at most this many records (of all devices) and this many bytes of
// them. Beyond either, the record completed earliest is dropped (the file would keep it least).
inline constexpr std::size_t kHistoryQueueRecords = 64;
inline constexpr std::size_t kHistoryQueueBytes = 2 * 1024 * 1024;
// The files whose records the history keeps in memory for reads: at most this many files and bytes;
// beyond either, the file read least recently is forgotten (and read again when next asked for).
inline constexpr std::size_t kHistoryKnownFiles = 64;
inline constexpr std::size_t kHistoryKnownBytes = 4 * 1024 * 1024;

inline constexpr const char* kHistoryWriterStoppedText = "file-transfer history: the writer has stopped";
// What the page is told, once, when the writer's own write fails (its records are kept and tried
// again): a failing spell. It ends when nothing waits any more (what waited written, a write that
// succeeds trying it at once; or the next retry finding nothing to write); the page is then told
// the history is written again, and the next spell's back-off starts at 1 s.
inline constexpr const char* kHistoryUnwritableText = "the file-transfer history cannot be written";
// Called on the writer's thread with the write's failure text as a spell begins; must not wait.
void set_file_transfer_history_unwritable_notice(std::function<void(const std::string&)> notice);
// Called when a write ends a failing spell, on the thread that wrote; must not wait.
void set_file_transfer_history_writable_notice(std::function<void()> notice);

// Hands a finished transfer's record to the history writer and returns at once; never waits on
// the disk or the history lock. The writer's thread starts with the first record. Refused (and not
// kept): a record whose device id is not a UUID (as the store refuses it), and any record once the
// writer stops (kHistoryWriterStoppedText): every record accepted is written (a failed write is
// tried again after 1 s, then after twice the wait before, at most 60 s; at the stop it is given up).
lib::Status post_file_transfer_history_record(FileTransferHistoryRecord record);
// Writes what is queued, then ends the writer's thread for good: records handed over until the
// thread leaves are written, later ones refused. Waits at most `limit` for that (a stuck disk must
// not hold the process's end); the thread is then left to finish on its own.
void stop_file_transfer_history_writer(std::chrono::milliseconds limit = std::chrono::seconds(2));
// Tests: accepts records again after a stop; after a stop that gave up on a slow write, once that
// write has ended (waited for at most 60 s; a write stuck longer keeps the writer shut).
void reopen_file_transfer_history_writer_for_tests();
// Tests: runs on the writer's thread once it has left its loop for good, before it ends (and so
// before stop() can join it).
void set_file_transfer_history_writer_leaving_hook_for_tests(std::function<void()> hook);
// Tests: runs on the writer's thread when it has written a device's file from its queue, before the
// memory is told (the hook must not wait for the writer).
void set_file_transfer_history_written_hook_for_tests(std::function<void(const std::string& device_id)> hook);

struct FileTransferHistoryQueueFigures {
  std::size_t devices = 0;
  std::size_t records = 0;
  std::size_t bytes = 0;        // what the queued records hold (their text included)
  std::size_t dropped = 0;      // records dropped over the bounds since the process started
  std::size_t known_files = 0;  // files whose records are kept in memory for reads
  std::size_t known_bytes = 0;
  std::size_t failed_writes = 0;            // the writer's writes of its queue that failed, since the start
  std::chrono::milliseconds retry_wait{0};  // the failing spell's back-off: 0 when not failing
};
FileTransferHistoryQueueFigures file_transfer_history_queue();
// Waits until the queue is empty and nothing is being written (tests, the benchmark).
void wait_for_file_transfer_history_writer_idle();
// Tests: while held, the writer takes no record from its queue (the user's jobs still run).
void hold_file_transfer_history_writer_for_tests(bool held);

// --- inner operations, exposed for tests -----------------------------------------------------------

// The device id with every character (UTF-8 code point) other than an ASCII letter, digit, "-",
// "." or "_" replaced by one "_", plus ".json".
std::string file_transfer_history_file_name(std::string_view device_id);
// The folder "file_transfer_history" in the data folder joined with that name; nullopt without
// a home directory.
std::optional<std::filesystem::path> file_transfer_history_path(std::string_view device_id);
// Fills an empty directory_path with `path` without its last component (empty when no parent).
void populate_file_transfer_directory(FileTransferHistoryRecord& record);

// Tests: while set, every write of a history file fails with this text (a full or failing disk).
void set_file_transfer_history_write_fault_for_tests(std::optional<std::string> error);
// Tests only: runs `fn` holding the lock (an exception breaks the lock and is passed on); and
// makes a broken lock usable again.
void run_file_transfer_history_locked_for_tests(const std::function<void()>& fn);
void reset_file_transfer_history_lock_for_tests();

}  // namespace service::remote_desk

// A record is read as designed: `directory_path` may be missing (empty) but not null,
// `error` may be missing or null (absent), `error_by_peer` of another type than a boolean reads as
// absent (a hand edit or another build costs the mark, never the file); written in field order,
// `error` and `error_by_peer` left out when absent.
template <>
struct sjson::Codec<service::remote_desk::FileTransferHistoryRecord> {
  using R = service::remote_desk::FileTransferHistoryRecord;
  static auto fields() {
    return std::make_tuple(
        ::sjson::field("id", &R::id), ::sjson::field("name", &R::name), ::sjson::field("path", &R::path),
        ::sjson::field_default("directory_path", &R::directory_path), ::sjson::field("direction", &R::direction),
        ::sjson::field("status", &R::status), ::sjson::field("size_bytes", &R::size_bytes),
        ::sjson::field("transferred_bytes", &R::transferred_bytes),
        ::sjson::field("average_speed_bytes_per_second", &R::average_speed_bytes_per_second),
        ::sjson::field("started_at", &R::started_at), ::sjson::field("completed_at", &R::completed_at),
        ::sjson::field("elapsed_ms", &R::elapsed_ms), ::sjson::field("device_name", &R::device_name),
        ::sjson::field("device_id", &R::device_id), ::sjson::field("error", &R::error),
        ::sjson::field_lenient("error_by_peer", &R::error_by_peer));
  }
  static ::sjson::OJson encode(const R& v) { return ::sjson::encode_record(v, fields()); }
  static R decode(const ::sjson::OJson& raw) { return ::sjson::decode_record<R>(raw, fields()); }
};
