#pragma once
// The receiving side of file transfer. Each incoming transfer
// keeps a receive state (which chunk indices are held, bytes received, speed) in INCOMING_FILES;
// chunks go at their offset into a temporary file in the receive folder, written by one writer
// thread, so the session loop never waits on the disk. At FileEnd with nothing missing the
// temporary file is linked to the first free name and the result is answered.
//
// What the receiver refuses, so no corrupt file is ever reported complete and memory stays bounded:
// a FileStart whose chunk count does not follow from its size (the transfer fails, nothing is
// kept), an id longer than kMaxFileIdBytes (nothing starts), a chunk index at or beyond the
// announced total (dropped), a lone chunk that would make the held ranges more than kMaxHeldRanges
// (dropped, asked for again; a chunk next to a held one is always taken), any chunk once a write of
// the file failed (the transfer fails with the write's reason), a chunk whose length is not the one
// its index must have (dropped, and asked for again), a file whose joined length differs from the
// announced size (the transfer fails). At most kMaxIncomingTransfers are received at once, and only
// from the session's peer while no reset runs.
//
// Every transfer ends with one final report ("completed", "failed" or "cancelled"), made where it
// ended once its state is gone: it hands the history record to the history writer (history.h), so
// the disk is never waited on by the endpoint's receive thread, the session loop or anyone holding
// the receive states' lock.
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "service/remote_desk/files/file_msg.h"
#include "service/remote_desk/session/protocol.h"
#include "service/remote_desk/session/session.h"
#include "types/udp_event.h"

namespace service::remote_desk {

inline constexpr std::size_t kMaxIncomingTransfers = 16;
// Chunk bytes waiting for the writer thread, over every incoming transfer; a chunk beyond it is
// refused and asked for again (a stalled disk costs re-sends, never memory or lost data).
inline constexpr std::size_t kWriterQueueBytes = 8u << 20;
inline constexpr const char* kSizeMismatchText = "received data does not match the announced size";
// A chunk whose data is not Base64: the transfer fails with this text (the decoder's own words are
// not for the user).
inline constexpr const char* kDamagedDataText = "the received file data is damaged";
// A FileStart whose chunk count is not the one its size gives (ceil(size / 1152), 0 when empty).
inline constexpr const char* kChunkCountMismatchText = "the announced chunk count does not match the file size";
// The file could not be saved for a reason other than the system's (a fault of this program).
inline constexpr const char* kBackgroundTaskFailedText = "background task failed";

// The most disjoint ranges of held chunks one incoming transfer keeps (about 64 bytes each): twice
// what the gaps of a full window of ours can make (four batches of 32 chunks, every other one
// missing), whatever the span of the batches a sender has in flight.
inline constexpr std::size_t kMaxHeldRanges = kFileWindowBatches * kFileBatchChunks;

// Held chunk indices as disjoint ranges [start, end).
class IndexRanges {
 public:
  bool contains(std::uint64_t i) const;
  // False when already held.
  bool insert(std::uint64_t i);
  std::uint64_t count() const { return count_; }
  // How many disjoint ranges the held indices make.
  std::size_t ranges() const { return ranges_.size(); }
  // Whether `i` (not held) is next to a held index, so holding it opens no new range.
  bool adjoins(std::uint64_t i) const;
  // Indices of [from, to) not held, ascending, at most `limit`.
  std::vector<std::uint64_t> missing(std::uint64_t from, std::uint64_t to, std::size_t limit) const;

 private:
  std::map<std::uint64_t, std::uint64_t> ranges_;
  std::uint64_t count_ = 0;
};

// One message of an incoming transfer from the current peer (the router calls them), each handled
// to its end without waiting on the disk (answers are sent before it returns).
// A transfer is receiving (chunks come in), finishing (every chunk held, the writer names the file)
// or finished (its result cached for five minutes, among the latest kFileMemoryEntries). A
// FileStart or FileEnd of a finishing transfer starts and checks nothing (its result is sent when
// the write ends); of a finished one it is answered with the cached result; a FileName of either is
// ignored.
void on_file_name(const FileNameMsg& m, const std::string& source);
boost::asio::awaitable<void> on_file_start(const FileStartMsg& m, const std::string& source);
boost::asio::awaitable<void> on_file_data(const FileDataMsg& m, const std::string& source);
boost::asio::awaitable<void> on_file_batch_end(const FileBatchEndMsg& m, const std::string& source);
// The same answered without waiting (on the endpoint's receive thread): sent at once, or by the
// runtime when the socket cannot take it now.
void on_file_batch_end_now(const FileBatchEndMsg& m, const std::string& source, const SessionSendNow& send_now);
boost::asio::awaitable<void> on_file_end(const std::string& id, const std::string& source);

// A FileData chunk the endpoint's fast reader took: checks it, decodes it straight into the writer's
// buffer without waiting (the chunk's FileResult, when it fails the transfer, is sent from the
// runtime).
void receive_file_data(const std::string& id, std::uint64_t index, std::string_view data, const std::string& source);

// Records the result for repeats, then sends FileResult three times, 15 ms apart.
boost::asio::awaitable<void> send_file_result(std::string peer_addr, std::string id, bool ok,
                                              std::optional<std::string> error);

// The sender ended incoming transfer `id` (its FileResult with ok false: the file changed or could
// not be read): removed (its partial file deleted), its failed result kept for repeats, and
// reported "failed" with the sender's reason, marked as the peer's. False when there was none, or
// when it is finishing (its result follows).
bool fail_incoming_file_transfer_by_sender(const std::string& id, const std::optional<std::string>& error);
// Removes an incoming transfer (its partial file is deleted) and reports it "cancelled" with
// `error`. False when there was none, or when it is finishing (its result follows).
bool cancel_incoming_file_transfer(const std::string& id, const std::optional<std::string>& error);
// The session ended: every incoming transfer that is not finishing is marked and removed under one
// lock, then reported.
void terminate_incoming_file_transfers(const std::optional<std::string>& error);

// The program ends or restarts: file transfers are closed (events.h), every incoming transfer
// still receiving is marked, its partial file deleted and its state removed, and it is reported
// "failed" with `error`; then the writer's queue is waited for (at most `limit`), so the partial
// files are gone and the transfers being named have their reports. False when the writer was still
// busy at the limit (a stuck disk).
bool end_incoming_file_transfers_for_quit(const std::string& error, std::chrono::milliseconds limit);

// Removes, on the writer thread, the temporary files a past run left in `folder` (a crash or a kill
// mid-receive): regular files of this account named as a receive names its temporary file
// (".orvantis-" + 16 hexadecimal digits + ".part"), never another file, and never the temporary of
// a transfer being received now: this process's own are known to the writer thread (locked or not),
// another process's hold their lock. A leftover is opened for writing (an exclusive lock on NFS
// needs it; read-only when this account may not write it) and removed under its exclusive lock.
// A file it cannot lock is kept (it may be live, or the file system refuses locks).
void remove_stale_receive_temporaries(const std::filesystem::path& folder);
// Tests: the sweep's steps for one file: examined (its kind and owner read, not yet opened), and
// locked (its lock held and its identity checked, not yet removed).
enum class SweepStep { Examined, Locked };
void set_receive_sweep_hook_for_tests(std::function<void(SweepStep, const std::filesystem::path&)> hook);

// Tests: the temporaries the writer thread knows for this process's live receives.
std::size_t live_receive_temporaries_for_tests();

// Whether an incoming transfer of `id` exists (receiving or finishing).
bool incoming_file_transfer_known(const std::string& id);

// Tests: the number of incoming transfers, and waiting until the writer thread is idle.
std::size_t incoming_count();
void wait_for_file_writer_idle();
// Tests: the writer queue's bound in bytes, and stalling the writer thread as a slow disk would.
void set_file_writer_queue_limit_for_tests(std::size_t bytes);
void hold_file_writer_for_tests(bool held);
// Tests: what waits for the writer thread: the chunk bytes counted against the bound, the bytes
// their buffers hold, and the jobs queued.
struct FileWriterQueueFigures {
  std::size_t counted_bytes = 0;
  std::size_t held_bytes = 0;
  std::size_t jobs = 0;
};
FileWriterQueueFigures file_writer_queue_for_tests();
// Tests: a chunk write at an offset for which `fails` answers true fails as a disk error would
// (nullptr: none fails); and a hook run at the start of each finishing step (it may throw).
void set_file_chunk_write_fault_for_tests(std::function<bool(std::uint64_t)> fails);
void set_file_finish_hook_for_tests(std::function<void()> hook);
// Tests: a hook run on the caller's thread once a transfer that failed (a refused FileStart, a chunk
// that did not decode) has left the table, before it is reported and answered.
void set_file_state_gone_hook_for_tests(std::function<void(const std::string&)> hook);

}  // namespace service::remote_desk
