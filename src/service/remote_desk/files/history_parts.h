#pragma once
// The three parts of the file-transfer history, as they reach each other (history.h is what the
// rest of the program sees):
// - the store (history.cpp): the device files' names, their reads and writes, and the lists as the
//   file keeps them;
// - the memory (history_memory.cpp): the records of the files last read or written, and the read
//   that answers from them with what waits for the writer;
// - the writer (history_writer.cpp): the one thread that writes the files, its queue of records
//   and the user's commands it runs in turn.
// Memory and writer share one mutex (HistoryState::m): a record moves from "queued" to "being
// written" to "known" in steps each taken whole under it, so a read always finds it in one place.
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "service/remote_desk/files/history.h"
#include "utils/store_files.h"
#include "utils/store_lock.h"

namespace service::remote_desk::history_parts {

using Records = std::vector<FileTransferHistoryRecord>;
// Per device id: its records, newest first.
using Queue = std::map<std::string, Records>;

// --- the store (history.cpp) ----------------------------------------------------------------------

utils::StoreLock& history_lock();  // FILE_TRANSFER_HISTORY_LOCK
// No file: exists false and no error. A file that is UTF-8 but not a list of records answers
// kHistoryDamagedText, never the JSON reader's own text.
utils::store_files::JsonFile<Records> read_history_file(std::string_view device_id);
// Creates the folders, replaces the file whole.
lib::Status write_history_file(std::string_view device_id, const Records& records);
// Puts `record` into a list as the file keeps it: one record per id (the later replaces the
// earlier), newest first, at most kFileTransferHistoryLimit.
void merge_record(Records& list, FileTransferHistoryRecord record);
// Merges queued records (newest first) into `list` as if each had been written in turn.
void merge_queued(Records& list, Records queued);
// The list a read answers from a file's records: sorted, one per id, at most the limit.
void keep_as_read(Records& list);
// Merges `records` into the device's file and writes it; answers the list written. Content that is
// no history file (kNotUtf8Text, kHistoryDamagedText) is replaced once it has held still (the same
// bytes of the unchanged file for utils::held_still::kHoldStill, on mono_now()); until then, and at
// a read that fails otherwise, the write fails with the read's text, the file left as it is. History
// lock held.
FileTransferHistoryList merge_into_file(const std::string& device_id, Records records);
std::size_t record_bytes(const FileTransferHistoryRecord& r);
std::size_t list_bytes(const Records& list);

// Runs `fn` under the history lock. A broken lock answers the poisoned text; an exception escaping
// `fn` breaks the lock and answers its own text (callers never see it thrown).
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

// --- what memory and writer share ------------------------------------------------------------------

struct KnownFile {
  std::shared_ptr<const Records> records;  // as a read keeps them (keep_as_read)
  std::size_t bytes = 0;
  std::uint64_t used = 0;
};

struct HistoryState {
  std::mutex m;
  // One signal for every change of what m guards.
  std::condition_variable changed;
  Queue queue;    // waiting for the writer
  Queue writing;  // taken by the write under way, until the file holds them or they are queued again
  std::map<std::string, KnownFile> known;  // by the file's path
  std::size_t known_bytes = 0;
  std::uint64_t uses = 0;
  std::uint64_t writes = 0;  // writes (and failed ones) so far: a first read checks none ended meanwhile
};
HistoryState& state();

// --- the memory (history_memory.cpp); m held unless said ----------------------------------------

// Keeps a file's records for reads, within kHistoryKnownFiles and kHistoryKnownBytes: beyond
// either, the file read least recently goes (the one just kept stays).
void remember_file(const std::string& key, std::shared_ptr<const Records> list);
void forget_file(const std::string& key);
// The device's file now holds `list` (nullopt: no file, or unknown), and what was being written
// for it is there: both in one step, so no read misses a record.
void hand_over_written(const std::string& device_id, const std::optional<Records>& list);
// The file could not be read or written: what memory knew of it may be stale.
void forget_device_file(const std::string& device_id);
// The read of get_file_transfer_history; m not held.
FileTransferHistoryList read_from_memory(const std::string& device_id);

}  // namespace service::remote_desk::history_parts
