#pragma once
// The sending side of file transfer: one task per file streams it in batches of 32 chunks of
// 1152 bytes, at most four batches unacknowledged, re-sends on the receiver's missing lists and on
// an adaptive time-out, then hands the transfer to a result watcher that repeats FileStart and
// FileEnd every second until the receiver's FileResult arrives or 300 s have passed. A receiver
// that acknowledges nothing for 300 s while the file streams ends it too ("receiver confirmation
// timeout"), so no transfer repeats its FileStart for as long as the session lasts.
//
// The file is read on demand, a batch at a time, from a descriptor opened at the start (its size is
// fixed then); no file is held in memory. It is opened, read and closed on a read thread of the transfer's
// own (source_file.h), never on a runtime worker, the session loop or the blocking pool the commands share, a window's
// worth of chunks at a time, each read while the one before it is sent. A transfer ended from outside stops waiting for
// a read at once; a read thread left stuck on a dead share (a read or a close) holds nothing else, and past
// kMaxLeftFileReadThreads a new transfer fails at once. What is sent is one version of the file: after every read the
// file is checked, and a file whose content may have changed (or that shrank) fails the transfer here with that reason
// (a change of its metadata alone does not), and on the peer, which is told with a FileResult
// as a receiver tells its sender. Only a regular file is sent (a named pipe, socket, device or folder fails at once
// with nothing sent). Every table here has its own mutex, held for one short lookup or change and never across a send
// or a pause.
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "service/remote_desk/files/adaptive_rtt.h"
#include "service/remote_desk/files/file_msg.h"
#include "service/remote_desk/files/tasks.h"
#include "service/remote_desk/session/clock.h"

namespace service::remote_desk {

inline constexpr std::chrono::seconds kResultWatchLimit{300};
inline constexpr const char* kAckChannelClosedText = "file batch acknowledgement channel closed";
inline constexpr const char* kReceiverTimeoutText = "receiver confirmation timeout";

// --- the window (no input or output; the task drives it) -----------------------------------------

struct PendingBatch {
  MonoInstant sent_at;
  std::uint64_t end = 0;
  bool resent = false;
};

class SendWindow {
 public:
  explicit SendWindow(std::uint64_t size);

  std::uint64_t size() const { return size_; }
  std::uint64_t total_chunks() const { return total_; }
  std::uint64_t transferred() const { return transferred_; }
  const std::map<std::uint64_t, PendingBatch>& pending() const { return pending_; }
  const AdaptiveRtt& rtt() const { return rtt_; }

  bool finished() const { return next_ >= total_ && pending_.empty(); }
  // A new batch may go out: chunks are left and fewer than four batches are pending.
  bool can_start_batch() const { return next_ < total_ && pending_.size() < kFileWindowBatches; }
  // [start, end) of the next batch.
  std::pair<std::uint64_t, std::uint64_t> next_batch() const;
  void batch_sent(std::uint64_t start, std::uint64_t end, MonoInstant now);

  struct AckOutcome {
    enum Kind { Ignored, Resend, Completed } kind = Ignored;
    std::vector<std::uint64_t> resend;              // Resend: the listed indices inside the batch, in order
    std::optional<MonoClock::duration> round_trip;  // the sample it gave, if any
  };
  // An acknowledgement of [start, end): a batch sent once gives a round-trip sample (a re-sent one
  // none: its acknowledgement may answer either sending); an empty missing list completes the batch
  // (transferred grows by its bytes).
  AckOutcome on_ack(std::uint64_t start, std::uint64_t end, const std::vector<std::uint64_t>& missing, MonoInstant now);
  // The batch's FileBatchEnd went out again.
  void resent(std::uint64_t start, MonoInstant now);
  // The earliest batch deadline (sent_at + time-out); nothing when no batch is pending.
  std::optional<MonoInstant> deadline() const;
  // A time-out: the batches whose time is up (ascending), after which the time-out is lengthened.
  std::vector<std::pair<std::uint64_t, std::uint64_t>> expire(MonoInstant now);

 private:
  std::uint64_t size_;
  std::uint64_t total_;
  std::uint64_t next_ = 0;
  std::uint64_t transferred_ = 0;
  std::map<std::uint64_t, PendingBatch> pending_;
  AdaptiveRtt rtt_;
};

// --- the transfer --------------------------------------------------------------------------------

// Starts sending one file to the current peer (the command of the same name); never fails, every
// outcome reaches the interface as FileTransfer events.
void send_file_by_path(const std::string& id, const std::string& path, const std::string& name,
                       const std::optional<std::string>& history_record_id);

// The peer's answers to this computer's transfers (the session loop calls them). A FileResult(false)
// ends its transfer at any stage: a task still streaming stops at once and reports "failed" with
// the receiver's reason (the acknowledged bytes as transferred); one awaiting its result reports it.
// Each transfer has one final report: whoever takes it out of its table makes it.
void on_file_batch_ack(const FileBatchAckMsg& ack);
void on_file_missing(const FileMissingMsg& msg);
void on_file_result(const FileResultMsg& msg);
// The sending half of a cancellation (by the user, the peer or the session's end): removes and
// cancels the running task's token, and removes and reports ("cancelled", transferred = size) a
// transfer waiting for its result.
void cancel_outgoing_file_transfer(const std::string& id);
// The session ended: every running task is marked and cancelled, every transfer waiting for its
// result is marked and reported "cancelled".
void terminate_outgoing_file_transfers();

// The program ends or restarts: every outgoing transfer, streaming or awaiting its result, is
// marked, taken out of its table and reported "failed" with `error` at once (a streaming task then
// stops and reports nothing more).
void end_outgoing_file_transfers_for_quit(const std::string& error);

// Whether an outgoing transfer of `id` exists (streaming or awaiting its result).
bool outgoing_file_transfer_known(const std::string& id);

// Tests: a hook run on the task once its transfer's entry awaiting the result is made and no end was
// seen, before its FileEnd goes.
void set_file_awaiting_result_hook_for_tests(std::function<void(const std::string&)> hook);

// Tests: how many transfers of each table exist.
struct OutgoingCounts {
  std::size_t cancellers = 0;
  std::size_t ack_senders = 0;
  std::size_t waiting_results = 0;
};
OutgoingCounts outgoing_counts();

// The most a transfer keeps unacknowledged: four batches of 32 chunks. One transfer can go no faster
// than this per batch round trip.
inline constexpr std::uint64_t kFileWindowChunks = kFileWindowBatches * kFileBatchChunks;
inline constexpr std::uint64_t kFileWindowBytes = kFileWindowChunks * kFileChunkSize;
// The benchmark's (and tests') record of batch round trips: from a batch's FileBatchEnd leaving to
// its acknowledgement being taken, for batches sent once, all transfers together. Off by default;
// while on, the latest 8192 are kept.
void record_batch_round_trips(bool on);
std::vector<MonoClock::duration> take_batch_round_trips();

}  // namespace service::remote_desk
