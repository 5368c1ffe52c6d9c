// What is sent is one version of the file: a file that another program changes while it is sent
// fails the transfer on both sides with the reason, and no byte of the new version leaves.
//
// Times may have whole seconds (FAT, exFAT; vfat's change time is its modification time): there a
// rewrite of the same size within the second shows no change in stat. The rewrites here are seen by
// stat whatever the clock's grain: the source's modification time is set a day back before it is
// sent, and where a rewrite puts it back, the rewrite waits until the change time it leaves differs
// from the one the transfer opened, as does each change of metadata alone, which fails nothing.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>

#include "service/remote_desk/files/source_file.h"
#include "service/remote_desk/files/write_watch.h"
#include "unit/files/file_fixture.h"
#include "unit/files/syscall_faults.h"

namespace files_test {
namespace {

constexpr const char* kChanged = "the file changed while it was being sent";
constexpr const char* kShrank = "the file became shorter while it was being sent";

struct timespec change_time(const std::filesystem::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0);
  return st.st_ctim;
}
bool same(const timespec& a, const timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }

// Writes `bytes` over the start of the file, in place (no truncation, same descriptor kind as a
// save without a rename).
void write_in_place(const std::filesystem::path& p, const std::string& bytes, int extra_flags = 0) {
  const int fd = ::open(p.c_str(), O_WRONLY | extra_flags);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::pwrite(fd, bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
  ::close(fd);
}

// Repeats `change` until the file's change time differs from `opened_ctime` (it counts in the
// clock's coarse steps), so what `change` did is seen by stat whatever the grain.
void until_change_time_moves(const std::filesystem::path& p, const timespec& opened_ctime,
                             const std::function<void()>& change) {
  for (int i = 0; i < 30000; ++i) {
    change();
    if (!same(change_time(p), opened_ctime)) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ADD_FAILURE() << "the change time never moved";
}

// Sets the file's modification time to `mtime`.
void set_mtime(const std::filesystem::path& p, const timespec& mtime) {
  const timespec times[2] = {{0, UTIME_OMIT}, mtime};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
}

class ChangedSource : public FileTest {
 protected:
  // The file to send at `path`: `bytes`, its modification time a day back.
  std::filesystem::path source(const std::string& name, const std::string& bytes) {
    const auto p = write_source(name, bytes);
    set_mtime(p, day_back_);
    return p;
  }
  // The transfer's FileData payloads as (index, bytes).
  std::vector<std::pair<std::uint64_t, std::string>> sent_chunks() const {
    std::vector<std::pair<std::uint64_t, std::string>> out;
    for (const auto& r : sent_of("FileData")) {
      auto bytes = utils::base64_decode(r.data()[2].get<std::string>());
      EXPECT_TRUE(bytes.ok());
      out.emplace_back(r.data()[1].get<std::uint64_t>(), bytes.ok() ? *bytes : "");
    }
    return out;
  }
  // The sender told the peer why: FileResult [id, false, reason] three times, then FileCancel.
  void expect_peer_told(const std::string& id, const std::string& reason) const {
    std::size_t results = 0;
    for (const auto& r : sent_of("FileResult")) {
      if (r.data()[0] != id) continue;
      ++results;
      EXPECT_EQ(r.data(), sjson::parse_untyped("[\"" + id + "\",false,\"" + reason + "\"]"));
    }
    EXPECT_EQ(results, 3u);
    const auto cancels = sent_of("FileCancel");
    ASSERT_EQ(cancels.size(), 1u);
    EXPECT_EQ(cancels[0].data(), id);
  }

  const timespec day_back_{::time(nullptr) - 86400, 0};
};

// How another program changes the file, run between two reads of the transfer.
struct Change {
  const char* name;
  std::uint64_t size;
  int before_read;                          // the read (from 1) before which the file changes
  std::optional<std::uint64_t> lost_chunk;  // lost once on the wire, so the peer asks for it again
  std::function<void(const std::filesystem::path&, const std::string& fresh, const timespec& opened_ctime)> change;
  const char* reason;
  std::size_t chunks_sent;  // FileData that left: those read before the change
};
void PrintTo(const Change& c, std::ostream* os) { *os << c.name; }

class ChangedBetweenReads : public ChangedSource, public ::testing::WithParamInterface<Change> {};

// The file is sent to this process's own receiver (a loopback), which the sender tells. What was
// read before the change may leave; nothing read after it does, and no file is received.
TEST_P(ChangedBetweenReads, FailsOnBothSidesAndSendsNothingOfTheNewVersion) {
  const Change c = GetParam();
  syscall_faults::Mended mended;
  const std::string original = random_bytes(c.size, 11);
  const std::string fresh = random_bytes(c.size, 12);
  const auto path = source("doc.bin", original);
  const timespec opened_ctime = change_time(path);
  syscall_faults::before_read(path, c.before_read, [=] { c.change(path, fresh, opened_ctime); });
  if (c.lost_chunk) {
    auto lost = std::make_shared<std::atomic<bool>>(false);
    set_drop([=](const WireRecord& r) {
      return r.kind() == "FileData" && r.data()[1] == *c.lost_chunk && !lost->exchange(true);
    });
  }
  set_loopback(true);
  rd::send_file_by_path("ch", path.string(), "doc.bin", std::nullopt);
  ASSERT_TRUE(wait_final("send"));
  ASSERT_TRUE(eventually([&] { return final_event("receive").has_value(); }));

  const auto sent = *final_event("send");
  EXPECT_EQ(sent["status"], "failed");
  EXPECT_EQ(sent["error"], c.reason);
  const auto received = *final_event("receive");
  EXPECT_EQ(received["status"], "failed");
  EXPECT_EQ(received["error"], c.reason);
  EXPECT_EQ(received.value("error_by_peer", false), true) << "the reason is the sender's";
  EXPECT_EQ(received["transferred_bytes"], (c.chunks_sent - (c.lost_chunk ? 1 : 0)) * 1152) << "what it had received";
  expect_peer_told("ch", c.reason);
  const auto chunks = sent_chunks();
  EXPECT_EQ(chunks.size(), c.chunks_sent);
  for (const auto& [index, bytes] : chunks) {
    EXPECT_EQ(bytes, original.substr(index * 1152, 1152)) << "chunk " << index << " is not of the version opened";
  }
  rd::wait_for_file_writer_idle();
  EXPECT_TRUE(folder_entries().empty()) << "nothing received is kept";
  // The receiver's record (the loopback's two directions share the id, and the history keeps one
  // record per id: the later one).
  rd::wait_for_file_transfer_history_writer_idle();
  const auto history = rd::get_file_transfer_history(kPeerDevice);
  ASSERT_TRUE(history.ok() && history->size() == 1u);
  const auto& record = history->front();
  EXPECT_EQ(record.status, "receive-error");
  EXPECT_EQ(record.error, std::optional<std::string>(c.reason));
  EXPECT_EQ(record.error_by_peer, std::optional<bool>(true));
}

// Read a window's worth (four batches) at a time: three reads.
const std::uint64_t kThreeReads = 1152 * 32 * 9;

INSTANTIATE_TEST_SUITE_P(
    Rewrites, ChangedBetweenReads,
    ::testing::Values(
        // New bytes over the old ones, the size kept (a save without a rename).
        Change{"SameSizeRewrittenInPlace", kThreeReads, 2, std::nullopt,
               [](const auto& p, const std::string& fresh, const timespec&) { write_in_place(p, fresh); }, kChanged,
               128},
        // Emptied, then written again to the same size (as `cp` does).
        Change{"EmptiedThenWrittenAgain", kThreeReads, 2, std::nullopt,
               [](const auto& p, const std::string& fresh, const timespec&) { write_in_place(p, fresh, O_TRUNC); },
               kChanged, 128},
        // Rewritten with its modification time put back: its size and times are those of a change
        // of metadata alone.
        Change{"RewrittenWithItsTimePutBack", kThreeReads, 2, std::nullopt,
               [](const auto& p, const std::string& fresh, const timespec& opened_ctime) {
                 struct stat st {};
                 ASSERT_EQ(::stat(p.c_str(), &st), 0);
                 write_in_place(p, fresh);
                 until_change_time_moves(p, opened_ctime, [&] { set_mtime(p, st.st_mtim); });
               },
               kChanged, 128},
        // Only the part not read yet rewritten, its modification time put back: every byte read so
        // far is still the file's.
        Change{"TailRewrittenWithItsTimePutBack", kThreeReads, 2, std::nullopt,
               [](const auto& p, const std::string& fresh, const timespec& opened_ctime) {
                 struct stat st {};
                 ASSERT_EQ(::stat(p.c_str(), &st), 0);
                 const int fd = ::open(p.c_str(), O_WRONLY);
                 ASSERT_GE(fd, 0);
                 const std::size_t from = 1152 * 32 * 8;
                 ASSERT_EQ(::pwrite(fd, fresh.data() + from, fresh.size() - from, static_cast<off_t>(from)),
                           static_cast<ssize_t>(fresh.size() - from));
                 ::close(fd);
                 until_change_time_moves(p, opened_ctime, [&] { set_mtime(p, st.st_mtim); });
               },
               kChanged, 128},
        // Cut short past the second read's end: that read is whole, the file is shorter.
        Change{"ShrunkBetweenBatches", kThreeReads, 2, std::nullopt,
               [](const auto& p, const std::string&, const timespec&) {
                 ASSERT_EQ(::truncate(p.c_str(), 1152 * 32 * 8 + 10), 0);
               },
               kShrank, 128},
        // Cut short inside the second read's range: that read meets the end of the file.
        Change{"CutShortInsideTheNextRead", kThreeReads, 2, std::nullopt,
               [](const auto& p, const std::string&, const timespec&) {
                 ASSERT_EQ(::truncate(p.c_str(), 1152 * 32 * 4 + 10), 0);
               },
               kShrank, 128},
        // The chunk the peer asks for again is read after the rewrite.
        Change{"RewrittenBeforeAChunkIsSentAgain", 1152 * 2, 2, 1,
               [](const auto& p, const std::string& fresh, const timespec&) { write_in_place(p, fresh); }, kChanged,
               2}),
    [](const auto& info) { return std::string(info.param.name); });

// Another program changes the file's metadata alone between two reads, as file managers (tags in
// extended attributes), sync clients, snapshot tools (hard links) and archivers (`tar
// --atime-preserve`) do: the change time moves, not a byte does. The transfer goes on and the file
// arrives whole, where the rewrites above, whose times look the same, fail it.
struct MetadataChange {
  const char* name;
  std::function<void(const std::filesystem::path&, int call)> change;  // repeatable; `call` counts from 0
};
void PrintTo(const MetadataChange& c, std::ostream* os) { *os << c.name; }

class MetadataChangedBetweenReads : public ChangedSource, public ::testing::WithParamInterface<MetadataChange> {};

TEST_P(MetadataChangedBetweenReads, IsNoChangeOfTheFile) {
  syscall_faults::Mended mended;
  const std::string original = random_bytes(kThreeReads, 13);
  const auto path = source("meta.bin", original);
  const timespec opened_ctime = change_time(path);
  auto calls = std::make_shared<int>(0);
  syscall_faults::before_read(path, 2, [=, change = GetParam().change] {
    until_change_time_moves(path, opened_ctime, [&] { change(path, (*calls)++); });
  });
  set_loopback(true);
  rd::send_file_by_path("md", path.string(), "meta.bin", std::nullopt);
  ASSERT_TRUE(wait_final("send"));
  ASSERT_TRUE(eventually([&] { return final_event("receive").has_value(); }));
  EXPECT_GT(*calls, 0) << "changed while it was sent";
  EXPECT_EQ(final_event("send").value()["status"], "completed") << final_event("send").value().dump();
  EXPECT_EQ(final_event("receive").value()["status"], "completed");
  rd::wait_for_file_writer_idle();
  EXPECT_EQ(read_all(folder_ / "in" / "meta.bin"), original);
}

INSTANTIATE_TEST_SUITE_P(
    AloneChanged, MetadataChangedBetweenReads,
    ::testing::Values(
        MetadataChange{"ModeChanged", [](const auto& p, int) { ASSERT_EQ(::chmod(p.c_str(), 0640), 0); }},
        MetadataChange{"OwnerSetToItself",
                       [](const auto& p, int) { ASSERT_EQ(::chown(p.c_str(), ::getuid(), ::getgid()), 0); }},
        MetadataChange{"ExtendedAttributeSet",
                       [](const auto& p, int) { ASSERT_EQ(::setxattr(p.c_str(), "user.tag", "blue", 4, 0), 0); }},
        MetadataChange{"HardLinkAdded",
                       [](const auto& p, int call) {
                         const auto link = p.string() + ".snapshot" + std::to_string(call);
                         ASSERT_EQ(::link(p.c_str(), link.c_str()), 0);
                       }},
        MetadataChange{"AccessTimePutBack",
                       [](const auto& p, int) {
                         struct stat st {};
                         ASSERT_EQ(::stat(p.c_str(), &st), 0);
                         const timespec times[2] = {st.st_atim, {0, UTIME_OMIT}};
                         ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
                       }}),
    [](const auto& info) { return std::string(info.param.name); });

// Where writes to the file cannot be watched (a network or FUSE file system, whose other clients'
// writes are not reported here; no inotify), a change of the change time is the only sign of a write
// that put the modification time back: there a change of metadata alone fails the transfer too,
// rather than risk sending a file that never existed.
class UnwatchedSource
    : public ChangedSource,
      public ::testing::WithParamInterface<std::pair<const char*, void (*)(const std::filesystem::path&)>> {};

TEST_P(UnwatchedSource, AChangeOfTheChangeTimeAloneFailsTheTransfer) {
  syscall_faults::Mended mended;
  const auto path = source("unwatched.bin", random_bytes(kThreeReads, 14));
  const timespec opened_ctime = change_time(path);
  GetParam().second(path);
  syscall_faults::before_read(path, 2, [=] {
    until_change_time_moves(path, opened_ctime, [&] { ASSERT_EQ(::chmod(path.c_str(), 0640), 0); });
  });
  set_peer_script(willing_peer());
  rd::send_file_by_path("uw", path.string(), "unwatched.bin", std::nullopt);
  ASSERT_TRUE(wait_final("send"));
  EXPECT_EQ(final_event("send").value()["error"], kChanged);
}

INSTANTIATE_TEST_SUITE_P(
    Unwatched, UnwatchedSource,
    ::testing::Values(
        std::pair{"NoWatchLeft", +[](const std::filesystem::path&) { syscall_faults::refuse_write_watch(ENOSPC); }},
        std::pair{"NetworkFileSystem",
                  +[](const std::filesystem::path& p) { syscall_faults::on_network_file_system(p); }},
        std::pair{"FileSystemNotTold", +[](const std::filesystem::path& p) { syscall_faults::fail_statfs(p, EIO); }}),
    [](const auto& info) { return std::string(info.param.first); });

// The process's inotify instances: descriptors open on one.
int inotify_instances() {
  int n = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    if (std::filesystem::read_symlink(e.path(), ec).string() == "anon_inode:inotify") ++n;
  }
  return n;
}

// An inotify instance refused at a send (out of descriptors, the user's 128 instances taken) is a
// moment: that send cannot tell a change of metadata from a write and fails on one, as an unwatched
// file does; the next send asks again, and a change of metadata alone during it fails nothing.
// Between sends the instance is given back (it is one of the few the user has), whether its watch
// was made or refused.
TEST_F(ChangedSource, AWatchRefusedForAMomentIsAskedForAgainByTheNextSend) {
  syscall_faults::Mended mended;
  set_peer_script(willing_peer());
  struct Send {
    const char* id;
    std::function<void()> fault;
    const char* status;
  } sends[] = {
      {"instance-refused", [] { syscall_faults::refuse_watch_instance(EMFILE, 1); }, "failed"},
      {"asked-again", [] {}, "completed"},
      {"watch-refused", [] { syscall_faults::refuse_write_watch(ENOSPC); }, "failed"},
      {"watched", [] {}, "completed"},
  };
  for (const auto& send : sends) {
    SCOPED_TRACE(send.id);
    const std::string id = send.id;
    const auto path = source(id + ".bin", random_bytes(kThreeReads, 15));
    const timespec opened_ctime = change_time(path);
    syscall_faults::before_read(path, 2, [=] {
      until_change_time_moves(path, opened_ctime, [&] { ASSERT_EQ(::chmod(path.c_str(), 0640), 0); });
    });
    send.fault();
    rd::send_file_by_path(id, path.string(), id + ".bin", std::nullopt);
    const auto fin = wait_final_of("send", id);
    ASSERT_TRUE(fin.has_value());
    EXPECT_EQ((*fin)["status"], send.status) << fin->dump();
    if (std::string(send.status) == "failed") {
      EXPECT_EQ((*fin)["error"], kChanged);
    }
    if (id == "instance-refused") {
      EXPECT_EQ(syscall_faults::refused_watch_instances(), 1);
    }
    // Its file closed, nothing is watched, and no instance is kept.
    EXPECT_TRUE(eventually([] { return rd::running_file_tasks() == 0 && rd::file_read_threads() == 0; }));
    EXPECT_EQ(inotify_instances(), 0);
    syscall_faults::clear();
  }
}

// Events the kernel could not queue (its queue full: IN_Q_OVERFLOW) or that could not be read may
// have been a write to the file: the watch can no longer tell, never "no write", and the send then
// looks at the change time as an unwatched one does.
TEST_F(ChangedSource, WriteEventsLostAreNeverReadAsNoWrite) {
  syscall_faults::Mended mended;
  const auto sent = source("sent.bin", "version one");
  const auto busy_a = source("busy-a.bin", "a");
  const auto busy_b = source("busy-b.bin", "b");
  const auto later = source("later.bin", "later");
  long queue_limit = 0;
  std::ifstream("/proc/sys/fs/inotify/max_queued_events") >> queue_limit;
  if (queue_limit <= 0 || queue_limit > (1 << 20)) GTEST_SKIP() << "inotify queue limit " << queue_limit;
  struct Loss {
    const char* label;
    std::function<void(int fd_a, int fd_b)> lose;
    bool lasting;  // every later read of the queue fails too
  } losses[] = {
      // Writes to two other watched files, one after the other (alike events in a row would be
      // merged), fill the queue: later events are dropped.
      {"QueueOverflowed",
       [&](int fd_a, int fd_b) {
         for (long i = 0; i <= queue_limit; ++i) ASSERT_EQ(::pwrite(i % 2 ? fd_b : fd_a, "x", 1, 0), 1);
       },
       false},
      {"QueueUnreadable", [&](int, int) { syscall_faults::fail_read("anon_inode:inotify", EIO); }, true},
  };
  for (const auto& loss : losses) {
    SCOPED_TRACE(loss.label);
    const int fd = ::open(sent.c_str(), O_RDONLY);
    const int fd_a = ::open(busy_a.c_str(), O_WRONLY);
    const int fd_b = ::open(busy_b.c_str(), O_WRONLY);
    ASSERT_TRUE(fd >= 0 && fd_a >= 0 && fd_b >= 0);
    {
      auto watch = rd::FileWriteWatch::start(fd);
      auto watch_a = rd::FileWriteWatch::start(fd_a);
      auto watch_b = rd::FileWriteWatch::start(fd_b);
      ASSERT_TRUE(watch && watch_a && watch_b);
      EXPECT_EQ(watch->seen(), rd::FileWriteWatch::Seen::NoWrite);
      loss.lose(fd_a, fd_b);
      write_in_place(sent, "version two");
      // A file watched from after the loss on: the loss is not its own.
      const int later_fd = ::open(later.c_str(), O_RDONLY);
      auto later_watch = rd::FileWriteWatch::start(later_fd);
      ASSERT_TRUE(later_watch);
      ASSERT_EQ(::chmod(later.c_str(), 0640), 0);
      EXPECT_EQ(watch->seen(), rd::FileWriteWatch::Seen::Unknown);
      if (!loss.lasting) {
        EXPECT_EQ(later_watch->seen(), rd::FileWriteWatch::Seen::NoWrite);
      }
      later_watch.reset();
      ::close(later_fd);
      syscall_faults::clear();
    }
    for (const int f : {fd, fd_a, fd_b}) ::close(f);
  }
}

// The path names another file now (a link pointed elsewhere): the file read is untouched, but it is
// no longer the file the user chose.
TEST_F(ChangedSource, APathThatNamesAnotherFileNowFailsTheTransfer) {
  syscall_faults::Mended mended;
  const auto target = source("a.bin", random_bytes(kThreeReads, 3));
  const auto other = source("b.bin", random_bytes(kThreeReads, 4));
  const auto link = folder_ / "out" / "chosen.bin";
  std::filesystem::create_symlink(target, link);
  syscall_faults::before_read(target, 2, [&] {
    const auto next = folder_ / "out" / "chosen.next";
    std::filesystem::create_symlink(other, next);
    std::filesystem::rename(next, link);
  });
  set_peer_script(willing_peer());
  rd::send_file_by_path("ln", link.string(), "chosen.bin", std::nullopt);
  ASSERT_TRUE(wait_final("send"));
  EXPECT_EQ(final_event("send").value()["error"], kChanged);
  expect_peer_told("ln", kChanged);
}

// A look at the path that fails for a moment (a share timing out) is no change: the transfer goes on.
// Only a path that names nothing is one.
TEST_F(ChangedSource, APathThatCannotBeLookedAtForAMomentIsNoChange) {
  for (const auto& [error, status] : {std::pair{EIO, "completed"}, std::pair{ETIMEDOUT, "completed"},
                                      std::pair{ENOENT, "failed"}, std::pair{ENOTDIR, "failed"}}) {
    SCOPED_TRACE(error);
    syscall_faults::Mended mended;
    const std::string id = "st" + std::to_string(error);
    const auto path = source(id + ".bin", random_bytes(1152 * 40, 5));
    syscall_faults::fail_stat(path, error);
    set_peer_script(willing_peer());
    rd::send_file_by_path(id, path.string(), id + ".bin", std::nullopt);
    const auto fin = wait_final_of("send", id);
    ASSERT_TRUE(fin.has_value());
    EXPECT_EQ((*fin)["status"], status);
  }
}

// A chunk the receiver lists once every batch was acknowledged is read again: after a rewrite, or
// cut short, it would be of another version, so the transfer fails on both sides instead of
// re-sending it.
struct LaterChange {
  const char* name;
  std::function<void(const std::filesystem::path&)> change;
  const char* reason;
};
void PrintTo(const LaterChange& c, std::ostream* os) { *os << c.name; }

class ChangedBeforeAListedChunk : public ChangedSource, public ::testing::WithParamInterface<LaterChange> {};

TEST_P(ChangedBeforeAListedChunk, FailsTheTransferInsteadOfSendingIt) {
  const LaterChange c = GetParam();
  const auto path = source("m.bin", random_bytes(1152 * 3, 6));
  auto ends = std::make_shared<std::atomic<int>>(0);
  set_peer_script([=, peer = willing_peer(false)](const WireRecord& r) {
    peer(r);
    if (r.kind() == "FileEnd" && ++*ends == 1) {
      c.change(path);
      rd::on_file_missing(rd::FileMissingMsg{"fm", {1}});
    }
  });
  rd::send_file_by_path("fm", path.string(), "m.bin", std::nullopt);
  ASSERT_TRUE(wait_final("send"));
  const auto fin = *final_event("send");
  EXPECT_EQ(fin["status"], "failed");
  EXPECT_EQ(fin["error"], c.reason);
  EXPECT_EQ(fin["transferred_bytes"], 1152 * 3);
  expect_peer_told("fm", c.reason);
  EXPECT_EQ(sent_chunks().size(), 3u) << "no chunk re-sent";
  EXPECT_EQ(rd::outgoing_counts().waiting_results, 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Later, ChangedBeforeAListedChunk,
    ::testing::Values(
        LaterChange{"Rewritten", [](const auto& p) { write_in_place(p, std::string(1152 * 3, 'x')); }, kChanged},
        LaterChange{"CutShort", [](const auto& p) { ASSERT_EQ(::truncate(p.c_str(), 1152 * 2 + 10), 0); }, kShrank}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace files_test
