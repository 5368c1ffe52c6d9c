#include "service/remote_desk/files/source_file.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "service/remote_desk/files/file_msg.h"
#include "utils/fsutil.h"
#include "utils/log.h"

namespace service::remote_desk {

namespace {

bool same_time(const timespec& a, const timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }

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

}  // namespace

bool is_file_version_change(std::string_view error) { return error == kFileShrankText || error == kFileChangedText; }

// --- the file --------------------------------------------------------------------------------------

lib::Result<std::shared_ptr<SourceFile>> SourceFile::open(const std::string& path,
                                                          std::shared_ptr<FileReadThread::Shared> thread) {
  if (path.find('\0') != std::string::npos) return lib::fail(errno_text(EINVAL));
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return lib::fail(errno_text(errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const int e = errno;
    ::close(fd);
    return lib::fail(errno_text(e));
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return lib::fail(not_regular_text(st.st_mode));
  }
  // Watched before the version opened is noted: a write under way then is either in that look or
  // reported afterwards.
  auto writes = FileWriteWatch::start(fd);
  if (::fstat(fd, &st) != 0) {
    const int e = errno;
    writes.reset();
    ::close(fd);
    return lib::fail(errno_text(e));
  }
  return std::shared_ptr<SourceFile>(
      new SourceFile(fd, path, utils::held_still::look_of(st), std::move(writes), std::move(thread)));
}

lib::Status SourceFile::read_chunks(std::uint64_t first, std::uint64_t last, std::string& out) const {
  const std::uint64_t size = this->size();
  const std::uint64_t from = std::min(size, first * kFileChunkSize);
  const std::uint64_t len = std::min(size, last * kFileChunkSize) - from;
  out.resize(len);
  std::uint64_t done = 0;
  while (done < len) {
    const ssize_t n = ::pread(fd_, out.data() + done, len - done, static_cast<off_t>(from + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return lib::fail(errno_text(errno));
    }
    if (n == 0) return lib::fail(kFileShrankText);
    done += static_cast<std::uint64_t>(n);
  }
  return still_opened_version();
}

// The bytes just read are the version opened when, read after them, the open file has the size and
// modification time it had when opened (to the nanosecond), no write to it was reported since, and
// its path still names it. Where writes cannot be watched its change time must be unchanged too:
// a write that puts the modification time back moves only that (so does any change of metadata,
// which then fails the transfer as well: nothing else tells the two apart). A path that cannot be
// looked at just now (EIO, a share timing out) gives no verdict: only a path that names nothing, or
// another file, is a change.
lib::Status SourceFile::still_opened_version() const {
  struct stat st {};
  if (::fstat(fd_, &st) != 0) return lib::fail(errno_text(errno));
  const auto now = utils::held_still::look_of(st);
  if (now.size < opened_.size) return lib::fail(kFileShrankText);
  if (now.dev != opened_.dev || now.ino != opened_.ino || now.size != opened_.size ||
      !same_time(now.mtime, opened_.mtime))
    return lib::fail(kFileChangedText);
  const auto seen = writes_ ? writes_->seen() : FileWriteWatch::Seen::Unknown;
  if (seen == FileWriteWatch::Seen::Written) return lib::fail(kFileChangedText);
  if (seen == FileWriteWatch::Seen::Unknown && !same_time(now.ctime, opened_.ctime)) return lib::fail(kFileChangedText);
  if (::stat(path_.c_str(), &st) == 0) {
    const auto named = utils::held_still::look_of(st);
    if (named.dev != opened_.dev || named.ino != opened_.ino) return lib::fail(kFileChangedText);
  } else if (errno == ENOENT || errno == ENOTDIR) {
    return lib::fail(kFileChangedText);
  }
  return {};
}

// --- the thread ------------------------------------------------------------------------------------

namespace {
std::atomic<std::size_t> g_read_threads{0};
std::atomic<std::size_t> g_left_threads{0};
}  // namespace

struct FileReadThread::Shared {
  std::mutex m;
  std::condition_variable cv;
  std::deque<std::function<void()>> jobs;
  std::vector<int> closes;  // descriptors of this thread's files whose last reference went
  std::size_t files = 0;    // this thread's files not yet handed to `closes`
  bool owned = true;        // false once the last owner let go
  bool busy = false;        // a job or a close runs
  bool left = false;        // the owner let go with work left to do: counted in g_left_threads

  // What the owner leaves to the thread when it lets go: a job under way or waiting (which may hold
  // a file), a close, or a file still to close.
  bool work_left() const { return busy || !jobs.empty() || !closes.empty() || files > 0; }

  void serve() {
    ::pthread_setname_np(::pthread_self(), "file-read");
    std::unique_lock lk(m);
    for (;;) {
      cv.wait(lk, [&] { return !jobs.empty() || !closes.empty() || (!owned && files == 0); });
      if (!closes.empty()) {
        std::vector<int> fds;
        fds.swap(closes);
        busy = true;
        lk.unlock();
        for (const int fd : fds) ::close(fd);
        lk.lock();
        busy = false;
        continue;
      }
      if (!owned) {
        if (jobs.empty()) break;
        // Dropped unstarted, here: a file one holds is closed by this thread.
        std::deque<std::function<void()>> dropped;
        dropped.swap(jobs);
        lk.unlock();
        dropped.clear();
        lk.lock();
        continue;
      }
      std::function<void()> job = std::move(jobs.front());
      jobs.pop_front();
      busy = true;
      lk.unlock();
      try {
        job();
      } catch (const std::exception& e) {
        utils::print_log(utils::LogLevel::ERROR, utils::LogCategory::Common,
                         std::string("file read job ended: ") + e.what());
      }
      job = nullptr;  // what it holds goes before the thread is counted out
      lk.lock();
      busy = false;
    }
    if (left) g_left_threads.fetch_sub(1);
    g_read_threads.fetch_sub(1);
  }
};

lib::Result<std::shared_ptr<FileReadThread>> FileReadThread::start() {
  if (g_left_threads.load() >= kMaxLeftFileReadThreads) return lib::fail(kFileReadsStuckText);
  auto shared = std::make_shared<Shared>();
  g_read_threads.fetch_add(1);
  try {
    std::thread([shared] { shared->serve(); }).detach();
  } catch (const std::system_error& e) {
    g_read_threads.fetch_sub(1);
    return lib::fail(errno_text(e.code().value()));
  }
  return std::shared_ptr<FileReadThread>(new FileReadThread(std::move(shared)));
}

FileReadThread::~FileReadThread() {
  {
    std::lock_guard lk(s_->m);
    s_->owned = false;
    if (s_->work_left()) {
      s_->left = true;
      g_left_threads.fetch_add(1);
    }
  }
  s_->cv.notify_one();
}

SourceFile::SourceFile(int fd, std::string path, utils::held_still::Look opened, std::unique_ptr<FileWriteWatch> writes,
                       std::shared_ptr<FileReadThread::Shared> thread)
    : fd_(fd), path_(std::move(path)), opened_(opened), writes_(std::move(writes)), thread_(std::move(thread)) {
  std::lock_guard lk(thread_->m);
  ++thread_->files;
}

// Handed to the read thread: a close may wait as long as a read (a FUSE flush, an SMB server gone).
SourceFile::~SourceFile() {
  writes_.reset();
  {
    std::lock_guard lk(thread_->m);
    thread_->closes.push_back(fd_);
    --thread_->files;
  }
  thread_->cv.notify_one();
}

void FileReadThread::run(std::function<void()> job) {
  {
    std::lock_guard lk(s_->m);
    s_->jobs.push_back(std::move(job));
  }
  s_->cv.notify_one();
}

std::size_t file_read_threads() { return g_read_threads.load(); }

std::size_t file_read_threads_left() { return g_left_threads.load(); }

}  // namespace service::remote_desk
