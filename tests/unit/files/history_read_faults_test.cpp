// A read of a device's history file that fails for a moment (too many open files, an I/O error, a
// refused access) is no damage: the write it belongs to fails and changes nothing, the writer keeps
// its records and tries again, reading the file again; only content that is no history file is
// replaced.
#include <mutex>

#include "support/files.h"
#include "unit/files/file_fixture.h"
#include "unit/files/syscall_faults.h"
#include "utils/fsutil.h"

namespace files_test {
namespace {

// At a test's end: no system call fails, and neither of the page's notices is installed.
struct ReadFaultsMended {
  syscall_faults::Mended calls;
  ~ReadFaultsMended() {
    rd::set_file_transfer_history_unwritable_notice(nullptr);
    rd::set_file_transfer_history_writable_notice(nullptr);
  }
};

std::string os_text(int e) { return utils::io_error_text(std::error_code(e, std::generic_category())); }

using HistoryReadFaults = FileTest;

// Five stored records, then the file's read fails: the user's record is refused with the read's
// text and the writer's record waits, the page told once that the history cannot be written; the
// file keeps its five records. Once the read works again, the retry (after the back-off, on the fake
// clock) reads the file again and writes the waiting record with the four newest stored ones.
// Content that is no history file, by contrast, is replaced.
TEST_F(HistoryReadFaults, AReadThatFailsForAMomentKeepsEveryStoredRecordAndOnlyNoHistoryFileIsReplaced) {
  const auto file = *rd::file_transfer_history_path(kPeerDevice);
  struct Case {
    const char* what;
    int error;
    std::function<void()> fail;
  } cases[] = {
      {"too many open files", EMFILE, [&] { syscall_faults::fail_open(file, EMFILE); }},
      {"too many open files in the system", ENFILE, [&] { syscall_faults::fail_open(file, ENFILE); }},
      {"access refused", EACCES, [&] { syscall_faults::fail_open(file, EACCES); }},
      {"an I/O error", EIO, [&] { syscall_faults::fail_read(file, EIO); }},
  };
  const ReadFaultsMended mended;
  std::mutex m;
  std::vector<std::string> unwritable;
  int writable = 0;
  rd::set_file_transfer_history_unwritable_notice([&](const std::string& why) {
    std::lock_guard lk(m);
    unwritable.push_back(why);
  });
  rd::set_file_transfer_history_writable_notice([&] {
    std::lock_guard lk(m);
    ++writable;
  });
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(rd::clear_file_transfer_history(kPeerDevice).ok());
    for (int i = 1; i <= 5; ++i)
      ASSERT_TRUE(rd::record_file_transfer_history(history_record("stored-" + std::to_string(i), 100 + i)).ok());
    const std::string stored = read_all(file);
    {
      std::lock_guard lk(m);
      unwritable.clear();
      writable = 0;
    }
    const auto failed_before = rd::file_transfer_history_queue().failed_writes;

    c.fail();
    const auto user = rd::record_file_transfer_history(history_record("user", 300));
    ASSERT_FALSE(user.ok()) << "the user's record is answered with the read's failure";
    EXPECT_EQ(user.error(), os_text(c.error));
    ASSERT_TRUE(rd::post_file_transfer_history_record(history_record("posted", 400)).ok());
    ASSERT_TRUE(eventually([&] { return rd::file_transfer_history_queue().failed_writes > failed_before; }));
    rd::wait_for_file_transfer_history_writer_idle();
    EXPECT_EQ(rd::file_transfer_history_queue().records, 1u) << "the writer's record waits";
    syscall_faults::clear();
    EXPECT_EQ(read_all(file), stored) << "the file is as it was";
    {
      std::lock_guard lk(m);
      EXPECT_EQ(unwritable, std::vector<std::string>{os_text(c.error)});
      EXPECT_EQ(writable, 0) << "nothing was written";
    }

    rd::advance_fake_clock(1s);
    ASSERT_TRUE(eventually([&] { return rd::file_transfer_history_queue().records == 0; }));
    rd::wait_for_file_transfer_history_writer_idle();
    EXPECT_EQ(history_ids(), (std::vector<std::string>{"posted", "stored-5", "stored-4", "stored-3", "stored-2"}));
    const auto written = sjson::from_text<std::vector<rd::FileTransferHistoryRecord>>(read_all(file));
    EXPECT_EQ(written.size(), rd::kFileTransferHistoryLimit);
    std::lock_guard lk(m);
    EXPECT_EQ(writable, 1) << "the retry that wrote ends the spell";
  }

  // Content that is no history file (not JSON, not a list of records, not UTF-8) is what a write
  // replaces, the writer's and the user's alike: there is nothing in it to keep.
  for (const std::string content : {"not json", "[{\"id\": 1}]", "\xff\xfe"}) {
    SCOPED_TRACE(content);
    testsupport::write_all(file, content);
    ASSERT_TRUE(rd::post_file_transfer_history_record(history_record("posted", 400)).ok());
    rd::wait_for_file_transfer_history_writer_idle();
    EXPECT_EQ(rd::file_transfer_history_queue().records, 0u);
    EXPECT_EQ(history_ids(), std::vector<std::string>{"posted"});
    testsupport::write_all(file, content);
    const auto user = rd::record_file_transfer_history(history_record("user", 300));
    ASSERT_TRUE(user.ok()) << user.error();
    EXPECT_EQ(history_ids(), std::vector<std::string>{"user"});
  }
}

}  // namespace
}  // namespace files_test
