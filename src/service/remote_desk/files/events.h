#pragma once
// What file transfers tell the interface and remember between messages: the FileTransfer
// "notify" object, the speed smoother, the history record written when a transfer ends, the
// cancellation marks (60 s) and the receiver's result cache (300 s), each bounded in entries.
//
// One final report per transfer and direction: the first final status of an id in a direction
// within 60 s is reported (with its history record); a later final one, and any "started" or
// "progress" object after it, is dropped, so the interface never sees a transfer again once it
// ended (a last "progress" of a sending task handled after the peer's result, a second failure of
// one incoming file).
//
// Every function may be called from any thread; each table has its own mutex, held only for one
// purge and one lookup or change. A final report hands its history record to the history writer
// (history.h) and never waits for the write; its elapsed time and speed are taken when it is made,
// that is when the transfer ends. The final-report table's lock is
// also held while a "started" or "progress" object is emitted, which never waits.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "service/remote_desk/session/clock.h"
#include "utils/sjson.h"

namespace service::remote_desk {

inline constexpr std::chrono::seconds kCancelMarkLife{60};
inline constexpr std::chrono::seconds kResultCacheLife{300};
inline constexpr std::chrono::seconds kFinalReportLife{60};
// Each of the three tables keyed by transfer id (cancel marks, results, final reports) keeps at most
// this many entries, the oldest dropped first: the ids are the peer's, and a peer may name many.
inline constexpr std::size_t kFileMemoryEntries = 256;

inline constexpr const char* kPeerCancelledText = "peer_cancelled";
// The reason of a transfer ended because the program quit or restarted.
inline constexpr const char* kProgramQuitText = "the program quit";

// Once the program ends or restarts, file transfers are closed: no new one starts in either
// direction (an incoming one is not taken, an outgoing one fails with kProgramQuitText).
void close_file_transfers();
bool file_transfers_closed();
// Tests only: transfers start again after the shutdown step.
void reopen_file_transfers_for_tests();

// Two exponentially smoothed transfer rates (bytes per second): fast (gain 0.45) and slow (gain
// 0.12 over the fast one), updated at most every 500 ms unless forced.
class TransferSpeedSmoother {
 public:
  TransferSpeedSmoother() : last_update_at_(mono_now()) {}
  explicit TransferSpeedSmoother(MonoInstant now) : last_update_at_(now) {}
  void update(std::uint64_t total, bool force) { update_at(total, force, mono_now()); }
  void update_at(std::uint64_t total, bool force, MonoInstant now);
  std::uint64_t fast_rate() const { return fast_; }
  std::uint64_t slow_rate() const { return slow_; }

 private:
  std::uint64_t bytes_at_last_update_ = 0;
  std::uint64_t fast_ = 0;
  std::uint64_t slow_ = 0;
  MonoInstant last_update_at_;
};

// Whole milliseconds since `start`, at least 1.
std::uint64_t elapsed_ms_since(MonoInstant start);
// transferred × 1000 / elapsed_ms, the product saturating.
std::uint64_t average_speed(std::uint64_t transferred, std::uint64_t elapsed_ms);

// The FileTransfer object (keys in ascending order). `fast_rate` present only for "progress".
struct TransferReport {
  std::string id;
  std::string name;
  std::string path;
  std::string direction;  // "send" / "receive"
  std::string status;     // "started", "progress", "completed", "failed", "cancelled"
  std::uint64_t size_bytes = 0;
  std::uint64_t transferred_bytes = 0;
  MonoInstant started;
  std::optional<std::string> error;
  bool error_by_peer = false;  // `error` is the peer's text (its system's words and numbers)
};
sjson::Json transfer_object(const TransferReport& r, std::optional<std::pair<std::uint64_t, std::uint64_t>> rates);
// Emits a "progress" object with the smoother's rates, unless the transfer's final report was made.
// The history writer could not write the history (its records are kept and tried again): tells
// the page once, as a "notify" object {kind: "history", status: "history-unwritable", error, reason}.
void notify_file_transfer_history_unwritable(const std::string& reason);
// A write ended that failing spell: {kind: "history", status: "history-writable"}.
void notify_file_transfer_history_writable();

void notify_transfer_progress(const TransferReport& r, const TransferSpeedSmoother& speed);

// Outgoing status ("started" or final). A final status is reported once per id within 60 s: it
// hands the history record ("sent", "cancelled", "failed") under the registered record id to the
// history writer, then emits; it never waits for the write.
void notify_outgoing_file_transfer(const std::string& id, const std::string& name, const std::string& path,
                                   const std::string& status, std::uint64_t size_bytes, std::uint64_t transferred_bytes,
                                   MonoInstant started, const std::optional<std::string>& error,
                                   const std::string& device_id, const std::string& device_name,
                                   bool error_by_peer = false);

// What the incoming side's reports read from a receive state.
struct IncomingInfo {
  std::string id;
  std::string name;
  std::string history_record_id;
  std::optional<std::string> device_id;
  std::string device_name;
  MonoInstant started;
  std::uint64_t size = 0;
};
// Incoming status. A final one is reported once per id and direction within 60 s: it hands the
// history record ("received", "cancelled", "receive-error") to the history writer, then emits; it
// never waits for the write. `error_by_peer`: the error is the sender's reason.
void notify_file_transfer_with_path(const IncomingInfo& state, const std::string& direction, const std::string& status,
                                    std::uint64_t transferred_bytes, const std::string& path,
                                    const std::optional<std::string>& error, bool error_by_peer = false);

// OUTGOING_HISTORY_RECORD_IDS.
void register_outgoing_history_record_id(const std::string& id, const std::string& record_id);

// Cancellation marks: a transfer cancelled here within the last minute (by the peer or the session's
// end), or by the user at any time in this session (below).
void mark_file_transfer_cancelled(const std::string& id);
bool is_file_transfer_cancelled(const std::string& id);
// Tests: runs on the marking thread once a transfer's cancellation mark is set (must not wait).
void set_file_transfer_cancel_mark_hook_for_tests(std::function<void(const std::string&)> hook);

// The user's own cancels, kept apart from the marks above: entries a peer causes (its FileStarts,
// its FileCancels) never push one out, and they last until the session ends, so a transfer the user
// cancelled never starts again however long its sender repeats itself. Only transfers that exist or
// just ended are cancelled, so they are few; beyond kUserCancelEntries the user's oldest goes.
inline constexpr std::size_t kUserCancelEntries = 1024;
void mark_file_transfer_cancelled_by_user(const std::string& id);
bool is_file_transfer_cancelled_by_user(const std::string& id);
// Whether a message of `id` that the peer still sends is to be answered with FileCancel now: the
// user cancelled the transfer, and no answer went for it within the last kUserCancelAnswerInterval.
inline constexpr std::chrono::seconds kUserCancelAnswerInterval{1};
bool claim_user_cancel_answer(const std::string& id);
// The session ended: its transfers are gone, and so are the user's cancels of them.
void forget_user_cancels();

// Whether a transfer of `id` ended here lately (either direction): its final report was made within
// 60 s, or its result is cached.
bool file_transfer_ended_recently(const std::string& id);

// The receiver's result cache.
struct CachedFileResult {
  bool ok = false;
  std::optional<std::string> error;
  MonoInstant at;
};
void cache_file_result(const std::string& id, bool ok, const std::optional<std::string>& error);
std::optional<CachedFileResult> get_cached_file_result(const std::string& id);

// Tests only: how many entries each table holds now.
struct FileMemorySizes {
  std::size_t cancel_marks = 0;
  std::size_t results = 0;
  std::size_t final_reports = 0;
  std::size_t user_cancels = 0;
};
FileMemorySizes file_transfer_memory_sizes_for_tests();

// Tests only: empties the marks (the user's too), the cache, the final-report table and the record ids.
void clear_file_transfer_memory_for_tests();

}  // namespace service::remote_desk
