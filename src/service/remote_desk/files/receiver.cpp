#include "service/remote_desk/files/receiver.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <limits>
#include <mutex>
#include <random>
#include <set>
#include <system_error>
#include <thread>

#include "global/globals.h"
#include "lib/runtime.h"
#include "lib/test_hook.h"
#include "service/remote_desk/files/events.h"
#include "service/remote_desk/files/names.h"
#include "service/remote_desk/files/tasks.h"
#include "service/remote_desk/session/pairing.h"
#include "service/remote_desk/session/reset.h"
#include "service/remote_desk/session/state.h"
#include "utils/base64.h"
#include "utils/fsutil.h"
#include "utils/log.h"

namespace service::remote_desk {

namespace asio = boost::asio;
namespace fs = std::filesystem;

// --- held indices --------------------------------------------------------------------------------

bool IndexRanges::contains(std::uint64_t i) const {
  auto it = ranges_.upper_bound(i);
  if (it == ranges_.begin()) return false;
  --it;
  return i < it->second;
}

bool IndexRanges::insert(std::uint64_t i) {
  if (contains(i)) return false;
  auto next = ranges_.upper_bound(i);
  const bool joins_next = next != ranges_.end() && next->first == i + 1;
  if (next != ranges_.begin()) {
    auto prev = std::prev(next);
    if (prev->second == i) {
      prev->second = joins_next ? next->second : i + 1;
      if (joins_next) ranges_.erase(next);
      ++count_;
      return true;
    }
  }
  if (joins_next) {
    const std::uint64_t end = next->second;
    ranges_.erase(next);
    ranges_[i] = end;
  } else {
    ranges_[i] = i + 1;
  }
  ++count_;
  return true;
}

bool IndexRanges::adjoins(std::uint64_t i) const {
  auto next = ranges_.upper_bound(i);
  if (next != ranges_.end() && next->first == i + 1) return true;
  return next != ranges_.begin() && std::prev(next)->second == i;
}

std::vector<std::uint64_t> IndexRanges::missing(std::uint64_t from, std::uint64_t to, std::size_t limit) const {
  std::vector<std::uint64_t> out;
  std::uint64_t i = from;
  auto it = ranges_.upper_bound(from);
  if (it != ranges_.begin()) {
    auto prev = std::prev(it);
    if (prev->second > i) i = prev->second;
  }
  while (i < to && out.size() < limit) {
    if (it != ranges_.end() && it->first <= i) {
      i = std::max(i, it->second);
      ++it;
      continue;
    }
    const std::uint64_t gap_end = it == ranges_.end() ? to : std::min(to, it->first);
    for (; i < gap_end && out.size() < limit; ++i) out.push_back(i);
  }
  return out;
}

namespace {

using utils::LogCategory;
using utils::LogLevel;

std::string errno_text(int e) { return utils::io_error_text(std::error_code(e, std::generic_category())); }

// Tests: chunk writes made to fail as a failing disk would.
std::mutex g_write_fault_mutex;
std::function<bool(std::uint64_t)> g_write_fault;
std::atomic<bool> g_write_fault_set{false};

bool write_fault_at(std::uint64_t offset) {
  if (!g_write_fault_set.load(std::memory_order_relaxed)) return false;
  std::lock_guard lk(g_write_fault_mutex);
  return g_write_fault && g_write_fault(offset);
}

// Tests: runs between the sweep's steps.
lib::TestHook<SweepStep, std::filesystem::path> g_sweep_hook;

// Tests: runs at the start of the finishing step.
lib::TestHook<> g_finish_hook;

// Tests: runs once a failed transfer's state has gone, before its report and result.
lib::TestHook<std::string> g_state_gone_hook;

// --- the writer thread ---------------------------------------------------------------------------

// ".orvantis-" followed by 16 lowercase hexadecimal digits and ".part": the name a receive gives its
// temporary file, and no other.
bool is_receive_temporary_name(std::string_view name) {
  constexpr std::string_view head = ".orvantis-";
  constexpr std::string_view tail = ".part";
  if (name.size() != head.size() + 16 + tail.size()) return false;
  if (name.substr(0, head.size()) != head || name.substr(name.size() - tail.size()) != tail) return false;
  for (char c : name.substr(head.size(), 16)) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// The temporaries of this process's receives, known by their identity (device and inode) from the
// moment one is created and locked until it has its name or is gone: the sweep of leftovers skips
// them whether or not their lock was granted (a receive whose lock was refused for a moment goes on
// without one, and a later sweep whose lock is granted must not take its file). Only the writer
// thread creates, names, discards and sweeps temporaries; the short lock lets tests count them.
class LiveTemporaries {
 public:
  void insert(std::pair<dev_t, ino_t> identity) {
    std::lock_guard lk(m_);
    live_.insert(identity);
  }
  void erase(std::pair<dev_t, ino_t> identity) {
    std::lock_guard lk(m_);
    live_.erase(identity);
  }
  bool contains(const struct stat& st) const {
    std::lock_guard lk(m_);
    return live_.count({st.st_dev, st.st_ino}) > 0;
  }
  std::size_t size() const {
    std::lock_guard lk(m_);
    return live_.size();
  }

 private:
  mutable std::mutex m_;
  std::set<std::pair<dev_t, ino_t>> live_;
};

LiveTemporaries& live_temporaries() {
  static auto* live = new LiveTemporaries();
  return *live;
}

// The partial file of one incoming transfer. Touched only on the writer thread, but for its first
// failure, which the receive states read (failed(), failure()) to stop taking the transfer's chunks.
struct ChunkSink {
  fs::path folder;
  fs::path temp;
  int fd = -1;
  std::pair<dev_t, ino_t> identity{};  // the temporary's, while fd is open (in live_temporaries)
  std::string error;                   // the first failure, set once (set_error); later writes are skipped

  bool discarded = false;  // once discarded, a late chunk never creates the file again

  // Keeps `e` unless a failure is known already: the first one is the reason given.
  void set_error(std::string e) {
    if (!error.empty()) return;
    std::lock_guard lk(error_mutex_);
    error = std::move(e);
    failed_.store(true, std::memory_order_release);
  }
  // From any thread.
  bool failed() const { return failed_.load(std::memory_order_acquire); }
  std::string failure() const {
    std::lock_guard lk(error_mutex_);
    return error;
  }

  bool open() {
    if (fd >= 0) return true;
    if (!error.empty() || discarded) return false;
    if (auto st = create_receive_folder(folder); !st.ok()) {
      set_error(st.error());
      return false;
    }
    std::random_device rd;
    for (int attempt = 0; attempt < 16; ++attempt) {
      char name[40];
      std::snprintf(name, sizeof name, ".orvantis-%08x%08x.part", rd(), rd());
      const fs::path candidate = folder / name;
      fd = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
      if (fd < 0) {
        if (errno != EEXIST) break;
        continue;
      }
      // A live temporary is known by the exclusive lock held on it for its whole life, not by its
      // path: the sweep of leftovers (of this process, or of another one sharing the folder) skips
      // any file whose lock it cannot take, however the folder was spelled. Another sweep may have
      // taken the new file before the lock: then it is gone, and another name is tried. A file
      // system that refuses locks (ENOLCK, EOPNOTSUPP, ...) receives all the same: the lock serves
      // the sweep alone, which keeps what it cannot lock.
      if (::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK) {
        ::close(fd);  // a sweep holds it, and removes it
        fd = -1;
        errno = EEXIST;
        continue;
      }
      struct stat st {};
      if (::fstat(fd, &st) != 0) {
        const int e = errno;
        ::close(fd);
        fd = -1;
        ::unlink(candidate.c_str());
        errno = e;
        break;
      }
      if (st.st_nlink > 0) {
        temp = candidate;
        identity = {st.st_dev, st.st_ino};
        live_temporaries().insert(identity);
        return true;
      }
      ::close(fd);  // a sweep removed it before the lock
      fd = -1;
      errno = EEXIST;
    }
    set_error(errno_text(errno));
    return false;
  }

  void write(std::uint64_t offset, const std::string& bytes) {
    if (!error.empty() || !open()) return;
    if (write_fault_at(offset)) {
      set_error(errno_text(EIO));
      return;
    }
    std::size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t n = ::pwrite(fd, bytes.data() + done, bytes.size() - done, static_cast<off_t>(offset + done));
      if (n < 0) {
        if (errno == EINTR) continue;
        set_error(errno_text(errno));
        return;
      }
      done += static_cast<std::size_t>(n);
    }
  }

  void discard() {
    discarded = true;
    if (fd >= 0) {
      live_temporaries().erase(identity);
      ::close(fd);
      fd = -1;
    }
    if (!temp.empty()) {
      ::unlink(temp.c_str());
      temp.clear();
    }
  }

  // Gives the finished file its name; the path written, or the error text (then nothing is kept).
  // A chunk that failed to be written is the reason given, never the size check it leads to.
  std::pair<fs::path, std::string> finish(const std::string& name, std::uint64_t size) {
    if (discarded) return {{}, error.empty() ? std::string(kSizeMismatchText) : error};
    if (!open() || !error.empty()) {
      discard();
      return {{}, error};
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
      set_error(errno_text(errno));
    } else if (static_cast<std::uint64_t>(st.st_size) != size) {
      set_error(kSizeMismatchText);
    }
    if (!error.empty()) {
      discard();
      return {{}, error};
    }
    // The descriptor, and so the lock, is kept until the file has its name: a temporary without
    // its lock is a leftover to any sweep.
    for (std::uint64_t n = 0;; ++n) {
      const fs::path candidate = folder / (n == 0 ? name : duplicate_file_name(name, n));
      if (::link(temp.c_str(), candidate.c_str()) == 0) {
        ::unlink(temp.c_str());
        return close_named(candidate);
      }
      int e = errno;
      if (e == EEXIST) {
        if (n == std::numeric_limits<std::uint64_t>::max()) {
          discard();
          return {{}, "no available duplicate file name"};
        }
        continue;
      }
      if (e != EPERM && e != EOPNOTSUPP && e != EXDEV && e != EMLINK && e != ENOSYS) {
        discard();
        return {{}, errno_text(e)};
      }
      // No hard links on this file system: claim the name with an empty file, then move the data
      // over it.
      const int claim = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
      if (claim < 0) {
        e = errno;
        if (e == EEXIST) continue;
        discard();
        return {{}, errno_text(e)};
      }
      ::close(claim);
      if (::rename(temp.c_str(), candidate.c_str()) != 0) {
        e = errno;
        ::unlink(candidate.c_str());
        discard();
        return {{}, errno_text(e)};
      }
      return close_named(candidate);
    }
  }

 private:
  // The data is under its final name: closes it (a failed close loses the data, so the file goes).
  std::pair<fs::path, std::string> close_named(const fs::path& named) {
    temp.clear();
    live_temporaries().erase(identity);
    if (::close(std::exchange(fd, -1)) != 0) {
      set_error(errno_text(errno));
      ::unlink(named.c_str());
      return {{}, error};
    }
    return {named, {}};
  }
  mutable std::mutex error_mutex_;
  std::atomic<bool> failed_{false};
};

// At most this many chunks in one run (consecutive chunks written with one call): one batch.
constexpr std::uint64_t kRunChunks = kFileBatchChunks;
constexpr std::size_t kRunBytes = kRunChunks * kFileChunkSize;
// Written runs' buffers kept for the next runs.
constexpr std::size_t kSpareRunBuffers = 16;

// The one writer thread of every incoming file. Chunks wait in a queue bounded in bytes, so memory
// does not grow with the file when the disk is slower than the network: a chunk that finds the
// queue full is refused, and the receiver leaves it unheld, so the sender's next batch
// acknowledgement or FileMissing asks for it again. Nothing is lost and nobody waits.
class FileWriter {
 public:
  static FileWriter& get() {
    static auto* w = new FileWriter();
    return *w;
  }
  // Room for `bytes` more chunk bytes, unless kWriterQueueBytes are already waiting or reserved;
  // false when refused. Reserved bytes are handed over with post_chunks or given back with release.
  bool try_reserve(std::size_t bytes) {
    std::size_t queued = queued_bytes_.load(std::memory_order_relaxed);
    do {
      if (queued + bytes > limit_.load(std::memory_order_relaxed) && queued > 0) return false;
    } while (!queued_bytes_.compare_exchange_weak(queued, queued + bytes, std::memory_order_relaxed));
    return true;
  }
  void release(std::size_t bytes) { queued_bytes_.fetch_sub(bytes, std::memory_order_relaxed); }
  // A buffer of a run already written (its size is kept), or an empty one.
  std::string take_buffer() {
    std::lock_guard lk(m_);
    if (spare_.empty()) return {};
    std::string b = std::move(spare_.back());
    spare_.pop_back();
    return b;
  }
  // Queues reserved chunk bytes to be written at `offset` of `sink`.
  void post_chunks(std::shared_ptr<ChunkSink> sink, std::uint64_t offset, std::string bytes) {
    {
      std::lock_guard lk(m_);
      jobs_.push_back(Job{std::move(sink), offset, std::move(bytes), {}});
      if (!sleeping_) return;  // the thread is busy and takes everything queued when done
    }
    cv_.notify_one();
  }
  // Queues other work (finishing, discarding); always accepted, in order with the chunks.
  void post(std::function<void()> job) {
    {
      std::lock_guard lk(m_);
      jobs_.push_back(Job{nullptr, 0, {}, std::move(job)});
    }
    cv_.notify_one();
  }
  void wait_idle() {
    std::unique_lock lk(m_);
    idle_cv_.wait(lk, [&] { return jobs_.empty() && !busy_; });
  }
  // As wait_idle, for at most `limit`; false when the writer was still busy then.
  bool wait_idle_for(std::chrono::milliseconds limit) {
    std::unique_lock lk(m_);
    return idle_cv_.wait_for(lk, limit, [&] { return jobs_.empty() && !busy_; });
  }
  void set_limit(std::size_t bytes) { limit_.store(bytes); }
  FileWriterQueueFigures figures() {
    std::lock_guard lk(m_);
    FileWriterQueueFigures f;
    f.counted_bytes = queued_bytes_.load(std::memory_order_relaxed);
    f.jobs = jobs_.size();
    for (const auto& j : jobs_) f.held_bytes += j.bytes.capacity();
    return f;
  }
  // Tests: while held, the thread takes no work (as if the disk stalled).
  void hold(bool held) {
    {
      std::lock_guard lk(m_);
      held_ = held;
    }
    cv_.notify_one();
  }

 private:
  struct Job {
    std::shared_ptr<ChunkSink> sink;  // a chunk: `bytes` at `offset` of `sink`
    std::uint64_t offset = 0;
    std::string bytes;
    std::function<void()> other;  // anything else
  };

  FileWriter() {
    std::thread([this] { run(); }).detach();
  }
  void run() {
    ::pthread_setname_np(::pthread_self(), "file-writer");
    std::deque<Job> batch;
    for (;;) {
      {
        std::unique_lock lk(m_);
        sleeping_ = true;
        cv_.wait(lk, [&] { return !jobs_.empty() && !held_; });
        sleeping_ = false;
        batch.swap(jobs_);
        busy_ = true;
      }
      for (auto& job : batch) {
        try {
          if (job.sink) {
            job.sink->write(job.offset, job.bytes);
          } else if (job.other) {
            job.other();
          }
        } catch (const std::exception& e) {
          utils::print_log_throttled(LogLevel::WARNING, LogCategory::Common, "peer-file-writer",
                                     std::string("file writer: ") + e.what());
        }
        if (job.sink) {
          release(job.bytes.size());
          std::lock_guard lk(m_);
          if (job.bytes.capacity() >= kRunBytes && spare_.size() < kSpareRunBuffers) {
            spare_.push_back(std::move(job.bytes));
          }
        }
      }
      batch.clear();
      {
        std::lock_guard lk(m_);
        busy_ = false;
        if (jobs_.empty()) idle_cv_.notify_all();
      }
    }
  }
  std::mutex m_;
  std::condition_variable cv_;
  std::condition_variable idle_cv_;
  std::deque<Job> jobs_;
  std::vector<std::string> spare_;
  std::atomic<std::size_t> queued_bytes_{0};
  std::atomic<std::size_t> limit_{kWriterQueueBytes};
  bool busy_ = false;
  bool sleeping_ = false;
  bool held_ = false;
};

// --- receive states ------------------------------------------------------------------------------

struct FileReceiveState {
  IncomingInfo info;
  std::uint64_t total_chunks = 0;
  IndexRanges held;
  std::uint64_t received = 0;
  TransferSpeedSmoother speed;
  std::shared_ptr<ChunkSink> sink;
  // Every chunk is held and the writer is giving the file its name: the state stays until the
  // result is cached, so a repeated FileStart or FileEnd starts nothing, and nothing else may end it.
  bool finishing = false;
  // Consecutive chunks decoded straight into one buffer, [run_first, run_first + run_chunks), their
  // bytes reserved in the writer's queue and handed to it in one piece (flush_run).
  std::string run;
  std::uint64_t run_first = 0;
  std::uint64_t run_chunks = 0;
  std::size_t run_bytes = 0;
};

// Hands the run to the writer (it is held already). Only its bytes are counted against the queue's
// bound, so what waits holds little more than that: a run that fills less than half of its buffer
// goes as a copy of its bytes, and the buffer stays for the state's next run.
void flush_run(FileReceiveState& s) {
  if (s.run_chunks == 0) return;
  std::string bytes;
  if (s.run_bytes * 2 < s.run.capacity()) {
    bytes.assign(s.run.data(), s.run_bytes);
  } else {
    s.run.resize(s.run_bytes);
    bytes = std::move(s.run);
    s.run = std::string();
  }
  FileWriter::get().post_chunks(s.sink, s.run_first * kFileChunkSize, std::move(bytes));
  s.run_chunks = 0;
  s.run_bytes = 0;
}

// Gives the run's reservation back (the transfer ends without it).
void drop_run(FileReceiveState& s) {
  if (s.run_chunks == 0) return;
  FileWriter::get().release(s.run_bytes);
  s.run_chunks = 0;
  s.run_bytes = 0;
}

std::mutex g_incoming_mutex;
std::map<std::string, FileReceiveState>& incoming() {
  static auto* m = new std::map<std::string, FileReceiveState>();
  return *m;
}

void discard_sink(std::shared_ptr<ChunkSink> sink) {
  if (!sink) return;
  FileWriter::get().post([sink] { sink->discard(); });
}

// A transfer that ends without its file: the unwritten run is dropped, the partial file deleted.
void discard_state(FileReceiveState& s) {
  drop_run(s);
  discard_sink(s.sink);
}

// Takes a state that is still receiving (a finishing one ends only with its result). Called with
// g_incoming_mutex held.
std::optional<FileReceiveState> take_incoming_locked(const std::string& id) {
  auto it = incoming().find(id);
  if (it == incoming().end() || it->second.finishing) return std::nullopt;
  FileReceiveState s = std::move(it->second);
  incoming().erase(it);
  return s;
}

// The final report of an incoming transfer whose state is gone, made where the transfer ended (its
// elapsed time and speed are taken now): the history record only goes to the history writer's
// queue, so the endpoint's receive thread and the session loop never wait on the disk here.
void report_incoming_final(IncomingInfo info, std::string status, std::uint64_t transferred, std::string path,
                           std::optional<std::string> error, bool error_by_peer = false) {
  notify_file_transfer_with_path(info, "receive", status, transferred, path, error, error_by_peer);
}

asio::awaitable<void> send_file_result_marked(std::string peer_addr, std::string id, bool ok,
                                              std::optional<std::string> error, std::shared_ptr<FileTaskMark>) {
  co_await send_file_result(std::move(peer_addr), std::move(id), ok, std::move(error));
}

// Sends the result from the runtime, counted as running from now on (not only once it starts).
void spawn_file_result(std::string peer_addr, std::string id, bool ok, std::optional<std::string> error) {
  lib::Runtime::global().spawn(send_file_result_marked(std::move(peer_addr), std::move(id), ok, std::move(error),
                                                       std::make_shared<FileTaskMark>()),
                               "file result");
}

template <class P>
asio::awaitable<void> answer(const std::string& source, RdpNotifyType type, const P& payload) {
  std::string dest = get_peer_dest_text(source);
  std::string text = file_datagram(type, payload);
  (void)co_await send_session_datagram(std::move(dest), std::move(text));
}

// What a new transfer of `source` starts with; nothing when `source` is not the session's peer
// (any more) or the session is being reset: its end would find nothing of a state made now, and the
// state would hold a slot and a partial file until the next reset. Called with g_incoming_mutex
// held, which the reset's end of the transfers takes after it began.
std::optional<IncomingInfo> new_incoming_info(const std::string& id, const std::string& name,
                                              const std::string& source) {
  if (!file_id_acceptable(id) || session_reset_running() || file_transfers_closed()) return std::nullopt;
  IncomingInfo info;
  const bool from_peer = RDP_CONF().read([&](const RdpConf& c) {
    if (c.peer.addr.empty() || c.peer.addr != source) return false;
    info.device_id = c.peer.device_id;
    info.device_name = c.peer.name;
    return true;
  });
  if (!from_peer) return std::nullopt;
  info.id = id;
  info.name = name;
  info.history_record_id = id;
  info.started = mono_now();
  return info;
}

// Creates the state of a new id (FileName or FileStart). Called with g_incoming_mutex held.
FileReceiveState* create_state(const std::string& id, const std::string& name, const std::string& source) {
  if (incoming().size() >= kMaxIncomingTransfers) return nullptr;
  auto info = new_incoming_info(id, name, source);
  if (!info) return nullptr;
  FileReceiveState s;
  s.info = std::move(*info);
  s.speed = TransferSpeedSmoother(s.info.started);
  s.sink = std::make_shared<ChunkSink>();
  s.sink->folder = global::RDP_FILE_FOLDER();
  return &incoming().emplace(id, std::move(s)).first->second;
}

}  // namespace

void on_file_name(const FileNameMsg& m, const std::string& source) {
  std::lock_guard lk(g_incoming_mutex);
  if (incoming().count(m.id)) return;
  if (get_cached_file_result(m.id)) return;  // finished here: a late name starts nothing
  create_state(m.id, m.name, source);
}

asio::awaitable<void> on_file_start(const FileStartMsg& m, const std::string& source) {
  // The result cache is read under the same lock that the writer holds while it caches a result
  // and drops the state, so an id is always either receiving, finishing or finished here.
  std::optional<CachedFileResult> finished;
  // A FileStart whose numbers disagree: the transfer it announces fails, and nothing of it is kept.
  std::optional<FileReceiveState> refused;
  {
    std::lock_guard lk(g_incoming_mutex);
    auto it = incoming().find(m.id);
    const bool existed = it != incoming().end();
    if (existed && it->second.finishing) co_return;  // its result follows when the write ends
    if (!existed) finished = get_cached_file_result(m.id);
    if (!finished && m.total_chunks != file_chunk_count(m.size)) {
      if (existed) {
        refused = take_incoming_locked(m.id);
      } else if (auto info = new_incoming_info(m.id, m.name, source)) {
        refused.emplace();
        refused->info = std::move(*info);
      }
      if (!refused) co_return;
      refused->info.size = m.size;
      refused->info.history_record_id = m.history_record_id;
      // Known before the state goes: a repeat is answered with it and starts nothing.
      cache_file_result(m.id, false, std::string(kChunkCountMismatchText));
    } else if (!finished) {
      FileReceiveState* s = existed ? &it->second : create_state(m.id, m.name, source);
      if (!s) {
        if (incoming().size() >= kMaxIncomingTransfers) {
          utils::print_log_throttled(LogLevel::WARNING, LogCategory::Common, "peer-file-too-many",
                                     "[跨屏] too many incoming file transfers at once, refusing " + m.id);
        }
        co_return;
      }
      // The numbers are fixed once chunks are held: a changed size would no longer match them.
      if (s->held.count() == 0) {
        s->total_chunks = m.total_chunks;
        s->info.size = m.size;
      }
      s->info.history_record_id = m.history_record_id;
      if (!existed) notify_file_transfer_with_path(s->info, "receive", "started", 0, "", std::nullopt);
      co_return;
    }
  }
  if (refused) {
    g_state_gone_hook(m.id);
    utils::print_log_throttled(LogLevel::WARNING, LogCategory::Common, "peer-file-refused",
                               "[跨屏] refusing incoming file " + m.id + ": " + kChunkCountMismatchText);
    discard_state(*refused);
    report_incoming_final(refused->info, "failed", 0, "", std::string(kChunkCountMismatchText));
    std::optional<std::string> error = std::string(kChunkCountMismatchText);
    co_await send_file_result(source, m.id, false, std::move(error));
    co_return;
  }
  // Finished here already: the sender still waits for the result, so it gets it again.
  std::optional<std::string> error = finished->error;
  co_await send_file_result(source, m.id, finished->ok, std::move(error));
}

namespace {

// Ends an incoming transfer that failed while receiving: its state goes at once, with its failed
// result cached, so a repeated FileStart is answered with it and starts nothing. A chunk that did
// not decode reports nothing received (its result is sent afterwards); the sender's own failure
// (`by_sender`) reports what was received and marks the reason as the peer's. False when there was
// none.
bool drop_failed_transfer(const std::string& id, const std::optional<std::string>& error, bool by_sender = false) {
  std::optional<FileReceiveState> s;
  {
    std::lock_guard lk(g_incoming_mutex);
    s = take_incoming_locked(id);
    if (!s) return false;
    cache_file_result(id, false, error);
  }
  g_state_gone_hook(id);
  discard_state(*s);
  const std::uint64_t received = by_sender ? s->received : 0;
  report_incoming_final(std::move(s->info), "failed", received, "", error, by_sender);
  return true;
}

// Takes one chunk: checks it against the transfer, queues it for the writer and reports progress.
// Fails with kDamagedDataText when the chunk is not Base64 (the transfer must fail then).
lib::Status take_chunk(const std::string& id, std::uint64_t index, std::string_view data) {
  // A chunk that is not taken is still checked: text that is not Base64 fails the transfer.
  const auto check_only = [&]() -> lib::Status {
    if (auto r = utils::base64_decode_to(data, nullptr, 0); !r.ok()) return lib::fail(kDamagedDataText);
    return {};
  };
  std::lock_guard lk(g_incoming_mutex);
  auto it = incoming().find(id);
  if (it == incoming().end()) return {};  // nothing to fail: the chunk is dropped whatever it holds
  FileReceiveState& s = it->second;
  // The file cannot be saved any more: the transfer fails with the write's reason, nothing more is
  // taken. (A finishing transfer ends with its own result.)
  if (s.sink->failed() && !s.finishing) return lib::fail(s.sink->failure());
  if (index >= s.total_chunks || s.held.contains(index)) return check_only();
  // The held ranges are bounded in number, not in span: a sender's unacknowledged batches need not
  // be neighbours (one waiting for a re-sent chunk stays pending while later ones complete and new
  // ones go out), so a chunk far past the lowest missing one is normal. Only the gaps a sender
  // leaves open cost ranges, and ours leaves at most 16 per pending batch. A chunk that would open
  // a range beyond kMaxHeldRanges is dropped (asked for again); one next to a held chunk is always
  // taken, so the gaps still close.
  if (s.held.ranges() >= kMaxHeldRanges && !s.held.adjoins(index)) return check_only();
  const std::uint64_t length = file_chunk_length(s.info.size, index);
  if (length == 0) return check_only();  // past the end of the announced size
  // Refused by a full writer queue: left unheld, so it is asked for again.
  if (!FileWriter::get().try_reserve(length)) return check_only();
  // The chunk joins the run when it is the run's next one, else it starts a new run.
  if (s.run_chunks > 0 && (index != s.run_first + s.run_chunks || s.run_chunks == kRunChunks)) flush_run(s);
  if (s.run_chunks == 0) {
    s.run_first = index;
    if (s.run.size() < kRunBytes) {
      s.run = FileWriter::get().take_buffer();
      s.run.resize(kRunBytes);
    }
  }
  auto decoded = utils::base64_decode_to(data, s.run.data() + s.run_bytes, length);
  if (!decoded.ok() || *decoded != length) {
    FileWriter::get().release(length);
    if (!decoded.ok()) return lib::fail(kDamagedDataText);
    return {};  // a chunk of another length than its index must have: dropped, asked for again
  }
  ++s.run_chunks;
  s.run_bytes += length;
  if (s.run_chunks == kRunChunks) flush_run(s);
  s.held.insert(index);
  s.received += length;
  const bool all_in = s.received >= s.info.size;
  if (s.held.count() % kFileBatchChunks == 0 || all_in) {
    s.speed.update(s.received, all_in);
    notify_transfer_progress(TransferReport{s.info.id, s.info.name, "", "receive", "progress", s.info.size, s.received,
                                            s.info.started, std::nullopt},
                             s.speed);
  }
  return {};
}

}  // namespace

asio::awaitable<void> on_file_data(const FileDataMsg& m, const std::string& source) {
  const lib::Status taken = take_chunk(m.id, m.index, m.data);
  if (!taken.ok() && drop_failed_transfer(m.id, taken.error())) {
    std::optional<std::string> result_error = taken.error();  // named: no temporaries in a co_await
    co_await send_file_result(source, m.id, false, std::move(result_error));
  }
}

namespace {

// The answer to a FileBatchEnd; nothing without a receive state.
std::optional<FileBatchAckMsg> batch_ack_of(const FileBatchEndMsg& m) {
  std::lock_guard lk(g_incoming_mutex);
  auto it = incoming().find(m.id);
  if (it == incoming().end()) return std::nullopt;
  auto& s = it->second;
  flush_run(s);  // the batch's chunks go to the disk now, whatever came of the batch
  return FileBatchAckMsg{m.id, m.start, m.end,
                         s.held.missing(m.start, std::min(m.end, s.total_chunks), kFileBatchChunks * 2)};
}

asio::awaitable<void> send_answer_text(std::string dest, std::string text) {
  (void)co_await send_session_datagram(std::move(dest), std::move(text));
}

}  // namespace

asio::awaitable<void> on_file_batch_end(const FileBatchEndMsg& m, const std::string& source) {
  auto ack = batch_ack_of(m);
  if (!ack) co_return;
  co_await answer(source, RdpNotifyType::FileBatchAck, *ack);
}

void on_file_batch_end_now(const FileBatchEndMsg& m, const std::string& source, const SessionSendNow& send_now) {
  auto ack = batch_ack_of(m);
  if (!ack) return;
  std::string dest = get_peer_dest_text(source);
  std::string text = file_datagram(RdpNotifyType::FileBatchAck, *ack);
  if (send_now && send_now(dest, text).ok()) return;
  // Not sent at once (a full socket buffer): the runtime sends it, waiting as the loop would.
  lib::Runtime::global().spawn(send_answer_text(std::move(dest), std::move(text)), "file batch ack");
}

namespace {

// The finishing step, on the writer thread: names the file, then caches the result and drops the
// state, reports and answers. Whatever fails on the way (a throw included) ends as a failed result
// that is cached and answered, with the state gone: a state left finishing would hold its slot for
// good, and neither cancel nor the session's end may take it.
void finish_incoming_file(IncomingInfo info, ChunkSink& sink, std::uint64_t received, const std::string& source) {
  const std::string id = info.id;
  std::string error;
  std::string written_name;
  std::string written_path;
  try {
    g_finish_hook();
    if (received != info.size) {
      sink.discard();
      error = kSizeMismatchText;
    } else {
      auto [path, e] = sink.finish(received_file_name(info.name), info.size);
      error = std::move(e);
      if (error.empty()) {
        try {
          written_name = sjson::lossy_utf8(path.filename().string());
          written_path = sjson::lossy_utf8(path.string());
        } catch (...) {
          ::unlink(path.c_str());  // reported failed: not kept
          throw;
        }
      }
    }
  } catch (const std::exception& e) {
    utils::print_log_throttled(LogLevel::WARNING, LogCategory::Common, "peer-file-save",
                               "[跨屏] saving incoming file " + info.id + ": " + e.what());
    sink.discard();
    error = kBackgroundTaskFailedText;
  } catch (...) {
    sink.discard();
    error = kBackgroundTaskFailedText;
  }
  const std::optional<std::string> result_error = error.empty() ? std::nullopt : std::optional(error);
  {
    // The result is known before the state goes: a repeat finds one or the other, never neither.
    std::lock_guard lk(g_incoming_mutex);
    try {
      cache_file_result(id, error.empty(), result_error);
    } catch (...) {
      // the state goes all the same; a repeated FileEnd then finds neither and waits for the result
    }
    incoming().erase(id);
  }
  if (error.empty()) {
    info.name = std::move(written_name);
    report_incoming_final(std::move(info), "completed", received, std::move(written_path), std::nullopt);
  } else {
    const std::uint64_t size = info.size;
    report_incoming_final(std::move(info), "failed", size, "", error);
  }
  spawn_file_result(source, id, error.empty(), result_error);
}

}  // namespace

asio::awaitable<void> on_file_end(const std::string& id, const std::string& source) {
  std::optional<std::vector<std::uint64_t>> missing;
  std::optional<CachedFileResult> finished;
  // What the writer needs to finish the file; copied when this FileEnd starts the finishing.
  std::optional<IncomingInfo> info;
  std::shared_ptr<ChunkSink> sink;
  std::uint64_t received = 0;
  {
    std::lock_guard lk(g_incoming_mutex);
    auto it = incoming().find(id);
    if (it == incoming().end()) {
      finished = get_cached_file_result(id);
    } else if (it->second.finishing) {
      co_return;  // the result is sent when the write ends
    } else {
      FileReceiveState& s = it->second;
      missing = s.held.missing(0, s.total_chunks, kFileMissingLimit);
      if (missing->empty()) {
        flush_run(s);  // the last chunks reach the writer before the finishing below
        s.finishing = true;
        info = s.info;
        sink = s.sink;
        received = s.received;
      }
    }
  }
  if (finished) {
    std::optional<std::string> error = finished->error;
    co_await send_file_result(source, id, finished->ok, std::move(error));
    co_return;
  }
  if (!missing) co_return;
  if (!missing->empty()) {
    const FileMissingMsg ask{id, std::move(*missing)};
    co_await answer(source, RdpNotifyType::FileMissing, ask);
    co_return;
  }
  // The writer finishes the file after the chunks queued before, then answers from the runtime.
  FileWriter::get().post([info = std::move(*info), sink = std::move(sink), received, source,
                          mark = std::make_shared<FileTaskMark>()]() mutable {
    finish_incoming_file(std::move(info), *sink, received, source);
  });
}

asio::awaitable<void> send_file_result(std::string peer_addr, std::string id, bool ok,
                                       std::optional<std::string> error) {
  const FileTaskMark mark;
  cache_file_result(id, ok, error);
  const std::string dest = get_peer_dest_text(peer_addr);
  const std::string text = file_datagram(RdpNotifyType::FileResult, FileResultMsg{id, ok, error});
  for (int i = 0; i < 3; ++i) {
    std::string d = dest, t = text;
    (void)co_await send_session_datagram(std::move(d), std::move(t));
    co_await file_transfer_pause(std::chrono::milliseconds(15));
  }
}

void receive_file_data(const std::string& id, std::uint64_t index, std::string_view data, const std::string& source) {
  const lib::Status taken = take_chunk(id, index, data);
  if (taken.ok() || !drop_failed_transfer(id, taken.error())) return;
  spawn_file_result(source, id, false, taken.error());
}

bool fail_incoming_file_transfer_by_sender(const std::string& id, const std::optional<std::string>& error) {
  return drop_failed_transfer(id, error, true);
}

bool cancel_incoming_file_transfer(const std::string& id, const std::optional<std::string>& error) {
  std::optional<FileReceiveState> s;
  {
    // A finishing transfer is past cancelling: its file is being named and its result follows.
    std::lock_guard lk(g_incoming_mutex);
    s = take_incoming_locked(id);
  }
  if (!s) return false;
  discard_state(*s);
  const std::uint64_t received = s->received;
  report_incoming_final(std::move(s->info), "cancelled", received, "", error);
  return true;
}

namespace {

// Ends every incoming transfer still receiving with one final report of `status`; those whose file
// is being named end with their own result. Ended and marked under one lock: a late message of one
// of them finds the mark, never a gap in which it could start the transfer again.
void end_receiving_transfers(const char* status, const std::optional<std::string>& error) {
  std::map<std::string, FileReceiveState> all;
  {
    std::lock_guard lk(g_incoming_mutex);
    for (auto it = incoming().begin(); it != incoming().end();) {
      if (it->second.finishing) {
        ++it;  // its file is being named: it ends with its own result
        continue;
      }
      mark_file_transfer_cancelled(it->first);
      all.insert(incoming().extract(it++));
    }
  }
  for (auto& [id, s] : all) {
    discard_state(s);
    report_incoming_final(std::move(s.info), status, s.received, "", error);
  }
}

}  // namespace

void terminate_incoming_file_transfers(const std::optional<std::string>& error) {
  end_receiving_transfers("cancelled", error);
}

bool end_incoming_file_transfers_for_quit(const std::string& error, std::chrono::milliseconds limit) {
  end_receiving_transfers("failed", error);
  // The partial files go, and the files being named get their names and reports, on the writer.
  return FileWriter::get().wait_idle_for(limit);
}

void remove_stale_receive_temporaries(const std::filesystem::path& folder) {
  if (folder.empty()) return;
  FileWriter::get().post([folder] {
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) return;
    const uid_t me = ::geteuid();
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
      const fs::path p = it->path();
      if (!is_receive_temporary_name(p.filename().native())) continue;
      struct stat st {};
      // Ours only: a regular file (never what a link points to) of this account.
      if (::lstat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != me) continue;
      // A receive of this process: kept, whether or not its lock was granted.
      if (live_temporaries().contains(st)) continue;
      // Left behind only: a live receive (here or in another process) holds the file's lock. The
      // lock is held across the unlink, and the name must still be the file locked.
      // A file it cannot lock (a live one, or a file system that refuses locks) is kept.
      g_sweep_hook(SweepStep::Examined, p);
      // Opened for writing: where flock is a whole-file byte-range lock (NFS), an exclusive one needs
      // it. Never blocking (a named pipe put in its place), never through a link. A file this account
      // may not write is locked as it can be (read-only: a local file system grants that).
      int fd = ::open(p.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
      if (fd < 0 && errno == EACCES) fd = ::open(p.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
      if (fd < 0) continue;
      struct stat locked {};
      const bool stale = ::flock(fd, LOCK_EX | LOCK_NB) == 0 && ::fstat(fd, &locked) == 0 &&
                         locked.st_dev == st.st_dev && locked.st_ino == st.st_ino && locked.st_nlink > 0;
      if (stale) g_sweep_hook(SweepStep::Locked, p);
      const bool removed = stale && ::unlink(p.c_str()) == 0;
      ::close(fd);
      if (removed) {
        utils::print_log(LogLevel::INFO, LogCategory::Common,
                         "[跨屏] removed a partial file left by an interrupted receive: " + p.string());
      }
    }
  });
}

std::size_t live_receive_temporaries_for_tests() { return live_temporaries().size(); }

bool incoming_file_transfer_known(const std::string& id) {
  std::lock_guard lk(g_incoming_mutex);
  return incoming().count(id) > 0;
}

void set_receive_sweep_hook_for_tests(std::function<void(SweepStep, const std::filesystem::path&)> hook) {
  g_sweep_hook.set(std::move(hook));
}

void set_file_state_gone_hook_for_tests(std::function<void(const std::string&)> hook) {
  g_state_gone_hook.set(std::move(hook));
}

std::size_t incoming_count() {
  std::lock_guard lk(g_incoming_mutex);
  return incoming().size();
}

void wait_for_file_writer_idle() { FileWriter::get().wait_idle(); }

void set_file_writer_queue_limit_for_tests(std::size_t bytes) { FileWriter::get().set_limit(bytes); }

FileWriterQueueFigures file_writer_queue_for_tests() { return FileWriter::get().figures(); }

void set_file_chunk_write_fault_for_tests(std::function<bool(std::uint64_t)> fails) {
  std::lock_guard lk(g_write_fault_mutex);
  g_write_fault_set.store(static_cast<bool>(fails));
  g_write_fault = std::move(fails);
}

void set_file_finish_hook_for_tests(std::function<void()> hook) { g_finish_hook.set(std::move(hook)); }

void hold_file_writer_for_tests(bool held) { FileWriter::get().hold(held); }

}  // namespace service::remote_desk
