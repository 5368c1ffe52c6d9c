// A read of a device's history file that fails for a moment (too many open files, an I/O error, a
// refused access) is no damage: the write it belongs to fails and changes nothing, the writer keeps
// its records and tries again, reading the file again; only content that is no history file is
// replaced.
#include <fstream>
#include <mutex>
#include <optional>

#include "support/files.h"
#include "support/other_writers.h"
#include "unit/files/file_fixture.h"
#include "unit/files/syscall_faults.h"
#include "utils/fsutil.h"
#include "utils/held_still.h"
#include "utils/store_files.h"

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

// Every record handed to the writer is written and no failing spell goes on.
bool nothing_waits() {
  const auto q = rd::file_transfer_history_queue();
  return q.records == 0 && q.retry_wait == 0ms;
}

// The writer has tried its waiting records again since it had failed `failed` times: it failed once
// more, or wrote them.
bool tried_again(std::size_t failed) {
  const auto q = rd::file_transfer_history_queue();
  return q.failed_writes > failed || q.retry_wait == 0ms;
}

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
  // replaces, the writer's and the user's alike, once it has held still for 10 s: there is nothing
  // in it to keep. Until then the write fails with the read's text and the records wait.
  for (const std::string content : {"not json", "[{\"id\": 1}]", "\xff\xfe"}) {
    SCOPED_TRACE(content);
    const std::string text = content == "\xff\xfe" ? utils::store_files::kNotUtf8Text : rd::kHistoryDamagedText;
    testsupport::write_all(file, content);
    ASSERT_TRUE(rd::post_file_transfer_history_record(history_record("posted", 400)).ok());
    rd::wait_for_file_transfer_history_writer_idle();
    EXPECT_EQ(rd::file_transfer_history_queue().records, 1u) << "the writer's record waits";
    const auto early = rd::record_file_transfer_history(history_record("early", 300));
    ASSERT_FALSE(early.ok());
    EXPECT_EQ(early.error(), text);
    EXPECT_EQ(read_all(file), content);
    rd::advance_fake_clock(utils::held_still::kHoldStill);
    ASSERT_TRUE(eventually(nothing_waits));
    rd::wait_for_file_transfer_history_writer_idle();
    EXPECT_EQ(history_ids(), std::vector<std::string>{"posted"});

    testsupport::write_all(file, content);
    EXPECT_FALSE(rd::record_file_transfer_history(history_record("user", 300)).ok());
    rd::advance_fake_clock(utils::held_still::kHoldStill);
    const auto user = rd::record_file_transfer_history(history_record("user", 300));
    ASSERT_TRUE(user.ok()) << user.error();
    EXPECT_EQ(history_ids(), std::vector<std::string>{"user"});
  }
}

// `cp backup <device>.json` from a slow source while records are written: the file is emptied, then
// cut inside the JSON or inside a character, for seconds. None of it is replaced: the writer's record
// waits and the user's is refused with the read's text, and once the copy is done the waiting record
// goes into the restored file beside every record it holds.
TEST_F(HistoryReadFaults, ACopyRestoringAHistoryFileLosesNoRecord) {
  const auto file = *rd::file_transfer_history_path(kPeerDevice);
  std::vector<rd::FileTransferHistoryRecord> kept;
  for (int i = 1; i <= 3; ++i) {
    kept.push_back(history_record("backup-" + std::to_string(i), 200 - i));
    kept.back().name = "r\xc3\xa9sum\xc3\xa9-" + std::to_string(i) + ".pdf";  // "résumé"
  }
  const std::string backup = sjson::to_pretty(kept);
  struct Case {
    const char* what;
    std::size_t written;
    const char* text;
  } cases[] = {
      {"emptied", 0, rd::kHistoryDamagedText},
      {"cut inside the JSON", backup.size() / 2, rd::kHistoryDamagedText},
      {"cut inside a character", backup.find("\xc3\xa9") + 1, utils::store_files::kNotUtf8Text},
  };
  const ReadFaultsMended mended;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(rd::clear_file_transfer_history(kPeerDevice).ok());
    ASSERT_TRUE(rd::record_file_transfer_history(history_record("stored", 100)).ok());
    const auto failed_before = rd::file_transfer_history_queue().failed_writes;

    testsupport::SlowCopy copy(file);
    ASSERT_TRUE(copy.opened());
    ASSERT_TRUE(copy.write(backup.substr(0, c.written)));
    ASSERT_TRUE(rd::post_file_transfer_history_record(history_record("posted", 400)).ok());
    rd::wait_for_file_transfer_history_writer_idle();
    EXPECT_EQ(rd::file_transfer_history_queue().records, 1u) << "the writer's record waits";
    ASSERT_EQ(rd::file_transfer_history_queue().failed_writes, failed_before + 1);
    const auto user_refused = [&] {
      const auto user = rd::record_file_transfer_history(history_record("user", 300));
      EXPECT_FALSE(user.ok());
      if (!user.ok()) {
        EXPECT_EQ(user.error(), c.text);
      }
    };
    user_refused();
    // The writer tries again as the copy goes on, at 1 s, 3 s and 7 s; the user's record at 9 s:
    // each finds the file as it was.
    for (int retry = 1; retry <= 3; ++retry) {
      const auto before = rd::file_transfer_history_queue();
      rd::advance_fake_clock(before.retry_wait);
      ASSERT_TRUE(eventually([&] { return rd::file_transfer_history_queue().failed_writes > before.failed_writes; }));
    }
    rd::advance_fake_clock(2s);
    user_refused();

    ASSERT_TRUE(copy.finish(backup.substr(c.written)));
    rd::advance_fake_clock(rd::file_transfer_history_queue().retry_wait);
    ASSERT_TRUE(eventually(nothing_waits));
    rd::wait_for_file_transfer_history_writer_idle();
    EXPECT_EQ(history_ids(), (std::vector<std::string>{"posted", "backup-1", "backup-2", "backup-3"}));
    const auto written = sjson::from_text<std::vector<rd::FileTransferHistoryRecord>>(read_all(file));
    ASSERT_EQ(written.size(), 4u);
    EXPECT_EQ(written[1].name, kept[0].name);
  }
}

// Content that is no history file and has held still, taken up by a copy restoring a backup just as
// the write that would replace it has read it: that read changed under it, so the write fails for a
// moment and the record waits; once the copy is done it goes in beside the backup's record.
TEST_F(HistoryReadFaults, DamageTakenUpByACopyAsItIsReadIsLeftToIt) {
  const auto file = *rd::file_transfer_history_path(kPeerDevice);
  const ReadFaultsMended mended;
  const std::string backup =
      sjson::to_pretty(std::vector<rd::FileTransferHistoryRecord>{history_record("backup", 100)});
  testsupport::write_all(file, "not json");
  ASSERT_TRUE(rd::post_file_transfer_history_record(history_record("posted", 400)).ok());
  rd::wait_for_file_transfer_history_writer_idle();
  ASSERT_EQ(rd::file_transfer_history_queue().records, 1u);
  const auto failed = rd::file_transfer_history_queue().failed_writes;

  std::optional<testsupport::SlowCopy> copy;
  syscall_faults::at_end_of_read(file, [&] { copy.emplace(file); });
  rd::advance_fake_clock(utils::held_still::kHoldStill);  // the retry that would replace it
  ASSERT_TRUE(eventually([&] { return tried_again(failed); }));
  rd::wait_for_file_transfer_history_writer_idle();
  EXPECT_EQ(rd::file_transfer_history_queue().records, 1u) << "the record waits";
  ASSERT_TRUE(copy);
  ASSERT_TRUE(copy->finish(backup));
  rd::advance_fake_clock(rd::file_transfer_history_queue().retry_wait);
  ASSERT_TRUE(eventually(nothing_waits));
  rd::wait_for_file_transfer_history_writer_idle();
  EXPECT_EQ(history_ids(), (std::vector<std::string>{"posted", "backup"}));
  EXPECT_EQ(sjson::from_text<std::vector<rd::FileTransferHistoryRecord>>(read_all(file)).size(), 2u);
}

// Where times have whole seconds (vfat), another program rewriting the file in place within the
// second, to other content of the same size, leaves it described as it was: only its bytes tell.
// Content that is no history file, rewritten so, is watched afresh from the read that meets the new
// bytes, text or not.
TEST_F(HistoryReadFaults, ARewriteWithinTheSecondIsWatchedAfresh) {
  namespace fs = std::filesystem;
  const auto file = *rd::file_transfer_history_path(kPeerDevice);
  const testsupport::WholeSecondTimes vfat;
  const auto time = fs::file_time_type::clock::now() - std::chrono::hours(1);
  struct Case {
    const char* first;
    const char* then;
  } cases[] = {{"not json", "not JSON"}, {"\xff\xfe", "\xfe\xff"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.then);
    ASSERT_TRUE(rd::clear_file_transfer_history(kPeerDevice).ok());
    testsupport::write_all(file, c.first);
    fs::last_write_time(file, time);
    ASSERT_TRUE(rd::post_file_transfer_history_record(history_record("posted", 400)).ok());
    rd::wait_for_file_transfer_history_writer_idle();
    const auto failed = rd::file_transfer_history_queue().failed_writes;
    {
      std::fstream f(file, std::ios::in | std::ios::out | std::ios::binary);
      f << c.then;
    }
    fs::last_write_time(file, time);
    rd::advance_fake_clock(utils::held_still::kHoldStill);
    ASSERT_TRUE(eventually([&] { return tried_again(failed); }));
    rd::wait_for_file_transfer_history_writer_idle();
    EXPECT_EQ(rd::file_transfer_history_queue().records, 1u) << "the new bytes were met only now";
    EXPECT_EQ(read_all(file), c.then);
    rd::advance_fake_clock(utils::held_still::kHoldStill);
    ASSERT_TRUE(eventually(nothing_waits));
    rd::wait_for_file_transfer_history_writer_idle();
    EXPECT_EQ(history_ids(), std::vector<std::string>{"posted"});
  }
}

}  // namespace
}  // namespace files_test
