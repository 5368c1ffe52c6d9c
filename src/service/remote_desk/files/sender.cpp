#include "service/remote_desk/files/sender.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <atomic>
#include <deque>
#include <limits>
#include <mutex>
#include <utility>

#include "lib/runtime.h"
#include "lib/test_hook.h"
#include "service/remote_desk/files/events.h"
#include "service/remote_desk/files/source_file.h"
#include "service/remote_desk/session/pairing.h"
#include "service/remote_desk/session/state.h"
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
      co_await sleep(timer);
    }
  }

  // On the strand: until `done()` holds (a job of the transfer's read thread answered, which calls
  // read_done) or the transfer was ended from outside, whichever comes first.
  asio::awaitable<void> wait_until(const std::function<bool()>& done) {
    for (;;) {
      // Announced before `done` is looked at: a job answering meanwhile sees it and wakes this wait.
      read_waiters_.fetch_add(1);
      if (stop_.load() != Stop::None || done()) {
        read_waiters_.fetch_sub(1);
        co_return;
      }
      asio::steady_timer timer(strand_, asio::steady_timer::time_point::max());
      co_await sleep(timer);
      read_waiters_.fetch_sub(1);
    }
  }
  // A job of the transfer's read thread answered (from that thread): wakes a wait_until, if any;
  // nothing is posted while none waits (a read ahead of its batch usually answers first).
  void read_done() {
    if (read_waiters_.load() > 0) wake();
  }
  const asio::strand<asio::any_io_executor>& strand() const { return strand_; }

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
      for (auto* t : self->timers_) t->cancel();
    });
  }
  // On the strand: until `timer` expires or a wake cancels it.
  asio::awaitable<void> sleep(asio::steady_timer& timer) {
    timers_.push_back(&timer);
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    std::erase(timers_, &timer);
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
  std::vector<asio::steady_timer*> timers_;  // the waits in progress; touched on the strand only
  std::atomic<int> read_waiters_{0};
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

// The file a transfer sends and where it is read: its own read thread (source_file.h), whose jobs
// answer through the transfer's inbox, so no read waits on a runtime worker or the blocking pool.
struct Source {
  std::shared_ptr<FileReadThread> thread;
  std::shared_ptr<const SourceFile> file;
  std::shared_ptr<TransferInbox> inbox;
};

// Chunks [first, last) read on the read thread: shared with it, so a transfer that stops waiting
// leaves the read to the thread. `done` is set once the rest is filled.
struct ChunkRead {
  std::uint64_t first = 0;
  std::uint64_t last = 0;
  std::string bytes;
  lib::Status status;
  std::atomic<bool> done{false};
};

std::shared_ptr<ChunkRead> start_read(const Source& source, std::uint64_t first, std::uint64_t last,
                                      std::string buffer = {}) {
  auto read = std::make_shared<ChunkRead>();
  read->first = first;
  read->last = last;
  read->bytes = std::move(buffer);
  source.thread->run([file = source.file, inbox = source.inbox, read] {
    read->status = file->read_chunks(read->first, read->last, read->bytes);
    read->done.store(true);
    inbox->read_done();
  });
  return read;
}

// Waits on the transfer's strand until `read` answered or `over()` holds, whichever comes first (an
// end from outside always ends the wait); true when it answered.
asio::awaitable<bool> read_answered(TransferInbox& inbox, const ChunkRead& read, const std::function<bool()>& over) {
  const std::function<bool()> done = [&] { return read.done.load() || over(); };
  co_await inbox.wait_until(done);
  co_return read.done.load();
}

// Reads each listed chunk on the read thread (in order, one job each); nothing when the wait ended
// first. Each read's status says whether its chunk was read.
asio::awaitable<std::vector<std::shared_ptr<ChunkRead>>> read_listed_chunks(const Source& source,
                                                                            const std::vector<std::uint64_t>& indices,
                                                                            const std::function<bool()>& over) {
  std::vector<std::shared_ptr<ChunkRead>> reads;
  for (auto i : indices) reads.push_back(start_read(source, i, i + 1));
  // The jobs run in order: the last one's answer is every one's.
  if (!reads.empty() && !co_await read_answered(*source.inbox, *reads.back(), over)) reads.clear();
  co_return reads;
}

// The first failure among listed reads; success when every chunk was read.
lib::Status first_failure(const std::vector<std::shared_ptr<ChunkRead>>& reads) {
  for (const auto& r : reads) {
    if (!r->status.ok()) return r->status;
  }
  return {};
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
  Source source;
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

// Tells the peer that this side ended transfer `id` with `error`, as a receiver tells its sender: a
// FileResult [id, false, error] three times, 15 ms apart, which the peer's receiver reports as its
// failure with this reason; then a FileCancel, which ends it on a peer that reads no result from
// its sender. Send errors are ignored: the transfer has ended here already.
asio::awaitable<void> tell_peer_failed(const std::string& dest, const std::string& id, const std::string& error) {
  const FileResultMsg result{id, false, error};
  for (int i = 0; i < 3; ++i) {
    std::string text = file_datagram(RdpNotifyType::FileResult, result);
    (void)co_await send(dest, std::move(text));
    co_await file_transfer_pause(std::chrono::milliseconds(15));
  }
  std::string cancel = file_datagram(RdpNotifyType::FileCancel, id);
  (void)co_await send(dest, std::move(cancel));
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

  const std::function<bool()> ended = [&] { return stopped() != Stop::None; };

  // 1. Open the file on a read thread of the transfer's own; its size is fixed from here on. A
  // transfer ended meanwhile stops waiting at once, whatever the open does.
  Source source{nullptr, nullptr, p.inbox};
  {
    auto thread = FileReadThread::start();
    if (!thread.ok()) {
      utils::print_log_throttled(utils::LogLevel::WARNING, utils::LogCategory::Common, "file-reads-stuck",
                                 "[跨屏] not sending " + p.id + ": " + thread.error());
      remove_token();
      report("failed", 0, 0, thread.error());
      co_return;
    }
    source.thread = std::move(*thread);
    struct Opening {
      std::optional<lib::Result<std::shared_ptr<SourceFile>>> file;
      std::atomic<bool> done{false};
    };
    auto opening = std::make_shared<Opening>();
    source.thread->run([path = p.path, inbox = p.inbox, opening, closer = source.thread->shared()] {
      opening->file.emplace(SourceFile::open(path, closer));
      opening->done.store(true);
      inbox->read_done();
    });
    const std::function<bool()> opened = [&] { return opening->done.load(); };
    co_await p.inbox->wait_until(opened);
    if (const Stop s = stopped(); s != Stop::None) {
      report_stop(s, 0, 0);
      co_return;
    }
    if (!opening->file->ok()) {
      remove_token();
      report("failed", 0, 0, opening->file->error());
      co_return;
    }
    source.file = std::move(**opening->file);
  }
  const std::uint64_t size = source.file->size();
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
  // A failure of the file's reads ends the transfer on the peer's side too, with its reason.
  bool read_failed = false;
  // The file is read on the read thread a window's worth of chunks at a time (one call), the next
  // read under way while the batches of the one before it are sent: `current` holds the batch about
  // to go, `ahead` the chunks after it. Their two buffers and the batch's datagrams are kept.
  std::shared_ptr<ChunkRead> current;
  std::shared_ptr<ChunkRead> ahead;
  std::string spare;
  auto read_from = [&](std::uint64_t first) {
    return start_read(source, first, std::min(window.total_chunks(), first + kFileWindowChunks), std::move(spare));
  };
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
      if (!current || bend > current->last) {
        if (current) spare = std::move(current->bytes);
        current = ahead ? std::move(ahead) : read_from(bstart);
        (void)co_await read_answered(*p.inbox, *current, ended);
        if (stop_here()) break;
        if (!current->status.ok()) {
          error = std::make_pair(current->status.error(), window.transferred());
          read_failed = true;
          break;
        }
        if (current->last < window.total_chunks()) ahead = read_from(current->last);
      }
      for (std::uint64_t i = bstart; i < bend; ++i) {
        const std::size_t at = static_cast<std::size_t>((i - current->first) * kFileChunkSize);
        batch.add_chunk(i, std::string_view(current->bytes).substr(at, kFileChunkSize));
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
        auto got = co_await read_listed_chunks(source, outcome.resend, ended);
        if (stop_here()) break;
        if (auto st = first_failure(got); !st.ok()) {
          error = std::make_pair(st.error(), window.transferred());
          read_failed = true;
          break;
        }
        batch.clear();
        for (const auto& chunk : got) batch.add_chunk(chunk->first, chunk->bytes);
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
    if (read_failed) co_await tell_peer_failed(dest, p.id, error->first);
    co_return;
  }

  // 7. Wait for the receiver's result. Whatever ends the transfer from now on finds it in the table
  // (on_file_result, cancel_outgoing_file_transfer); one that came before the entry did is seen here.
  outgoing_files().put(p.id, OutgoingFileState{p.id, p.history_record_id, p.name, p.path, p.device_id, p.device_name,
                                               dest, started, source, size, 0, false});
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
  // during a re-send lets nothing more out. A read that has not answered is left to the read thread
  // once the transfer is cancelled (a result that ends it leaves the re-send waiting on its own
  // thread until the read returns).
  const std::function<bool()> over = [&] { return !awaiting_result(state.id); };
  // Indices past the end are not the file's; a chunk that cannot be read is left out. Read a
  // group at a time: the list is the peer's, and its length is not ours to hold in memory at once.
  std::erase_if(missing, [&](std::uint64_t i) { return i >= file_chunk_count(state.size); });
  for (std::size_t from = 0; from < missing.size(); from += kFileMissingLimit) {
    if (over()) co_return;
    std::vector<std::uint64_t> group(
        missing.begin() + static_cast<std::ptrdiff_t>(from),
        missing.begin() + static_cast<std::ptrdiff_t>(std::min(missing.size(), from + kFileMissingLimit)));
    auto got = co_await read_listed_chunks(state.source, group, over);
    for (const auto& chunk : got) {
      if (over()) co_return;
      if (is_file_version_change(chunk->status.error())) {
        // What the receiver holds is of the version opened; a chunk of another one would make a
        // file that never existed: the transfer fails on both sides instead.
        if (auto s = outgoing_files().take(state.id)) {
          (void)cancellers().take(state.id);
          notify_outgoing_file_transfer(state.id, s->name, s->path, "failed", s->size, s->size, s->started,
                                        chunk->status.error(), s->device_id, s->device_name);
          co_await tell_peer_failed(state.dest, state.id, chunk->status.error());
        }
        co_return;
      }
      if (!chunk->status.ok()) continue;
      (void)co_await send_file_chunk(state.dest, state.id, chunk->first, chunk->bytes);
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

// Starts a task of a transfer on its strand. The tasks report their own failures; an exception that
// escapes one is a fault worth a line in the log.
void spawn_on_strand(const asio::strand<asio::any_io_executor>& strand, asio::awaitable<void> task, const char* name) {
  asio::co_spawn(strand, std::move(task), [name](std::exception_ptr e) {
    if (!e) return;
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      utils::print_log(utils::LogLevel::ERROR, utils::LogCategory::Common, std::string(name) + " ended: " + ex.what());
    }
  });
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
  spawn_on_strand(strand, transfer_task(std::move(p), std::make_shared<FileTaskMark>()), "file transfer task");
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
  // On the transfer's strand, where its reads are waited for.
  auto strand = copy->source.inbox->strand();
  spawn_on_strand(strand, resend_missing_file_chunks(std::move(*copy), msg.missing, std::make_shared<FileTaskMark>()),
                  "file re-send");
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
