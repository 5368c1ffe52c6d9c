#include "service/remote_desk/files/sender.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <cerrno>
#include <deque>
#include <limits>
#include <mutex>
#include <system_error>
#include <utility>

#include "lib/runtime.h"
#include "lib/test_hook.h"
#include "service/remote_desk/files/events.h"
#include "service/remote_desk/session/pairing.h"
#include "service/remote_desk/session/state.h"
#include "utils/base64.h"
#include "utils/fsutil.h"
#include "utils/log.h"

namespace service::remote_desk {

namespace asio = boost::asio;

// --- window --------------------------------------------------------------------------------------

SendWindow::SendWindow(std::uint64_t size) : size_(size), total_(file_chunk_count(size)) {}

std::pair<std::uint64_t, std::uint64_t> SendWindow::next_batch() const {
  return {next_, std::min(total_, next_ + kFileBatchChunks)};
}

void SendWindow::batch_sent(std::uint64_t start, std::uint64_t end, MonoInstant now) {
  pending_[start] = PendingBatch{now, end, false};
  next_ = std::max(next_, end);
}

SendWindow::AckOutcome SendWindow::on_ack(std::uint64_t start, std::uint64_t end,
                                          const std::vector<std::uint64_t>& missing, MonoInstant now) {
  AckOutcome out;
  auto it = pending_.find(start);
  if (it == pending_.end() || it->second.end != end) return out;
  if (!it->second.resent) {
    out.round_trip = now - it->second.sent_at;
    rtt_.observe(*out.round_trip);
  }
  if (!missing.empty()) {
    out.kind = AckOutcome::Resend;
    for (auto i : missing)
      if (i >= start && i < end) out.resend.push_back(i);
    return out;
  }
  pending_.erase(it);
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  const auto offset = [&](std::uint64_t idx) {
    return idx > kMax / kFileChunkSize ? size_ : std::min(size_, idx * kFileChunkSize);
  };
  const std::uint64_t bytes = offset(end) - std::min(offset(end), offset(start));
  transferred_ = (transferred_ > kMax - bytes) ? size_ : std::min(size_, transferred_ + bytes);
  out.kind = AckOutcome::Completed;
  return out;
}

void SendWindow::resent(std::uint64_t start, MonoInstant now) {
  auto it = pending_.find(start);
  if (it == pending_.end()) return;
  it->second.sent_at = now;
  it->second.resent = true;
}

std::optional<MonoInstant> SendWindow::deadline() const {
  std::optional<MonoInstant> d;
  for (const auto& [start, b] : pending_) {
    const MonoInstant t = b.sent_at + rtt_.rto();
    if (!d || t < *d) d = t;
  }
  return d;
}

std::vector<std::pair<std::uint64_t, std::uint64_t>> SendWindow::expire(MonoInstant now) {
  std::vector<std::pair<std::uint64_t, std::uint64_t>> out;
  for (const auto& [start, b] : pending_)
    if (now - b.sent_at >= rtt_.rto()) out.emplace_back(start, b.end);
  rtt_.back_off();
  return out;
}

// --- per-transfer plumbing -----------------------------------------------------------------------

namespace {

// The meeting point of a transfer task and the rest: acknowledgements queued by the session loop,
// the cancellation token, and the closing of the acknowledgement channel. The task waits on its
// strand; everyone else pokes it through the strand.
class TransferInbox : public std::enable_shared_from_this<TransferInbox> {
 public:
  explicit TransferInbox(asio::strand<asio::any_io_executor> strand) : strand_(std::move(strand)) {}

  void push(FileBatchAckMsg ack) {
    {
      std::lock_guard lk(m_);
      acks_.push_back(std::move(ack));
    }
    wake();
  }
  void close() {
    {
      std::lock_guard lk(m_);
      closed_ = true;
    }
    wake();
  }
  // The user's cancellation or the session's end.
  void cancel() {
    end(Stop::Cancelled, std::nullopt);
    wake();
  }
  // The receiver gave the transfer up (its FileResult(false)); `reason` is its error text.
  void fail(std::optional<std::string> reason) {
    end(Stop::Failed, std::move(reason));
    wake();
  }

  // What the transfer's final report says, kept here as the task learns it, so that the program's
  // end can report a transfer still streaming without waiting for its task.
  struct Facts {
    std::string name, path, device_id, device_name;
    MonoInstant started;
    std::uint64_t size = 0;
    std::uint64_t transferred = 0;
  };
  void set_facts(Facts f) {
    std::lock_guard lk(m_);
    facts_ = std::move(f);
  }
  void note_size(std::uint64_t size) {
    std::lock_guard lk(m_);
    facts_.size = size;
  }
  void note_transferred(std::uint64_t bytes) {
    std::lock_guard lk(m_);
    facts_.transferred = bytes;
  }
  Facts facts() const {
    std::lock_guard lk(m_);
    return facts_;
  }

  // What ended the transfer from outside, the first of the two to come; None while it runs.
  enum class Stop { None, Cancelled, Failed };
  Stop stop() const { return stop_.load(); }
  std::optional<std::string> failure() const {
    std::lock_guard lk(m_);
    return failure_;
  }

  enum class Wake { Ack, Cancelled, Failed, Closed, Deadline };
  struct Woken {
    Wake why;
    FileBatchAckMsg ack;
  };

  // On the strand: the first of an acknowledgement, the cancellation, the channel's end or the deadline.
  asio::awaitable<Woken> wait(std::optional<MonoInstant> deadline) {
    for (;;) {
      if (auto w = ready()) co_return *w;
      const MonoInstant now = mono_now();
      if (deadline && *deadline <= now) co_return Woken{Wake::Deadline, {}};
      if (deadline && file_transfer_virtual_time()) {
        advance_fake_clock(*deadline - now);
        co_return Woken{Wake::Deadline, {}};
      }
      asio::steady_timer timer(strand_);
      if (deadline) {
        timer.expires_after(*deadline - now);
      } else {
        timer.expires_at(asio::steady_timer::time_point::max());
      }
      timer_ = &timer;
      co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
      timer_ = nullptr;
    }
  }

 private:
  // An end from outside comes before any acknowledgement still queued: the transfer stops at once.
  std::optional<Woken> ready() {
    if (const Stop s = stop_.load(); s != Stop::None)
      return Woken{s == Stop::Failed ? Wake::Failed : Wake::Cancelled, {}};
    std::lock_guard lk(m_);
    if (!acks_.empty()) {
      Woken w{Wake::Ack, std::move(acks_.front())};
      acks_.pop_front();
      return w;
    }
    if (closed_) return Woken{Wake::Closed, {}};
    return std::nullopt;
  }
  void wake() {
    asio::post(strand_, [self = shared_from_this()] {
      if (self->timer_) self->timer_->cancel();
    });
  }

  void end(Stop why, std::optional<std::string> reason) {
    std::lock_guard lk(m_);
    Stop none = Stop::None;
    if (stop_.compare_exchange_strong(none, why)) failure_ = std::move(reason);
  }

  asio::strand<asio::any_io_executor> strand_;
  mutable std::mutex m_;
  std::deque<FileBatchAckMsg> acks_;
  bool closed_ = false;
  std::atomic<Stop> stop_{Stop::None};
  std::optional<std::string> failure_;  // the receiver's reason, when stop_ is Failed
  Facts facts_;
  asio::steady_timer* timer_ = nullptr;  // touched on the strand only
};

// The sending end of a transfer's acknowledgement channel: the channel closes when the last one goes.
struct AckSender {
  explicit AckSender(std::shared_ptr<TransferInbox> i) : inbox(std::move(i)) {}
  AckSender(const AckSender&) = delete;
  AckSender& operator=(const AckSender&) = delete;
  std::shared_ptr<TransferInbox> inbox;
  ~AckSender() {
    if (inbox) inbox->close();
  }
};

std::atomic<bool>& page_cache_reads() {
  static std::atomic<bool> allowed{true};
  return allowed;
}
std::atomic<std::size_t>& page_cache_read_limit() {
  static std::atomic<std::size_t> limit{0};
  return limit;
}

// The record of batch round trips (record_batch_round_trips): off, a note costs one relaxed load.
struct RoundTripRecord {
  static constexpr std::size_t kKept = 8192;
  std::atomic<bool> on{false};
  std::mutex m;
  std::deque<MonoClock::duration> samples;
};
RoundTripRecord& round_trip_record() {
  static auto* r = new RoundTripRecord();
  return *r;
}
void note_batch_round_trip(MonoClock::duration d) {
  auto& r = round_trip_record();
  if (!r.on.load(std::memory_order_relaxed)) return;
  std::lock_guard lk(r.m);
  if (r.samples.size() == RoundTripRecord::kKept) r.samples.pop_front();
  r.samples.push_back(d);
}

// An open file being sent; chunks are read on demand and never wait on a runtime worker (a slow
// disk or a network file system would stall every task there): `read_chunks_without_waiting`
// copies what the page cache already holds, and anything else is read on the blocking pool.
struct SourceFile {
  int fd = -1;
  std::uint64_t size = 0;
  ~SourceFile() {
    if (fd >= 0) ::close(fd);
  }
  // The offset and length of chunks [first, last), cut at the end of the file.
  std::pair<std::uint64_t, std::uint64_t> byte_range(std::uint64_t first, std::uint64_t last) const {
    const std::uint64_t from = std::min(size, first * kFileChunkSize);
    return {from, std::min(size, last * kFileChunkSize) - from};
  }
  // Reads chunk `index` into `out`; the error text on failure.
  std::string read_chunk(std::uint64_t index, std::string& out) const { return read_chunks(index, index + 1, out); }
  // Reads chunks [first, last) into `out` with as few calls as the system allows; the error text on
  // failure.
  std::string read_chunks(std::uint64_t first, std::uint64_t last, std::string& out) const {
    const auto [from, len] = byte_range(first, last);
    out.resize(len);
    std::uint64_t done = 0;
    while (done < len) {
      const ssize_t n = ::pread(fd, out.data() + done, len - done, static_cast<off_t>(from + done));
      if (n < 0) {
        if (errno == EINTR) continue;
        return utils::io_error_text(std::error_code(errno, std::generic_category()));
      }
      if (n == 0) return "the file became shorter while it was being sent";
      done += static_cast<std::uint64_t>(n);
    }
    return {};
  }
  // Reads chunks [first, last) into `out` only if the page cache holds every byte: RWF_NOWAIT
  // makes the read give up instead of waiting for the disk, a lock or a server. False when it
  // gave up, was cut short or is not supported here; the caller then reads on the blocking pool.
  bool read_chunks_cached(std::uint64_t first, std::uint64_t last, std::string& out) const {
    if (!page_cache_reads().load(std::memory_order_relaxed)) return false;
    const auto [from, len] = byte_range(first, last);
    out.resize(len);
    if (len == 0) return true;
    const std::size_t limit = page_cache_read_limit().load(std::memory_order_relaxed);
    iovec iov{out.data(), limit != 0 && limit < len ? limit : len};
    const ssize_t n = ::preadv2(fd, &iov, 1, static_cast<off_t>(from), RWF_NOWAIT);
    // A short count means the cache held only part: the rest of `out` is stale, never sent.
    return n >= 0 && static_cast<std::uint64_t>(n) == len;
  }
};

std::string errno_text(int e) { return utils::io_error_text(std::error_code(e, std::generic_category())); }

// What a path that is not a regular file is, for the failure's text.
std::string not_regular_text(mode_t mode) {
  if (S_ISDIR(mode)) return errno_text(EISDIR);
  const char* what = S_ISFIFO(mode)   ? "a named pipe"
                     : S_ISSOCK(mode) ? "a socket"
                     : S_ISCHR(mode)  ? "a character device"
                     : S_ISBLK(mode)  ? "a block device"
                                      : "not a file";
  return std::string("not a regular file (") + what + ")";
}

// Opens the file to send and fixes its size; runs on the blocking pool. Opening never waits:
// O_NONBLOCK keeps a named pipe from waiting for a writer and a device from waiting for its
// hardware, and anything but a regular file is refused before a byte is read. A path holding a
// NUL byte is refused whole (cut at the NUL it would name another file).
lib::Result<std::shared_ptr<SourceFile>> open_source_file(const std::string& path) {
  if (path.find('\0') != std::string::npos) return lib::fail(errno_text(EINVAL));
  auto file = std::make_shared<SourceFile>();
  file->fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (file->fd < 0) return lib::fail(errno_text(errno));
  struct stat st {};
  if (::fstat(file->fd, &st) != 0) return lib::fail(errno_text(errno));
  if (!S_ISREG(st.st_mode)) return lib::fail(not_regular_text(st.st_mode));
  file->size = static_cast<std::uint64_t>(st.st_size);
  return file;
}

// Reads chunks [first, last) into `out` without waiting on the runtime: from the page cache when it
// holds them all (no thread hop, the usual case for a file being sent), else on the blocking pool.
// The error text on failure.
asio::awaitable<std::string> read_chunks_without_waiting(const SourceFile& file, std::uint64_t first,
                                                         std::uint64_t last, std::string& out) {
  if (file.read_chunks_cached(first, last, out)) co_return std::string();
  std::string error;
  co_await lib::Runtime::global().run_blocking([&] { error = file.read_chunks(first, last, out); });
  co_return error;
}

// Reads each listed chunk as `read_chunks_without_waiting` does, with at most one trip to the
// blocking pool for all of them. `errors[k]` is chunk k's failure text, empty when it was read.
struct ListedChunks {
  std::vector<std::string> chunks;
  std::vector<std::string> errors;
  // The first failure's text, empty when every chunk was read.
  std::string first_error() const {
    for (const auto& e : errors) {
      if (!e.empty()) return e;
    }
    return {};
  }
};
asio::awaitable<ListedChunks> read_listed_chunks(std::shared_ptr<const SourceFile> file,
                                                 std::vector<std::uint64_t> indices) {
  ListedChunks got{std::vector<std::string>(indices.size()), std::vector<std::string>(indices.size())};
  std::vector<std::size_t> uncached;
  for (std::size_t k = 0; k < indices.size(); ++k) {
    if (!file->read_chunks_cached(indices[k], indices[k] + 1, got.chunks[k])) uncached.push_back(k);
  }
  if (!uncached.empty()) {
    co_await lib::Runtime::global().run_blocking([&] {
      for (auto k : uncached) got.errors[k] = file->read_chunk(indices[k], got.chunks[k]);
    });
  }
  co_return got;
}

struct OutgoingFileState {
  std::string id;
  std::string history_record_id;
  std::string name;
  std::string path;
  std::string device_id;
  std::string device_name;
  std::string dest;
  MonoInstant started;
  std::shared_ptr<const SourceFile> file;
  std::uint64_t size = 0;
  std::uint64_t missing_requests = 0;
  bool resending = false;
};

template <class V>
class IdTable {
 public:
  void put(const std::string& id, V v) {
    std::lock_guard lk(m_);
    map_[id] = std::move(v);
  }
  std::optional<V> take(const std::string& id) {
    std::lock_guard lk(m_);
    auto it = map_.find(id);
    if (it == map_.end()) return std::nullopt;
    V v = std::move(it->second);
    map_.erase(it);
    return v;
  }
  // Removes the entry only while it is still `v` (a later transfer of the same id keeps its own).
  bool take_if(const std::string& id, const V& v) {
    std::lock_guard lk(m_);
    auto it = map_.find(id);
    if (it == map_.end() || !(it->second == v)) return false;
    map_.erase(it);
    return true;
  }
  bool contains(const std::string& id) {
    std::lock_guard lk(m_);
    return map_.count(id) > 0;
  }
  std::optional<V> get(const std::string& id) {
    std::lock_guard lk(m_);
    auto it = map_.find(id);
    if (it == map_.end()) return std::nullopt;
    return it->second;
  }
  template <class F>
  auto with(const std::string& id, F&& f) {
    std::lock_guard lk(m_);
    auto it = map_.find(id);
    return f(it == map_.end() ? nullptr : &it->second);
  }
  std::map<std::string, V> take_all() {
    std::lock_guard lk(m_);
    return std::exchange(map_, {});
  }
  std::size_t size() {
    std::lock_guard lk(m_);
    return map_.size();
  }

 private:
  std::mutex m_;
  std::map<std::string, V> map_;
};

IdTable<std::shared_ptr<TransferInbox>>& cancellers() {
  static auto* t = new IdTable<std::shared_ptr<TransferInbox>>();
  return *t;
}
IdTable<std::shared_ptr<AckSender>>& ack_senders() {
  static auto* t = new IdTable<std::shared_ptr<AckSender>>();
  return *t;
}
IdTable<OutgoingFileState>& outgoing_files() {
  static auto* t = new IdTable<OutgoingFileState>();
  return *t;
}

// Tests: runs once a transfer's entry awaiting its result is made and no end was seen, before its
// FileEnd goes.
lib::TestHook<std::string> g_awaiting_hook;

// Removes the id's acknowledgement sender when the task ends, on every path.
struct FileBatchAckRegistration {
  std::string id;
  std::weak_ptr<AckSender> mine;
  ~FileBatchAckRegistration() {
    if (auto m = mine.lock()) ack_senders().take_if(id, m);
  }
};

asio::awaitable<lib::Status> send(const std::string& dest, std::string datagram) {
  std::string d = dest;
  co_return co_await send_session_datagram(std::move(d), std::move(datagram));
}

asio::awaitable<lib::Status> send_file_start(const std::string& dest, const FileStartMsg& msg) {
  std::string text = file_datagram(RdpNotifyType::FileStart, msg);
  co_return co_await send(dest, std::move(text));
}

asio::awaitable<lib::Status> send_file_chunk(const std::string& dest, const std::string& id, std::uint64_t index,
                                             const std::string& bytes) {
  std::string text = file_data_datagram(id, index, bytes);
  co_return co_await send(dest, std::move(text));
}

asio::awaitable<lib::Status> send_file_batch_end(const std::string& dest, const std::string& id, std::uint64_t start,
                                                 std::uint64_t end) {
  const FileBatchEndMsg msg{id, start, end};
  std::string text = file_datagram(RdpNotifyType::FileBatchEnd, msg);
  co_return co_await send(dest, std::move(text));
}

// True while transfer `id` waits for its result: not cancelled, and no result or cancellation
// took its entry.
bool awaiting_result(const std::string& id) {
  return !is_file_transfer_cancelled(id) &&
         outgoing_files().with(id, [](const OutgoingFileState* s) { return s != nullptr; });
}

// FileEnd three times, 15 ms apart, while the transfer awaits its result; success when one left.
asio::awaitable<lib::Status> send_file_end(const std::string& dest, const std::string& id) {
  bool any_left = false;
  std::string last_error;
  for (int i = 0; i < 3 && awaiting_result(id); ++i) {
    std::string text = file_datagram(RdpNotifyType::FileEnd, id);
    auto r = co_await send(dest, std::move(text));
    if (r.ok()) {
      any_left = true;
    } else {
      last_error = r.error();
    }
    co_await file_transfer_pause(std::chrono::milliseconds(15));
  }
  if (any_left) co_return lib::Status{};
  co_return lib::fail(last_error.empty() ? "file end was not sent" : last_error);
}

struct TaskParams {
  std::string id;
  std::string path;
  std::string name;
  std::string device_id;
  std::string device_name;
  std::string addr;
  std::string history_record_id;
  std::shared_ptr<TransferInbox> inbox;
  std::shared_ptr<AckSender> ack_sender;
};

asio::awaitable<void> result_watcher(std::string id, std::shared_ptr<FileTaskMark> mark);
asio::awaitable<void> resend_missing_file_chunks(OutgoingFileState state, std::vector<std::uint64_t> missing,
                                                 std::shared_ptr<FileTaskMark> mark);

asio::awaitable<void> transfer_task(TaskParams p, std::shared_ptr<FileTaskMark> mark) {
  FileBatchAckRegistration registration{p.id, p.ack_sender};
  p.ack_sender.reset();  // the table holds the channel's only sending end
  const MonoInstant started = mono_now();
  auto report = [&](const std::string& status, std::uint64_t size, std::uint64_t transferred,
                    const std::optional<std::string>& error, bool error_by_peer = false) {
    notify_outgoing_file_transfer(p.id, p.name, p.path, status, size, transferred, started, error, p.device_id,
                                  p.device_name, error_by_peer);
  };
  auto remove_token = [&] { cancellers().take_if(p.id, p.inbox); };
  // What ended the transfer from outside, looked at after every wait: the receiver's
  // FileResult(false), or a cancellation (the user's, the peer's or the session's end: the token,
  // or the mark alone).
  using Stop = TransferInbox::Stop;
  auto stopped = [&]() -> Stop {
    if (const Stop s = p.inbox->stop(); s != Stop::None) return s;
    return is_file_transfer_cancelled(p.id) ? Stop::Cancelled : Stop::None;
  };
  auto report_stop = [&](Stop why, std::uint64_t size, std::uint64_t transferred) {
    remove_token();
    if (why == Stop::Failed) {
      // The receiver's FileResult(false): its reason (the program's end reports before it fails
      // the transfer, so this report is not the one kept then).
      report("failed", size, transferred, p.inbox->failure(), true);
    } else {
      report("cancelled", size, transferred, std::nullopt);
    }
  };

  // 1. Open the file on the blocking pool; its size is fixed from here on.
  std::shared_ptr<SourceFile> file;
  {
    std::optional<lib::Result<std::shared_ptr<SourceFile>>> opened;
    co_await lib::Runtime::global().run_blocking([&] { opened.emplace(open_source_file(p.path)); });
    if (!opened->ok()) {
      remove_token();
      report("failed", 0, 0, opened->error());
      co_return;
    }
    file = std::move(**opened);
  }
  const std::uint64_t size = file->size;
  p.inbox->note_size(size);
  report("started", size, 0, std::nullopt);
  const std::string dest = get_peer_dest_text(p.addr);
  const FileStartMsg start_msg{p.id, p.name, file_chunk_count(size), size, p.history_record_id};

  // 3. Announce.
  {
    bool any = false;
    std::string last_error;
    for (int i = 0; i < 3 && stopped() == Stop::None; ++i) {
      auto r = co_await send_file_start(dest, start_msg);
      if (r.ok()) {
        any = true;
      } else {
        last_error = r.error();
      }
      co_await file_transfer_pause(std::chrono::milliseconds(15));
    }
    if (const Stop s = stopped(); s != Stop::None) {
      report_stop(s, size, 0);
      co_return;
    }
    if (!any) {
      remove_token();
      report("failed", size, 0, last_error.empty() ? std::string("file start was not sent") : last_error);
      co_return;
    }
  }

  // 4-5. Stream.
  SendWindow window(size);
  TransferSpeedSmoother speed(mono_now());
  std::optional<std::pair<std::string, std::uint64_t>> error;
  // What ended the stream from outside, with the bytes acknowledged at that moment.
  std::optional<std::pair<Stop, std::uint64_t>> stop_at;
  auto stop_here = [&] {
    const Stop s = stopped();
    if (s != Stop::None) stop_at = std::make_pair(s, window.transferred());
    return s != Stop::None;
  };
  const std::function<bool()> going = [&] { return stopped() == Stop::None; };
  // A batch's file bytes (read with one call) and its datagrams: buffers kept from batch to batch.
  std::string batch_bytes;
  FileDatagramBatch batch(p.id);
  // The last word of the receiver (an acknowledgement); a receiver silent for kResultWatchLimit
  // ends the transfer, so FileStart is not repeated for as long as the session lasts.
  MonoInstant last_heard = mono_now();

  while (!window.finished()) {
    if (window.can_start_batch()) {
      // The batch's chunks and its FileBatchEnd leave together.
      const auto [bstart, bend] = window.next_batch();
      batch.clear();
      if (stop_here()) break;
      // A slow disk or file system never holds a runtime worker: see read_chunks_without_waiting.
      std::string read_error = co_await read_chunks_without_waiting(*file, bstart, bend, batch_bytes);
      if (stop_here()) break;
      if (!read_error.empty()) {
        error = std::make_pair(read_error, window.transferred());
        break;
      }
      for (std::uint64_t i = bstart; i < bend; ++i) {
        const std::size_t at = static_cast<std::size_t>((i - bstart) * kFileChunkSize);
        batch.add_chunk(i, std::string_view(batch_bytes).substr(at, kFileChunkSize));
      }
      const FileBatchEndMsg batch_end{p.id, bstart, bend};
      batch.add(file_datagram(RdpNotifyType::FileBatchEnd, batch_end));
      std::vector<std::string_view> views = batch.views();  // named: no temporaries in a co_await
      auto r = co_await send_session_datagrams(dest, std::move(views), going);
      if (!r.ok()) {
        if (!stop_here()) error = std::make_pair(r.error(), window.transferred());
        break;
      }
      window.batch_sent(bstart, bend, mono_now());
      continue;
    }

    const auto deadline = window.deadline();
    auto woken = co_await p.inbox->wait(deadline);
    if (woken.why == TransferInbox::Wake::Cancelled || woken.why == TransferInbox::Wake::Failed) {
      stop_here();
      break;
    }
    if (woken.why == TransferInbox::Wake::Closed) {
      error = std::make_pair(std::string(kAckChannelClosedText), window.transferred());
      break;
    }
    if (woken.why == TransferInbox::Wake::Ack) {
      const auto& ack = woken.ack;
      last_heard = mono_now();
      auto outcome = window.on_ack(ack.start, ack.end, ack.missing, mono_now());
      if (outcome.round_trip) note_batch_round_trip(*outcome.round_trip);
      if (outcome.kind == SendWindow::AckOutcome::Resend) {
        auto got = co_await read_listed_chunks(file, outcome.resend);
        if (stop_here()) break;
        if (auto e = got.first_error(); !e.empty()) {
          error = std::make_pair(std::move(e), window.transferred());
          break;
        }
        batch.clear();
        for (std::size_t k = 0; k < outcome.resend.size(); ++k) batch.add_chunk(outcome.resend[k], got.chunks[k]);
        const FileBatchEndMsg batch_end{p.id, ack.start, ack.end};
        batch.add(file_datagram(RdpNotifyType::FileBatchEnd, batch_end));
        std::vector<std::string_view> views = batch.views();
        auto r = co_await send_session_datagrams(dest, std::move(views), going);
        if (!r.ok()) {
          if (!stop_here()) error = std::make_pair(r.error(), window.transferred());
          break;
        }
        window.resent(ack.start, mono_now());
      } else if (outcome.kind == SendWindow::AckOutcome::Completed) {
        p.inbox->note_transferred(window.transferred());
        speed.update(window.transferred(), window.transferred() >= size);
        notify_transfer_progress(
            TransferReport{p.id, p.name, p.path, "send", "progress", size, window.transferred(), started, std::nullopt},
            speed);
      }
      continue;
    }
    // Time-out: FileStart again and the FileBatchEnd of every expired batch, unless the transfer
    // ended meanwhile (a cancellation known only by its mark wakes no one).
    if (stop_here()) break;
    if (mono_now() - last_heard >= kResultWatchLimit) {
      error = std::make_pair(std::string(kReceiverTimeoutText), window.transferred());
      break;
    }
    const auto expired = window.expire(mono_now());
    (void)co_await send_file_start(dest, start_msg);
    for (const auto& [bs, be] : expired) {
      if (stop_here()) break;
      auto r = co_await send_file_batch_end(dest, p.id, bs, be);
      if (!r.ok()) {
        error = std::make_pair(r.error(), window.transferred());
        break;
      }
      window.resent(bs, mono_now());
    }
    if (error || stop_at) break;
  }

  // 6. Outcome of the stream; an end from outside after the last acknowledgement counts too.
  if (!error && !stop_at) stop_here();
  if (stop_at) {
    report_stop(stop_at->first, size, stop_at->second);
    co_return;
  }
  if (error) {
    remove_token();
    report("failed", size, error->second, error->first);
    co_return;
  }

  // 7. Wait for the receiver's result. Whatever ends the transfer from now on finds it in the table
  // (on_file_result, cancel_outgoing_file_transfer); one that came before the entry did is seen here.
  outgoing_files().put(p.id, OutgoingFileState{p.id, p.history_record_id, p.name, p.path, p.device_id, p.device_name,
                                               dest, started, file, size, 0, false});
  if (const Stop s = stopped(); s != Stop::None) {
    if (outgoing_files().take(p.id)) report_stop(s, size, size);
    co_return;
  }
  g_awaiting_hook(p.id);
  auto r = co_await send_file_end(dest, p.id);
  if (!r.ok()) {
    if (outgoing_files().take(p.id)) {
      // No FileEnd left because the transfer ended meanwhile (a cancellation's mark comes before its
      // token and its entry are taken): that end is the outcome, not the send.
      if (const Stop s = stopped(); s != Stop::None) {
        report_stop(s, size, size);
      } else {
        remove_token();
        report("failed", size, size, r.error());
      }
    }
    co_return;
  }
  lib::Runtime::global().spawn(result_watcher(p.id, std::make_shared<FileTaskMark>()), "file result watcher");
}

asio::awaitable<void> result_watcher(std::string id, std::shared_ptr<FileTaskMark> mark) {
  const MonoInstant watch_start = mono_now();
  for (;;) {
    co_await file_transfer_pause(std::chrono::seconds(1));
    auto state = outgoing_files().get(id);
    if (!state) co_return;
    if (mono_now() - watch_start < kResultWatchLimit) {
      const FileStartMsg again{id, state->name, file_chunk_count(state->size), state->size, state->history_record_id};
      (void)co_await send_file_start(state->dest, again);
      (void)co_await send_file_end(state->dest, id);
      continue;
    }
    if (auto s = outgoing_files().take(id)) {
      if (auto token = cancellers().take(id)) (void)token;
      notify_outgoing_file_transfer(id, s->name, s->path, "failed", s->size, s->size, s->started,
                                    std::string(kReceiverTimeoutText), s->device_id, s->device_name);
    }
    co_return;
  }
}

asio::awaitable<void> resend_missing_file_chunks(OutgoingFileState state, std::vector<std::uint64_t> missing,
                                                 std::shared_ptr<FileTaskMark> mark) {
  // Over once the transfer was cancelled or has its result: checked before every chunk, so an end
  // during a re-send lets nothing more out.
  auto over = [&] { return !awaiting_result(state.id); };
  // Indices past the end are not the file's; a chunk that cannot be read is left out. Read a
  // group at a time: the list is the peer's, and its length is not ours to hold in memory at once.
  std::erase_if(missing, [&](std::uint64_t i) { return i >= file_chunk_count(state.size); });
  for (std::size_t from = 0; from < missing.size(); from += kFileMissingLimit) {
    if (over()) co_return;
    std::vector<std::uint64_t> group(
        missing.begin() + static_cast<std::ptrdiff_t>(from),
        missing.begin() + static_cast<std::ptrdiff_t>(std::min(missing.size(), from + kFileMissingLimit)));
    auto got = co_await read_listed_chunks(state.file, group);
    for (std::size_t k = 0; k < group.size(); ++k) {
      if (over()) co_return;
      if (!got.errors[k].empty()) continue;
      (void)co_await send_file_chunk(state.dest, state.id, group[k], got.chunks[k]);
    }
  }
  co_await file_transfer_pause(std::chrono::milliseconds(50));
  outgoing_files().with(state.id, [](OutgoingFileState* s) {
    if (s) s->resending = false;
    return 0;
  });
  if (over()) co_return;
  (void)co_await send_file_end(state.dest, state.id);
}

}  // namespace

void send_file_by_path(const std::string& id, const std::string& path, const std::string& name,
                       const std::optional<std::string>& history_record_id) {
  TaskParams p;
  RDP_CONF().read([&](const RdpConf& c) {
    p.addr = c.peer.addr;
    p.device_id = c.peer.device_id.value_or("");
    p.device_name = c.peer.name;
    return 0;
  });
  p.id = id;
  p.path = path;
  p.name = name;
  p.history_record_id = history_record_id.value_or(id);
  register_outgoing_history_record_id(id, p.history_record_id);
  if (file_transfers_closed()) {
    // The program is ending: nothing starts, and the page hears why.
    notify_outgoing_file_transfer(id, name, path, "failed", 0, 0, mono_now(), std::string(kProgramQuitText),
                                  p.device_id, p.device_name);
    return;
  }
  auto strand = asio::make_strand(asio::any_io_executor(lib::Runtime::global().executor()));
  p.inbox = std::make_shared<TransferInbox>(strand);
  p.inbox->set_facts({name, path, p.device_id, p.device_name, mono_now(), 0, 0});
  cancellers().put(id, p.inbox);
  p.ack_sender = std::make_shared<AckSender>(p.inbox);
  ack_senders().put(id, p.ack_sender);
  asio::co_spawn(strand, transfer_task(std::move(p), std::make_shared<FileTaskMark>()), [](std::exception_ptr e) {
    if (!e) return;
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      // The task reports its own failures; an exception here is a fault worth a line in the log.
      utils::print_log(utils::LogLevel::ERROR, utils::LogCategory::Common,
                       std::string("file transfer task ended: ") + ex.what());
    }
  });
}

void on_file_batch_ack(const FileBatchAckMsg& ack) {
  auto sender = ack_senders().get(ack.id);
  if (sender && *sender) (*sender)->inbox->push(ack);
}

void on_file_missing(const FileMissingMsg& msg) {
  if (is_file_transfer_cancelled(msg.id)) return;
  auto copy = outgoing_files().with(msg.id, [](OutgoingFileState* s) -> std::optional<OutgoingFileState> {
    if (!s || s->resending) return std::nullopt;
    s->resending = true;
    if (s->missing_requests != std::numeric_limits<std::uint64_t>::max()) ++s->missing_requests;
    return *s;
  });
  if (!copy) return;
  lib::Runtime::global().spawn(
      resend_missing_file_chunks(std::move(*copy), msg.missing, std::make_shared<FileTaskMark>()), "file re-send");
}

void on_file_result(const FileResultMsg& msg) {
  // The receiver gave up on a transfer still streaming: its task ends at once and reports it (a
  // success before the stream ended changes nothing; the result the FileEnd asks for follows).
  if (!msg.ok) {
    if (auto token = cancellers().get(msg.id)) (*token)->fail(msg.error);
  }
  auto state = outgoing_files().take(msg.id);
  if (!state) return;
  (void)cancellers().take(msg.id);
  notify_outgoing_file_transfer(msg.id, state->name, state->path, msg.ok ? "completed" : "failed", state->size,
                                state->size, state->started, msg.ok ? std::nullopt : msg.error, state->device_id,
                                state->device_name, !msg.ok);
}

void cancel_outgoing_file_transfer(const std::string& id) {
  if (auto token = cancellers().take(id)) (*token)->cancel();
  if (auto s = outgoing_files().take(id)) {
    notify_outgoing_file_transfer(id, s->name, s->path, "cancelled", s->size, s->size, s->started, std::nullopt,
                                  s->device_id, s->device_name);
  }
}

namespace {

// Every transfer awaiting its receiver's result: marked, taken out and reported `status`.
void end_awaiting_results(const char* status, const std::optional<std::string>& error) {
  for (auto& [id, s] : outgoing_files().take_all()) {
    mark_file_transfer_cancelled(id);
    notify_outgoing_file_transfer(id, s.name, s.path, status, s.size, s.size, s.started, error, s.device_id,
                                  s.device_name);
  }
}

}  // namespace

void terminate_outgoing_file_transfers() {
  for (auto& [id, token] : cancellers().take_all()) {
    mark_file_transfer_cancelled(id);
    token->cancel();
  }
  end_awaiting_results("cancelled", std::nullopt);
}

void end_outgoing_file_transfers_for_quit(const std::string& error) {
  for (auto& [id, token] : cancellers().take_all()) {
    // Reported here, as its task may never run again; the task's own report finds this one made.
    // Reported before the mark: a task that sees the mark first would report a cancel instead.
    const auto f = token->facts();
    notify_outgoing_file_transfer(id, f.name, f.path, "failed", f.size, f.transferred, f.started, error, f.device_id,
                                  f.device_name);
    mark_file_transfer_cancelled(id);
    token->fail(error);
  }
  end_awaiting_results("failed", error);
}

bool outgoing_file_transfer_known(const std::string& id) {
  return cancellers().contains(id) || outgoing_files().contains(id);
}

void set_file_awaiting_result_hook_for_tests(std::function<void(const std::string&)> hook) {
  g_awaiting_hook.set(std::move(hook));
}

OutgoingCounts outgoing_counts() {
  return OutgoingCounts{cancellers().size(), ack_senders().size(), outgoing_files().size()};
}

void set_page_cache_reads_for_tests(bool allowed) { page_cache_reads().store(allowed); }

void set_page_cache_read_limit_for_tests(std::size_t bytes) { page_cache_read_limit().store(bytes); }

void record_batch_round_trips(bool on) {
  auto& r = round_trip_record();
  std::lock_guard lk(r.m);
  r.on.store(on);
  if (!on) r.samples.clear();
}

std::vector<MonoClock::duration> take_batch_round_trips() {
  auto& r = round_trip_record();
  std::lock_guard lk(r.m);
  std::vector<MonoClock::duration> out(r.samples.begin(), r.samples.end());
  r.samples.clear();
  return out;
}

}  // namespace service::remote_desk
