// A receive's temporary and its lock: a folder whose file system refuses locks still receives, and
// leaves no temporary however the receive ends; the sweep of leftovers keeps what it cannot lock, and
// removes a file only while it holds that file's lock and knows it for the one it examined.
#include <fcntl.h>
#include <limits.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "service/remote_desk/files/names.h"
#include "unit/files/file_fixture.h"
#include "unit/files/syscall_faults.h"

namespace files_test {
namespace {

using rd::RdpNotifyType;

std::string b64(const std::string& s) { return utils::base64_encode(s); }

class ReceiveLocks : public FileTest {
 protected:
  void TearDown() override {
    syscall_faults::clear();
    rd::set_receive_sweep_hook_for_tests(nullptr);
    FileTest::TearDown();
  }
  std::optional<sjson::Json> final_of(const std::string& id) const {
    for (auto& e : transfer_events("receive")) {
      const auto s = e["status"].get<std::string>();
      if (e["id"] == id && (s == "completed" || s == "failed" || s == "cancelled")) return e;
    }
    return std::nullopt;
  }
};

// Each way a file system can refuse a lock: the file is received whole, a receive the peer cancels
// and one whose write fails leave nothing, and the sweep keeps what it could not lock (a live
// temporary, or a leftover it cannot tell from one).
TEST_F(ReceiveLocks, AFolderWhoseFileSystemRefusesLocksReceivesAndLeavesNoTemporary) {
  const auto in = folder_ / "in";
  for (const int refusal : {ENOLCK, EOPNOTSUPP, ENOSYS, EINVAL}) {
    SCOPED_TRACE(refusal);
    const std::string tag = std::to_string(refusal);
    std::filesystem::remove_all(in);
    syscall_faults::refuse_flock(refusal);

    const std::string whole = "whole-" + tag;
    peer_says(RdpNotifyType::FileStart, rd::FileStartMsg{whole, "w.bin", 2, 2000, whole});
    peer_says(RdpNotifyType::FileData, rd::FileDataMsg{whole, 0, b64(std::string(1152, 'a'))});
    peer_says(RdpNotifyType::FileData, rd::FileDataMsg{whole, 1, b64(std::string(848, 'b'))});
    peer_says(RdpNotifyType::FileEnd, whole);
    ASSERT_TRUE(eventually([&] { return final_of(whole).has_value(); }));
    EXPECT_EQ((*final_of(whole))["status"], "completed") << (*final_of(whole))["error"];
    EXPECT_EQ(read_all(in / "w.bin"), std::string(1152, 'a') + std::string(848, 'b'));

    const std::string cancelled = "cancelled-" + tag;
    peer_says(RdpNotifyType::FileStart, rd::FileStartMsg{cancelled, "c.bin", 2, 2000, cancelled});
    peer_says(RdpNotifyType::FileData, rd::FileDataMsg{cancelled, 0, b64(std::string(1152, 'c'))});
    peer_says(RdpNotifyType::FileBatchEnd, rd::FileBatchEndMsg{cancelled, 0, 2});
    rd::wait_for_file_writer_idle();
    ASSERT_EQ(folder_entries().size(), 2u) << "the temporary exists while receiving";
    // Meanwhile the sweep cannot lock the live temporary, nor a crash's leftover: both kept.
    const std::string leftover = ".orvantis-0123456789abcdef.part";
    std::ofstream(in / leftover) << "left behind";
    rd::remove_stale_receive_temporaries(in);
    rd::wait_for_file_writer_idle();
    EXPECT_EQ(folder_entries().size(), 3u);
    std::filesystem::remove(in / leftover);
    peer_says(RdpNotifyType::FileCancel, cancelled);
    ASSERT_TRUE(eventually([&] { return final_of(cancelled).has_value(); }));

    const std::string short_of = "short-" + tag;
    peer_says(RdpNotifyType::FileStart, rd::FileStartMsg{short_of, "s.bin", 2, 2000, short_of});
    rd::set_file_chunk_write_fault_for_tests([](std::uint64_t) { return true; });
    peer_says(RdpNotifyType::FileData, rd::FileDataMsg{short_of, 0, b64(std::string(1152, 's'))});
    peer_says(RdpNotifyType::FileData, rd::FileDataMsg{short_of, 1, b64(std::string(848, 's'))});
    peer_says(RdpNotifyType::FileEnd, short_of);
    ASSERT_TRUE(eventually([&] { return final_of(short_of).has_value(); }));
    rd::set_file_chunk_write_fault_for_tests(nullptr);
    EXPECT_EQ((*final_of(short_of))["status"], "failed");

    rd::wait_for_file_writer_idle();
    EXPECT_EQ(folder_entries(), std::vector<std::string>{"w.bin"}) << "no temporary left";
  }
}

// The sweep removes a leftover only while holding its lock (another sweep, or a receive naming a new
// file, finds it locked until it is gone), and only the file it examined: what was put in its place
// between the look and the lock (here a named pipe) is kept.
TEST_F(ReceiveLocks, TheSweepRemovesOnlyTheFileItExaminedWhileHoldingItsLock) {
  const auto in = folder_ / "in";
  ASSERT_TRUE(rd::create_receive_folder(in).ok());
  const std::string held = ".orvantis-1111111111111111.part";
  const std::string swapped = ".orvantis-2222222222222222.part";
  std::ofstream(in / held) << "left behind";
  std::ofstream(in / swapped) << "left behind";
  std::atomic<int> lock_seen_held{-1};
  rd::set_receive_sweep_hook_for_tests([&](rd::SweepStep step, const std::filesystem::path& p) {
    if (step == rd::SweepStep::Examined && p.filename() == swapped) {
      ::mkfifo((in / "replacement").c_str(), 0600);
      std::filesystem::rename(in / "replacement", p);
    }
    if (step == rd::SweepStep::Locked && p.filename() == held) {
      const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
      lock_seen_held = ::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
      ::close(fd);
    }
  });
  rd::remove_stale_receive_temporaries(in);
  rd::wait_for_file_writer_idle();
  EXPECT_EQ(lock_seen_held.load(), 1) << "the lock is held until the file is gone";
  EXPECT_FALSE(std::filesystem::exists(in / held));
  EXPECT_TRUE(std::filesystem::is_fifo(in / swapped));
}

// Where flock is a whole-file byte-range lock (NFS), an exclusive lock needs a descriptor open for
// writing: the sweep opens each leftover so, and removes it; a temporary another receive holds
// locked is kept all the same. A leftover this account may not write is locked as it can be (read
// only, which a local file system grants) and removed too.
TEST_F(ReceiveLocks, TheSweepTakesTheLockAFileSystemGrantsOnlyToADescriptorOpenForWriting) {
  const auto in = folder_ / "in";
  ASSERT_TRUE(rd::create_receive_folder(in).ok());
  const std::string leftover = ".orvantis-0123456789abcdef.part";
  const std::string held = ".orvantis-4444444444444444.part";
  struct Case {
    const char* what;
    bool lock_needs_write;
    bool opening_for_writing_refused;
  } cases[] = {
      {"a lock for writers only", true, false},
      {"a file this account may not write", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::ofstream(in / leftover) << "left behind";
    // Another receive's temporary, locked through a description of its own.
    const int other = ::open((in / held).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(other, 0);
    ASSERT_EQ(::flock(other, LOCK_EX | LOCK_NB), 0);
    syscall_faults::flock_needs_write(c.lock_needs_write);
    if (c.opening_for_writing_refused) syscall_faults::fail_open(in / leftover, EACCES, O_RDWR);
    rd::remove_stale_receive_temporaries(in);
    rd::wait_for_file_writer_idle();
    syscall_faults::clear();
    EXPECT_EQ(folder_entries(), std::vector<std::string>{held});
    ::close(other);
    std::filesystem::remove(in / held);
  }
}

// A receive whose lock was refused for a moment goes on without one; the page then sets the receive
// folder again (its sweep runs) when locks work: the sweep keeps this program's live temporary, and
// the file arrives whole. A temporary is known as live from its creation to its receive's end
// (named, or discarded), and no longer.
TEST_F(ReceiveLocks, TheSweepKeepsALiveReceiveOfThisProgramThatHasNoLock) {
  const auto in = folder_ / "in";
  const std::string bytes = random_bytes(3000);
  const auto chunk = [&](std::uint64_t i) {
    peer_says(RdpNotifyType::FileData, rd::FileDataMsg{"live", i, b64(bytes.substr(i * 1152, 1152))});
  };
  syscall_faults::refuse_flock(ENOLCK, 1);
  peer_says(RdpNotifyType::FileStart, rd::FileStartMsg{"live", "live.bin", 3, bytes.size(), "live"});
  chunk(0);
  peer_says(RdpNotifyType::FileBatchEnd, rd::FileBatchEndMsg{"live", 0, 3});
  rd::wait_for_file_writer_idle();
  ASSERT_EQ(folder_entries().size(), 1u) << "the temporary exists while receiving";

  // Another receive, cancelled by the peer: what its temporary was known by goes with it.
  peer_says(RdpNotifyType::FileStart, rd::FileStartMsg{"gone", "gone.bin", 3, bytes.size(), "gone"});
  peer_says(RdpNotifyType::FileData, rd::FileDataMsg{"gone", 0, b64(bytes.substr(0, 1152))});
  peer_says(RdpNotifyType::FileBatchEnd, rd::FileBatchEndMsg{"gone", 0, 3});
  rd::wait_for_file_writer_idle();
  EXPECT_EQ(rd::live_receive_temporaries_for_tests(), 2u);
  peer_says(RdpNotifyType::FileCancel, std::string("gone"));
  ASSERT_TRUE(eventually([&] { return final_of("gone").has_value(); }));
  rd::wait_for_file_writer_idle();
  EXPECT_EQ(rd::live_receive_temporaries_for_tests(), 1u);

  ASSERT_TRUE(rd::set_rdp_file_folder(in.string()).ok());
  rd::wait_for_file_writer_idle();
  EXPECT_EQ(folder_entries().size(), 1u) << "the live temporary is kept";
  chunk(1);
  chunk(2);
  peer_says(RdpNotifyType::FileEnd, std::string("live"));
  ASSERT_TRUE(eventually([&] { return final_of("live").has_value(); }));
  EXPECT_EQ((*final_of("live"))["status"], "completed") << (*final_of("live"))["error"];
  EXPECT_EQ(read_all(in / "live.bin"), bytes);
  rd::wait_for_file_writer_idle();
  EXPECT_EQ(folder_entries(), std::vector<std::string>{"live.bin"});
  EXPECT_EQ(rd::live_receive_temporaries_for_tests(), 0u) << "a named file is no temporary";
}

// A sweep (here or in another process) may take a receive's new temporary between its creation and
// its lock, and remove it: the receive leaves the removed file alone, takes another name, and the
// file arrives whole.
TEST_F(ReceiveLocks, ATemporaryASweepRemovedBeforeItsLockIsNotUsed) {
  const auto in = folder_ / "in";
  std::atomic<int> removed{0};  // the first temporary of the receive, removed as its lock is asked for
  syscall_faults::before_flock([&](int fd) {
    char target[PATH_MAX] = {};
    const std::string link = "/proc/self/fd/" + std::to_string(fd);
    if (::readlink(link.c_str(), target, sizeof target - 1) <= 0) return;
    const std::filesystem::path p(target);
    if (p.filename().string().rfind(".orvantis-", 0) != 0 || removed.load() != 0) return;
    if (::unlink(p.c_str()) == 0) ++removed;
  });
  const std::string bytes = random_bytes(2000);
  peer_says(RdpNotifyType::FileStart, rd::FileStartMsg{"raced", "r.bin", 2, bytes.size(), "raced"});
  peer_says(RdpNotifyType::FileData, rd::FileDataMsg{"raced", 0, b64(bytes.substr(0, 1152))});
  peer_says(RdpNotifyType::FileData, rd::FileDataMsg{"raced", 1, b64(bytes.substr(1152))});
  peer_says(RdpNotifyType::FileEnd, std::string("raced"));
  ASSERT_TRUE(eventually([&] { return final_of("raced").has_value(); }));
  syscall_faults::clear();
  EXPECT_EQ(removed.load(), 1);
  EXPECT_EQ((*final_of("raced"))["status"], "completed") << (*final_of("raced"))["error"];
  EXPECT_EQ(read_all(in / "r.bin"), bytes);
  rd::wait_for_file_writer_idle();
  EXPECT_EQ(folder_entries(), std::vector<std::string>{"r.bin"});
}

}  // namespace
}  // namespace files_test
