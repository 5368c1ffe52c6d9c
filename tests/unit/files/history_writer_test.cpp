// The history of finished transfers goes through one writer that nothing waits on: a burst of
// failures from a hostile peer, or a history write stuck on a slow disk, holds up neither the page's
// commands, nor the session loop ending an outgoing transfer; what waits for the disk stays small
// (the newest records per device), and the file ends up holding what it keeps.
#include <algorithm>
#include <future>
#include <set>

#include "commands/dispatcher.h"
#include "commands/register.h"
#include "service/init/install.h"
#include "service/remote_desk/files/install.h"
#include "support/files.h"
#include "unit/files/file_fixture.h"
#include "unit/files/syscall_faults.h"

namespace files_test {
namespace {

using rd::RdpNotifyType;

// At a test's end, whatever it left: no write fault, no broken lock and neither of the page's
// notices installed.
struct HistoryFaultsMended {
  ~HistoryFaultsMended() {
    rd::set_file_transfer_history_write_fault_for_tests(std::nullopt);
    rd::reset_file_transfer_history_lock_for_tests();
    rd::set_file_transfer_history_unwritable_notice(nullptr);
    rd::set_file_transfer_history_writable_notice(nullptr);
  }
};

class HistoryWriter : public FileTest {
 protected:
  void SetUp() override {
    FileTest::SetUp();
    service::init::install_command_bodies();
    commands::register_all_commands();
  }
  // A page command as the page's bridge runs it: on the blocking pool. The future holds its answer.
  static std::shared_future<commands::CommandResult> page_command(const std::string& name, sjson::OJson args) {
    auto answer = std::make_shared<std::promise<commands::CommandResult>>();
    std::shared_future<commands::CommandResult> f = answer->get_future().share();
    boost::asio::post(lib::Runtime::global().blocking_pool(), [name, args = std::move(args), answer]() mutable {
      auto once = std::make_shared<std::once_flag>();
      const bool handled =
          commands::command_dispatcher(name, std::move(args), [answer, once](commands::CommandResult r) {
            std::call_once(*once, [&] { answer->set_value(std::move(r)); });
          });
      if (!handled) answer->set_value(commands::CommandResult::error("not handled"));
    });
    return f;
  }
  static bool answered(const std::shared_future<commands::CommandResult>& f) {
    return f.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
  }
  static rd::FileTransferHistoryRecord record(const std::string& id, std::uint64_t completed_at,
                                              const std::string& device = kPeerDevice, std::size_t name_bytes = 0) {
    return history_record(id, completed_at, device, name_bytes);
  }
  static std::vector<std::string> ids_in(const std::string& device = kPeerDevice) { return history_ids(device); }
  std::vector<sjson::Json> finals_of(const std::string& id, const std::string& direction) const {
    std::vector<sjson::Json> out;
    for (auto& e : transfer_events(direction)) {
      const auto s = e["status"].get<std::string>();
      if (e["id"] == id && (s == "completed" || s == "failed" || s == "cancelled")) out.push_back(e);
    }
    return out;
  }
};

// A peer repeats FileStart (with a long name) and a chunk that is not Base64 as fast as it can,
// while the history write is stuck: the page's command is answered and the user's cancel is shown,
// the failures wait as one device's list of five (under 1 MiB, not one job per failure), and
// each failure's time is the time it failed, not the time its record was written. Released, the
// file holds the five newest records.
TEST_F(HistoryWriter, ABurstOfFailuresWaitsAsTheFilesListWhileThePageIsAnswered) {
  constexpr int kFailures = 5000;
  constexpr std::uint64_t kLongAfter = 600'000;  // ms the fake clock moves on while the history is held
  std::filesystem::create_directories(folder_ / "in");
  peer_says(RdpNotifyType::FileStart, rd::FileStartMsg{"keep", "keep.bin", 3, 3 * 1152, "keep"});
  // Each record keeps the peer's name (2 KB here: 5,000 of them would be 10 MB).
  const std::string long_name(2'000, 'n');
  const auto dropped_before = rd::file_transfer_history_queue().dropped;  // counted for the process
  {
    HistoryHeld history;
    for (int i = 0; i < kFailures; ++i) {
      const std::string id = "burst-" + std::to_string(i);
      peer_says(RdpNotifyType::FileStart, rd::FileStartMsg{id, long_name, 1, 3, id});
      peer_says(RdpNotifyType::FileData, rd::FileDataMsg{id, 0, "ABCDE"});
    }
    rd::advance_fake_clock(std::chrono::milliseconds(kLongAfter));  // what is timed from now on is late
    const auto folder = page_command("set_rdp_file_folder", {{"path", (folder_ / "in").string()}});
    const auto cancel = page_command("cancel_file_transfer", {{"id", "keep"}});
    EXPECT_TRUE(eventually([&] { return answered(folder) && answered(cancel); }, 20s))
        << "answered while the history is held: the page command " << answered(folder) << ", the cancel "
        << answered(cancel);
    // Shown while the history is held (the cancel reports before it answers): the user's cancel,
    // and every failure once, timed when it failed.
    std::size_t failed = 0, late = 0, kept_cancelled = 0;
    for (auto& e : transfer_events("receive")) {
      if (e["id"] == "keep" && e["status"] == "cancelled") ++kept_cancelled;
      if (e["status"] != "failed") continue;
      ++failed;
      if (e["elapsed_ms"].get<std::uint64_t>() >= kLongAfter) ++late;
    }
    EXPECT_EQ(kept_cancelled, 1u) << "the cancel is shown";
    EXPECT_EQ(failed, static_cast<std::size_t>(kFailures));
    EXPECT_EQ(late, 0u) << "failures timed when their record was written";
    const auto queue = rd::file_transfer_history_queue();
    EXPECT_EQ(queue.devices, 1u);
    EXPECT_EQ(queue.records, rd::kFileTransferHistoryLimit);
    EXPECT_LT(queue.bytes, 1u << 20);
    EXPECT_EQ(queue.dropped, dropped_before);
    history.release();
  }
  rd::wait_for_file_transfer_history_writer_idle();
  EXPECT_EQ(rd::file_transfer_history_queue().records, 0u);
  ASSERT_TRUE(eventually([&] { return rd::running_file_tasks() == 0; }));

  // The file holds the newest five: the cancel, then the last four failures.
  const auto read = rd::get_file_transfer_history(kPeerDevice);
  ASSERT_TRUE(read.ok()) << read.error();
  std::vector<std::string> ids;
  for (auto& r : *read) ids.push_back(r.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"keep", "burst-4999", "burst-4998", "burst-4997", "burst-4996"}));
  for (auto& r : *read) {
    if (r.id == "keep") {
      EXPECT_EQ(r.status, "cancelled");
    } else {
      EXPECT_EQ(r.status, "receive-error");
      EXPECT_EQ(r.name, long_name);
      EXPECT_LT(r.elapsed_ms, kLongAfter) << r.id;
    }
  }
}

// The session loop ends an outgoing transfer (the receiver's result, the peer's cancel, the peer's
// disconnect) without waiting for its history record: with the history write stuck, each returns and
// its final report is shown; the record is written once the history is free.
TEST_F(HistoryWriter, TheLoopEndsAnOutgoingTransferWithoutWaitingForItsRecord) {
  struct Case {
    const char* what;
    std::function<void(const std::string& id)> peer;
    const char* status;
    const char* record_status;
  } cases[] = {
      {"FileResult",
       [&](const std::string& id) {
         peer_says(RdpNotifyType::FileResult, rd::FileResultMsg{id, true, std::nullopt});
       },
       "completed", "sent"},
      {"FileCancel", [&](const std::string& id) { peer_says(RdpNotifyType::FileCancel, id); }, "cancelled",
       "cancelled"},
      {"Disconnect", [&](const std::string&) { peer_says(RdpNotifyType::Disconnect, std::string()); }, "cancelled",
       "cancelled"},
  };
  // A peer that acknowledges every batch and never answers FileEnd: each transfer waits for its result.
  set_peer_script([](const WireRecord& r) {
    if (r.kind() == "FileBatchEnd") {
      auto m = rd::read_file_payload<rd::FileBatchEndMsg>(r.data());
      rd::on_file_batch_ack(rd::FileBatchAckMsg{m.id, m.start, m.end, {}});
    }
  });
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string id = std::string("out-") + c.what;
    rd::RDP_CONF().write([](rd::RdpConf& conf) {
      conf.peer.addr = kPeer;
      conf.peer.device_id = kPeerDevice;
      conf.peer.name = "peer-pc";
    });
    const auto path = write_source(id + ".bin", random_bytes(3000));
    rd::send_file_by_path(id, path.string(), id + ".bin", "rec-" + id);
    ASSERT_TRUE(eventually([] { return rd::outgoing_counts().waiting_results == 1; }));
    {
      HistoryHeld history;
      Background loop([&] { c.peer(id); });
      EXPECT_TRUE(eventually([&] { return loop.done(); }, 10s)) << "the loop returns while the history is held";
      EXPECT_TRUE(eventually([&] { return !finals_of(id, "send").empty(); }, 10s)) << "the end is shown";
      history.release();
    }
    ASSERT_EQ(finals_of(id, "send").size(), 1u);
    EXPECT_EQ(finals_of(id, "send")[0]["status"], c.status);
    EXPECT_TRUE(eventually([] { return rd::running_file_tasks() == 0; }));
    rd::wait_for_file_transfer_history_writer_idle();
    const auto read = rd::get_file_transfer_history(kPeerDevice);
    ASSERT_TRUE(read.ok()) << read.error();
    ASSERT_FALSE(read->empty());
    EXPECT_EQ(read->front().id, "rec-" + id);
    EXPECT_EQ(read->front().status, c.record_status);
  }
}

// A record is read from the writer's queue until it is written, so the interface that reloads the
// history on the final event finds it; removing or clearing acts on the queue as on the file, so a
// record removed before its write is never written. The queue keeps what the file keeps.
TEST_F(HistoryWriter, AQueuedRecordIsReadRemovedAndClearedAsAWrittenOne) {
  const auto ids = [] { return ids_in(); };
  ASSERT_TRUE(rd::clear_file_transfer_history(kPeerDevice).ok());
  ASSERT_TRUE(rd::record_file_transfer_history(record("old", 100)).ok());
  rd::hold_file_transfer_history_writer_for_tests(true);
  for (int i = 1; i <= 7; ++i)
    EXPECT_TRUE(rd::post_file_transfer_history_record(record("q" + std::to_string(i), 1000 + i)).ok());
  EXPECT_TRUE(
      rd::post_file_transfer_history_record(record("q2", 5000)).ok());  // the same id again: the later one replaces it
  EXPECT_TRUE(rd::post_file_transfer_history_record(record("bad", 9000)).ok());
  auto not_a_device = record("stray", 9999);
  not_a_device.device_id = "../x";
  EXPECT_FALSE(rd::post_file_transfer_history_record(not_a_device).ok());  // refused as the store refuses it
  EXPECT_EQ(rd::file_transfer_history_queue().records, rd::kFileTransferHistoryLimit);
  EXPECT_EQ(ids(), (std::vector<std::string>{"bad", "q2", "q7", "q6", "q5"}));
  // As written one by one: "old" and q1, q3, q4 fell out of the five newest, so four are left.
  ASSERT_TRUE(rd::remove_file_transfer_history_record(kPeerDevice, "bad").ok());
  EXPECT_EQ(ids(), (std::vector<std::string>{"q2", "q7", "q6", "q5"}));
  rd::hold_file_transfer_history_writer_for_tests(false);
  rd::wait_for_file_transfer_history_writer_idle();
  EXPECT_EQ(ids(), (std::vector<std::string>{"q2", "q7", "q6", "q5"}));

  rd::hold_file_transfer_history_writer_for_tests(true);
  EXPECT_TRUE(rd::post_file_transfer_history_record(record("gone", 20000)).ok());
  ASSERT_TRUE(rd::clear_file_transfer_history(kPeerDevice).ok());
  EXPECT_EQ(rd::file_transfer_history_queue().records, 0u);
  rd::hold_file_transfer_history_writer_for_tests(false);
  rd::wait_for_file_transfer_history_writer_idle();
  EXPECT_TRUE(ids().empty());
  EXPECT_FALSE(std::filesystem::exists(*rd::file_transfer_history_path(kPeerDevice)));
}

// A peer's burst of refused FileStarts, each a final "failed" report the page answers with a reload
// of the history, while a history write is stuck on the disk: every reload is answered from memory
// (with the records still waiting) and so is the user's next command; none waits for the disk.
TEST_F(HistoryWriter, ReloadsOfABurstAreAnsweredWhileAWriteIsStuck) {
  constexpr int kFailures = 2000;
  ASSERT_TRUE(rd::record_file_transfer_history(record("before", 1)).ok());
  std::vector<std::shared_future<commands::CommandResult>> reloads;
  {
    HistoryHeld disk;
    for (int i = 0; i < kFailures; ++i) {
      const std::string id = "refused-" + std::to_string(i);
      // 5 chunks cannot carry 9,999 bytes: refused at once, one final "failed" report.
      peer_says(RdpNotifyType::FileStart, rd::FileStartMsg{id, "x.bin", 5, 9999, id});
      reloads.push_back(page_command("get_file_transfer_history", {{"deviceId", kPeerDevice}}));
    }
    const auto next = page_command("get_file_transfer_history", {{"deviceId", kPeerDevice}});
    const auto other = page_command("get_plat", sjson::OJson::object());
    EXPECT_TRUE(eventually([&] { return answered(next) && answered(other); }, 20s))
        << "the user's next commands are answered while the disk is held";
    std::size_t failed = 0;
    for (auto& e : transfer_events("receive")) failed += e["status"] == "failed";
    EXPECT_EQ(failed, static_cast<std::size_t>(kFailures));
    ASSERT_TRUE(answered(next));
    ASSERT_TRUE(next.get().ok) << next.get().body;
    const auto list = sjson::from_text<std::vector<rd::FileTransferHistoryRecord>>(next.get().body);
    ASSERT_FALSE(list.empty());
    EXPECT_EQ(list.front().id, "refused-1999") << "the newest record is read while it waits";
    EXPECT_TRUE(eventually([&] { return std::all_of(reloads.begin(), reloads.end(), answered); }, 20s))
        << "every reload answered while the disk is held";
    disk.release();
  }
  rd::wait_for_file_transfer_history_writer_idle();
  EXPECT_EQ(ids_in(),
            (std::vector<std::string>{"refused-1999", "refused-1998", "refused-1997", "refused-1996", "refused-1995"}));
}

// Recording an id replaces its copy still waiting for the writer: the record answered is the one
// read, before and after the writer ran.
TEST_F(HistoryWriter, RecordingAnIdReplacesItsWaitingCopy) {
  ASSERT_TRUE(rd::clear_file_transfer_history(kPeerDevice).ok());
  rd::hold_file_transfer_history_writer_for_tests(true);
  auto waiting = record("x", 100);
  waiting.status = "receive-error";
  ASSERT_TRUE(rd::post_file_transfer_history_record(waiting).ok());
  ASSERT_TRUE(rd::post_file_transfer_history_record(record("other", 50)).ok());
  const auto status_of_x = [] {
    auto read = rd::get_file_transfer_history(kPeerDevice);
    EXPECT_TRUE(read.ok());
    for (auto& r : read.ok() ? *read : std::vector<rd::FileTransferHistoryRecord>{})
      if (r.id == "x") return r.status;
    return std::string("<none>");
  };
  auto recorded = rd::record_file_transfer_history(record("x", 100));
  ASSERT_TRUE(recorded.ok()) << recorded.error();
  ASSERT_EQ(recorded->size(), 2u) << "what waited is written with it";
  EXPECT_EQ(recorded->front().status, "received");
  EXPECT_EQ(status_of_x(), "received");
  rd::hold_file_transfer_history_writer_for_tests(false);
  rd::wait_for_file_transfer_history_writer_idle();
  EXPECT_EQ(status_of_x(), "received");
  EXPECT_EQ(ids_in(), (std::vector<std::string>{"x", "other"}));
  const std::string text = read_all(*rd::file_transfer_history_path(kPeerDevice));
  EXPECT_EQ(text.find("receive-error"), std::string::npos) << text;
}

// The writer's queue over its bounds, with many devices: at most 64 records and 2 MiB of them wait,
// and what goes is the record completed earliest, never the newest.
TEST_F(HistoryWriter, TheQueueKeepsTheNewestRecordsWithinItsBounds) {
  constexpr std::size_t kMiB = 1024 * 1024;
  struct Case {
    const char* what;
    int devices;
    std::size_t name_bytes;
    bool last_is_oldest;  // the last record handed over completed before every other
    std::size_t min_kept, max_kept;
  } cases[] = {
      {"count: 13 devices of 5", 13, 0, false, 64, 64},
      {"count: the last handed over is the oldest", 13, 0, true, 64, 64},
      // 30 records of over 100 KB: 2 MiB holds 19 or 20 of them.
      {"bytes: 6 devices of 5 records of 100 KB", 6, 100 * 1024, false, 15, 20},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> devices;
    for (int d = 0; d < c.devices; ++d) devices.push_back(global::new_uuid_v4());
    const auto dropped_before = rd::file_transfer_history_queue().dropped;
    rd::hold_file_transfer_history_writer_for_tests(true);
    // Handed over round the devices, each completed after the one before.
    std::vector<std::pair<std::uint64_t, std::string>> posted;  // completed_at, id
    const int total = c.devices * 5;
    for (int i = 0; i < total; ++i) {
      const std::string id = "r" + std::to_string(i);
      const std::uint64_t at = (c.last_is_oldest && i == total - 1) ? 1 : 1000 + i;
      ASSERT_TRUE(rd::post_file_transfer_history_record(record(id, at, devices[i % c.devices], c.name_bytes)).ok());
      posted.emplace_back(at, id);
    }
    const auto q = rd::file_transfer_history_queue();
    EXPECT_GE(q.records, c.min_kept);
    EXPECT_LE(q.records, c.max_kept);
    EXPECT_LE(q.bytes, 2 * kMiB);
    EXPECT_EQ(q.records + (q.dropped - dropped_before), static_cast<std::size_t>(total));
    // What waits is the newest records handed over, whatever their device.
    std::sort(posted.begin(), posted.end(), std::greater<>());
    std::set<std::string> expected, kept;
    for (std::size_t i = 0; i < q.records; ++i) expected.insert(posted[i].second);
    for (const auto& d : devices)
      for (const auto& id : ids_in(d)) kept.insert(id);
    EXPECT_EQ(kept, expected);
    EXPECT_TRUE(kept.count(posted.front().second)) << "the newest record is kept";
    for (const auto& d : devices) ASSERT_TRUE(rd::clear_file_transfer_history(d).ok());
    EXPECT_EQ(rd::file_transfer_history_queue().records, 0u);
    rd::hold_file_transfer_history_writer_for_tests(false);
  }
  // The files read for the page are kept in memory within their bounds too.
  for (std::size_t d = 0; d < rd::kHistoryKnownFiles + 8; ++d) (void)ids_in(global::new_uuid_v4());
  const auto q = rd::file_transfer_history_queue();
  EXPECT_EQ(q.known_files, rd::kHistoryKnownFiles);
  EXPECT_LE(q.known_bytes, rd::kHistoryKnownBytes);
}

// A record handed over while the writer leaves for good (after its loop, before stop() joins it) is
// either written or refused, never kept where no thread reads it; after the stop every record is
// refused and starts no thread.
TEST_F(HistoryWriter, ARecordHandedOverAsTheWriterStopsIsWrittenOrRefused) {
  ASSERT_TRUE(rd::clear_file_transfer_history(kPeerDevice).ok());
  ASSERT_TRUE(rd::post_file_transfer_history_record(record("first", 10)).ok());
  rd::wait_for_file_transfer_history_writer_idle();
  auto leaving = std::make_shared<testsupport::Gate>();
  rd::set_file_transfer_history_writer_leaving_hook_for_tests([leaving] { leaving->pass(); });
  Background stop([] { rd::stop_file_transfer_history_writer(std::chrono::seconds(30)); });
  ASSERT_TRUE(leaving->wait_until_inside());
  const auto late = rd::post_file_transfer_history_record(record("late", 20));
  leaving->release();
  stop.join();
  rd::set_file_transfer_history_writer_leaving_hook_for_tests(nullptr);
  EXPECT_EQ(rd::file_transfer_history_queue().records, 0u) << "nothing left waiting for no thread";
  const std::string text = read_all(*rd::file_transfer_history_path(kPeerDevice));
  ASSERT_NE(text.find("\"first\""), std::string::npos) << text;
  const bool has_late = text.find("\"late\"") != std::string::npos;
  if (late.ok()) {
    EXPECT_TRUE(has_late) << "accepted, so written";
  } else {
    EXPECT_EQ(late.error(), rd::kHistoryWriterStoppedText);
    EXPECT_FALSE(has_late);
  }
  // After the stop: refused, nothing waits and no writer runs to write it.
  const auto after = rd::post_file_transfer_history_record(record("after", 30));
  EXPECT_FALSE(after.ok());
  EXPECT_EQ(rd::file_transfer_history_queue().records, 0u);
  rd::wait_for_file_transfer_history_writer_idle();
  EXPECT_EQ(read_all(*rd::file_transfer_history_path(kPeerDevice)).find("\"after\""), std::string::npos);
}

// A record handed over just before the end is written when the writer stops, even while held.
TEST_F(HistoryWriter, StoppingWritesWhatWaits) {
  ASSERT_TRUE(rd::clear_file_transfer_history(kPeerDevice).ok());
  rd::hold_file_transfer_history_writer_for_tests(true);
  rd::FileTransferHistoryRecord r;
  r.id = "last";
  r.name = "last.bin";
  r.direction = "send";
  r.status = "sent";
  r.completed_at = 42;
  r.device_id = kPeerDevice;
  ASSERT_TRUE(rd::post_file_transfer_history_record(r).ok());
  rd::stop_file_transfer_history_writer(std::chrono::seconds(30));
  rd::hold_file_transfer_history_writer_for_tests(false);
  EXPECT_EQ(rd::file_transfer_history_queue().records, 0u);
  const std::string text = read_all(*rd::file_transfer_history_path(kPeerDevice));
  EXPECT_NE(text.find("\"last\""), std::string::npos) << text;
}

// The user's history commands go to the writer and wait for it without holding a thread of the
// page's pool: with the disk held, twenty of them (more than the pool's eight threads) leave the
// next unrelated command and a history read answered; released, each is answered.
TEST_F(HistoryWriter, TheUsersCommandsHoldNoPoolThreadWhileTheDiskIsHeld) {
  ASSERT_TRUE(rd::record_file_transfer_history(record("before", 1)).ok());
  std::vector<std::shared_future<commands::CommandResult>> users;
  {
    HistoryHeld disk;
    for (int i = 0; i < 20; ++i) {
      if (i % 4 == 0) {
        users.push_back(page_command("clear_file_transfer_history", {{"deviceId", kPeerDevice}}));
      } else if (i % 4 == 1) {
        users.push_back(
            page_command("remove_file_transfer_history_record", {{"deviceId", kPeerDevice}, {"recordId", "before"}}));
      } else {
        users.push_back(page_command("record_file_transfer_history",
                                     {{"record", sjson::encode(record("u" + std::to_string(i), 100 + i))}}));
      }
    }
    const auto plat = page_command("get_plat", sjson::OJson::object());
    const auto read = page_command("get_file_transfer_history", {{"deviceId", kPeerDevice}});
    // A bound for a busy machine: today's pool answers at once, a held one never.
    EXPECT_TRUE(eventually([&] { return answered(plat) && answered(read); }, 20s))
        << "get_plat " << answered(plat) << ", the read " << answered(read);
    EXPECT_TRUE(std::none_of(users.begin(), users.end(), answered)) << "nothing is written while the disk is held";
    disk.release();
  }
  EXPECT_TRUE(eventually([&] { return std::all_of(users.begin(), users.end(), answered); }));
  for (auto& u : users) EXPECT_TRUE(u.get().ok) << u.get().body;
  const auto left = ids_in();
  EXPECT_EQ(std::count(left.begin(), left.end(), "before"), 0);
}

// A write of the writer's own that fails (a full or failing disk) loses nothing: the records stay in every read, are
// tried again after the back-off (1 s, then 2 s, on the fake clock), and are written once the disk takes them. The page
// is told once for the whole failing spell, not once per record or per attempt.
TEST_F(HistoryWriter, AFailedWriteKeepsItsRecordsAndTriesAgainTellingThePageOnce) {
  ASSERT_TRUE(rd::clear_file_transfer_history(kPeerDevice).ok());
  std::atomic<int> notices{0};
  rd::set_file_transfer_history_unwritable_notice([&](const std::string&) { ++notices; });
  const auto file = *rd::file_transfer_history_path(kPeerDevice);
  const HistoryFaultsMended mended;
  rd::set_file_transfer_history_write_fault_for_tests("No space left on device (os error 28)");
  const auto failed_before = rd::file_transfer_history_queue().failed_writes;
  const auto failures = [&] { return rd::file_transfer_history_queue().failed_writes - failed_before; };

  ASSERT_TRUE(rd::post_file_transfer_history_record(record("a", 100)).ok());
  ASSERT_TRUE(eventually([&] { return failures() == 1; }));
  ASSERT_TRUE(rd::post_file_transfer_history_record(record("b", 200)).ok());
  EXPECT_EQ(rd::file_transfer_history_queue().records, 2u) << "kept for the next attempt";
  rd::wait_for_file_transfer_history_writer_idle();
  EXPECT_EQ(failures(), 1u) << "no new attempt before the back-off";
  EXPECT_EQ(ids_in(), (std::vector<std::string>{"b", "a"}));
  rd::advance_fake_clock(1s);
  ASSERT_TRUE(eventually([&] { return failures() == 2; }));
  EXPECT_EQ(ids_in(), (std::vector<std::string>{"b", "a"}));

  rd::set_file_transfer_history_write_fault_for_tests(std::nullopt);
  rd::advance_fake_clock(2s);
  ASSERT_TRUE(eventually([&] { return std::filesystem::is_regular_file(file); }));
  rd::wait_for_file_transfer_history_writer_idle();
  EXPECT_EQ(rd::file_transfer_history_queue().records, 0u);
  EXPECT_EQ(ids_in(), (std::vector<std::string>{"b", "a"}));
  EXPECT_NE(read_all(file).find("\"a\""), std::string::npos);
  EXPECT_EQ(failures(), 2u);
  EXPECT_EQ(notices.load(), 1);
}

// A record handed over is in every read after it: between the writer's write of a file and the
// memory learning of it (memory still knows the file as it was), a read finds the records being
// written, and a record handed over then is read with them, and after.
TEST_F(HistoryWriter, ARecordHandedOverIsInEveryReadAfterIt) {
  ASSERT_TRUE(rd::clear_file_transfer_history(kPeerDevice).ok());
  ASSERT_TRUE(rd::record_file_transfer_history(record("old", 50)).ok());
  std::vector<std::vector<std::string>> in_the_gap;
  rd::set_file_transfer_history_written_hook_for_tests([&](const std::string& device) {
    if (device != kPeerDevice || !in_the_gap.empty()) return;
    in_the_gap.push_back(ids_in());
    (void)rd::post_file_transfer_history_record(record("b", 200));
    in_the_gap.push_back(ids_in());
  });
  ASSERT_TRUE(rd::post_file_transfer_history_record(record("a", 100)).ok());
  rd::wait_for_file_transfer_history_writer_idle();
  EXPECT_EQ(ids_in(), (std::vector<std::string>{"b", "a", "old"}));
  rd::set_file_transfer_history_written_hook_for_tests(nullptr);
  ASSERT_EQ(in_the_gap.size(), 2u);
  EXPECT_EQ(in_the_gap[0], (std::vector<std::string>{"a", "old"}));
  EXPECT_EQ(in_the_gap[1], (std::vector<std::string>{"b", "a", "old"}));
  const std::string text = read_all(*rd::file_transfer_history_path(kPeerDevice));
  EXPECT_NE(text.find("\"b\""), std::string::npos) << text;
}

// The files kept in memory for reads stay within 4 MiB: a file that takes them over it makes the
// one read least recently go (read from the disk when next asked for), never the one just read.
TEST_F(HistoryWriter, TheMemoryForgetsTheFileReadLeastRecentlyOverItsBytes) {
  // Five records of 180 KiB names: about 0.9 MiB a file, so four fit and a fifth does not.
  std::vector<std::string> devices;
  for (int d = 0; d < 5; ++d) devices.push_back(global::new_uuid_v4());
  const auto fill = [&](const std::string& device) {
    for (int i = 0; i < 5; ++i)
      ASSERT_TRUE(rd::record_file_transfer_history(record("r" + std::to_string(i), 100 + i, device, 180 * 1024)).ok());
  };
  for (int d = 0; d < 4; ++d) fill(devices[d]);
  EXPECT_EQ(ids_in(devices[0]).size(), 5u);  // read: devices[1] is now the least recent
  fill(devices[4]);
  EXPECT_LE(rd::file_transfer_history_queue().known_bytes, rd::kHistoryKnownBytes);
  // Each file changed behind the memory's back: a known one answers as it was, a forgotten one
  // from the disk.
  for (const auto& d : devices) {
    auto changed = record("disk", 1, d);
    rd::populate_file_transfer_directory(changed);
    testsupport::write_all(*rd::file_transfer_history_path(d),
                           sjson::to_pretty(std::vector<rd::FileTransferHistoryRecord>{changed}));
  }
  for (int d : {0, 2, 3, 4}) EXPECT_EQ(ids_in(devices[d]).size(), 5u) << "device " << d << " is still known";
  EXPECT_EQ(ids_in(devices[1]), std::vector<std::string>{"disk"}) << "the file read least recently went";
}

// Whatever write succeeds ends a failing spell: the user's record, remove or clear as much as the
// writer's own retry. The back-off starts again at 1 s (it doubles while the spell lasts), the page
// hears that the history is written again, and the next spell, later, is told again.
TEST_F(HistoryWriter, AnyWriteThatSucceedsEndsTheFailingSpell) {
  struct Case {
    const char* what;
    std::function<lib::Status()> write;
  } cases[] = {
      {"the user's record", [] { return rd::record_file_transfer_history(record("user", 500)).status(); }},
      {"the user's remove", [] { return rd::remove_file_transfer_history_record(kPeerDevice, "before"); }},
      {"the user's clear", [] { return rd::clear_file_transfer_history(kPeerDevice); }},
      {"the writer's retry",
       [] {
         rd::advance_fake_clock(std::chrono::hours(1));
         return lib::Status{};
       }},
  };
  std::mutex m;
  std::vector<std::string> notices;
  rd::set_file_transfer_history_unwritable_notice([&](const std::string& reason) {
    std::lock_guard lk(m);
    notices.push_back("unwritable: " + reason);
  });
  rd::set_file_transfer_history_writable_notice([&] {
    std::lock_guard lk(m);
    notices.push_back("writable");
  });
  const HistoryFaultsMended mended;
  const auto told = [&] {
    std::lock_guard lk(m);
    return notices;
  };
  const std::string full = "No space left on device (os error 28)";
  const auto file = *rd::file_transfer_history_path(kPeerDevice);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(rd::clear_file_transfer_history(kPeerDevice).ok());
    ASSERT_TRUE(rd::record_file_transfer_history(record("before", 1)).ok());
    {
      std::lock_guard lk(m);
      notices.clear();
    }
    rd::set_file_transfer_history_write_fault_for_tests(full);
    const auto failed_before = rd::file_transfer_history_queue().failed_writes;
    const auto failures = [&] { return rd::file_transfer_history_queue().failed_writes - failed_before; };
    ASSERT_TRUE(rd::post_file_transfer_history_record(record("waiting", 100)).ok());
    ASSERT_TRUE(eventually([&] { return failures() == 1; }));
    EXPECT_EQ(rd::file_transfer_history_queue().retry_wait, 1s);
    rd::advance_fake_clock(1s);
    ASSERT_TRUE(eventually([&] { return failures() == 2; }));
    EXPECT_EQ(rd::file_transfer_history_queue().retry_wait, 2s);
    rd::advance_fake_clock(2s);
    ASSERT_TRUE(eventually([&] { return failures() == 3; }));
    EXPECT_EQ(rd::file_transfer_history_queue().retry_wait, 4s);
    EXPECT_EQ(told(), std::vector<std::string>{"unwritable: " + full}) << "once for the spell";

    rd::set_file_transfer_history_write_fault_for_tests(std::nullopt);
    EXPECT_TRUE(c.write().ok());
    ASSERT_TRUE(eventually([&] { return told().size() == 2; }));
    EXPECT_EQ(told(), (std::vector<std::string>{"unwritable: " + full, "writable"}));
    EXPECT_EQ(rd::file_transfer_history_queue().retry_wait, 0ms);
    EXPECT_TRUE(eventually([] { return rd::file_transfer_history_queue().records == 0; }));

    // Hours later the disk fills again: a new spell, told again, its back-off from 1 s.
    rd::set_file_transfer_history_write_fault_for_tests(full);
    ASSERT_TRUE(rd::post_file_transfer_history_record(record("later", 200)).ok());
    ASSERT_TRUE(eventually([&] { return failures() == 4; }));
    EXPECT_EQ(rd::file_transfer_history_queue().retry_wait, 1s);
    EXPECT_EQ(told(), (std::vector<std::string>{"unwritable: " + full, "writable", "unwritable: " + full}));
    rd::set_file_transfer_history_write_fault_for_tests(std::nullopt);
    rd::advance_fake_clock(1s);
    ASSERT_TRUE(eventually([&] {
      return std::filesystem::is_regular_file(file) && read_all(file).find("\"later\"") != std::string::npos;
    }));
    rd::wait_for_file_transfer_history_writer_idle();
  }
}

// The page hears of a failing spell what is true: a success that only deleted a file (a clear, a
// remove of a device's last record) while other records still wait ends nothing (no "writable"
// then at once "unwritable" again, the back-off not started over); one that leaves nothing waiting
// (the waiting records were all of the cleared or removed device, which had no file yet) ends it,
// and so does any write of a file once the disk takes one again: the waiting records, tried at
// once, are written. A retry that wrote nothing, the history lock not taken, ends no spell.
TEST_F(HistoryWriter, OnlyWhatLeavesNothingUnwrittenEndsTheFailingSpell) {
  using Act = std::function<lib::Status(const std::string& waiting_device, const std::string& other)>;
  struct Case {
    const char* what;
    int other_records;  // the other device's file holds "o1".."oN" (none: no file)
    bool disk_mended_first;
    Act act;
    bool ends;
  } cases[] = {
      {"a clear of another device's file", 1, false,
       [](const std::string&, const std::string& other) { return rd::clear_file_transfer_history(other); }, false},
      {"the remove of another device's last record", 1, false,
       [](const std::string&, const std::string& other) {
         return rd::remove_file_transfer_history_record(other, "o1");
       },
       false},
      {"a clear of the waiting device, which has no file", 0, false,
       [](const std::string& waiting, const std::string&) { return rd::clear_file_transfer_history(waiting); }, true},
      {"the remove of the waiting device's only record, no file", 0, false,
       [](const std::string& waiting, const std::string&) {
         return rd::remove_file_transfer_history_record(waiting, "waiting");
       },
       true},
      {"a remove that rewrites another device's file, the disk free again", 2, true,
       [](const std::string&, const std::string& other) {
         return rd::remove_file_transfer_history_record(other, "o1");
       },
       true},
      {"the user's record for another device, the disk free again", 0, true,
       [](const std::string&, const std::string& other) {
         return rd::record_file_transfer_history(record("user", 500, other)).status();
       },
       true},
      {"a retry with the history lock broken", 0, false,
       [](const std::string&, const std::string&) {
         EXPECT_THROW(rd::run_file_transfer_history_locked_for_tests([] { throw std::runtime_error("broken"); }),
                      std::runtime_error);
         const auto dropped = rd::file_transfer_history_queue().dropped;
         rd::advance_fake_clock(2s);
         EXPECT_TRUE(eventually([&] { return rd::file_transfer_history_queue().dropped == dropped + 1; }))
             << "the retry given up";
         rd::wait_for_file_transfer_history_writer_idle();
         return lib::Status{};
       },
       false},
  };
  std::mutex m;
  std::vector<std::string> notices;
  rd::set_file_transfer_history_unwritable_notice([&](const std::string&) {
    std::lock_guard lk(m);
    notices.push_back("unwritable");
  });
  rd::set_file_transfer_history_writable_notice([&] {
    std::lock_guard lk(m);
    notices.push_back("writable");
  });
  const HistoryFaultsMended mended;
  const auto told = [&] {
    std::lock_guard lk(m);
    return notices;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string waiting = global::new_uuid_v4();
    const std::string other = global::new_uuid_v4();
    for (int i = 1; i <= c.other_records; ++i)
      ASSERT_TRUE(rd::record_file_transfer_history(record("o" + std::to_string(i), i, other)).ok());
    {
      std::lock_guard lk(m);
      notices.clear();
    }
    rd::set_file_transfer_history_write_fault_for_tests("No space left on device (os error 28)");
    const auto failed_before = rd::file_transfer_history_queue().failed_writes;
    const auto failures = [&] { return rd::file_transfer_history_queue().failed_writes - failed_before; };
    ASSERT_TRUE(rd::post_file_transfer_history_record(record("waiting", 100, waiting)).ok());
    ASSERT_TRUE(eventually([&] { return failures() == 1; }));
    rd::advance_fake_clock(1s);
    ASSERT_TRUE(eventually([&] { return failures() == 2; }));
    ASSERT_EQ(rd::file_transfer_history_queue().retry_wait, 2s);

    if (c.disk_mended_first) rd::set_file_transfer_history_write_fault_for_tests(std::nullopt);
    EXPECT_TRUE(c.act(waiting, other).ok());
    if (c.ends) {
      EXPECT_TRUE(eventually([&] { return told().size() == 2; }));
      EXPECT_EQ(told(), (std::vector<std::string>{"unwritable", "writable"}));
      EXPECT_EQ(rd::file_transfer_history_queue().retry_wait, 0ms);
      EXPECT_EQ(rd::file_transfer_history_queue().records, 0u);
    } else {
      EXPECT_EQ(told(), std::vector<std::string>{"unwritable"}) << "the spell goes on";
      EXPECT_EQ(rd::file_transfer_history_queue().retry_wait, 2s) << "its back-off too";
    }
    if (c.other_records == 1) {
      EXPECT_TRUE(ids_in(other).empty());
      EXPECT_FALSE(std::filesystem::exists(*rd::file_transfer_history_path(other)));
    }

    // Mended: what waits is written, and no spell is left for the next case.
    rd::reset_file_transfer_history_lock_for_tests();
    rd::set_file_transfer_history_write_fault_for_tests(std::nullopt);
    rd::advance_fake_clock(std::chrono::minutes(2));
    EXPECT_TRUE(eventually([] { return rd::file_transfer_history_queue().records == 0; }));
    ASSERT_TRUE(rd::record_file_transfer_history(record("mended", 1, global::new_uuid_v4())).ok());
    EXPECT_EQ(told().back(), "writable");
    rd::wait_for_file_transfer_history_writer_idle();
  }
}

// The page's notices of a failing spell, in the order they came.
class SpellNotices {
 public:
  SpellNotices() {
    rd::set_file_transfer_history_unwritable_notice([this](const std::string&) { note("unwritable"); });
    rd::set_file_transfer_history_writable_notice([this] { note("writable"); });
  }
  ~SpellNotices() {
    rd::set_file_transfer_history_unwritable_notice(nullptr);
    rd::set_file_transfer_history_writable_notice(nullptr);
  }
  // Those after the first `from`.
  std::vector<std::string> told(std::size_t from = 0) {
    std::lock_guard lk(m_);
    return {notices_.begin() + static_cast<std::ptrdiff_t>(std::min(from, notices_.size())), notices_.end()};
  }

 private:
  void note(const char* what) {
    std::lock_guard lk(m_);
    notices_.emplace_back(what);
  }
  std::mutex m_;
  std::vector<std::string> notices_;
};

// One device's file cannot be read (an I/O error on it alone), so its record waits in a failing
// spell. A write of another device's file that succeeds (the user's record, a remove that rewrites
// that file) tries the waiting record at once: while it still fails, the page hears nothing (no
// "writable" then "unwritable" again) and the back-off goes on where it was; once it is written,
// the spell ends, without waiting for the retry.
TEST_F(HistoryWriter, ASuccessForAnotherDeviceEndsTheSpellOnlyOnceWhatWaitsIsWritten) {
  struct Case {
    const char* what;
    std::function<lib::Status(const std::string& other, int turn)> act;
  } cases[] = {
      {"the user's record for another device",
       [](const std::string& other, int turn) {
         return rd::record_file_transfer_history(record("user" + std::to_string(turn), 500 + turn, other)).status();
       }},
      {"a remove that rewrites another device's file",
       [](const std::string& other, int turn) {
         return rd::remove_file_transfer_history_record(other, "o" + std::to_string(turn));
       }},
  };
  const syscall_faults::Mended calls;
  SpellNotices notices;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string stuck = global::new_uuid_v4();
    const std::string other = global::new_uuid_v4();
    const auto stuck_file = *rd::file_transfer_history_path(stuck);
    ASSERT_TRUE(rd::record_file_transfer_history(record("stored", 1, stuck)).ok());
    for (int i = 1; i <= 3; ++i)
      ASSERT_TRUE(rd::record_file_transfer_history(record("o" + std::to_string(i), i, other)).ok());
    const auto told_before = notices.told().size();
    const auto told = [&] { return notices.told(told_before); };
    const auto failed_before = rd::file_transfer_history_queue().failed_writes;
    const auto failures = [&] { return rd::file_transfer_history_queue().failed_writes - failed_before; };

    syscall_faults::fail_read(stuck_file, EIO);
    ASSERT_TRUE(rd::post_file_transfer_history_record(record("waiting", 100, stuck)).ok());
    ASSERT_TRUE(eventually([&] { return failures() == 1; }));
    rd::advance_fake_clock(1s);
    ASSERT_TRUE(eventually([&] { return failures() == 2; }));
    ASSERT_EQ(rd::file_transfer_history_queue().retry_wait, 2s);

    EXPECT_TRUE(c.act(other, 1).ok());
    EXPECT_TRUE(eventually([&] { return failures() == 3; })) << "what waits is tried at once";
    rd::wait_for_file_transfer_history_writer_idle();
    EXPECT_EQ(told(), std::vector<std::string>{"unwritable"}) << "the spell goes on, told nothing more";
    EXPECT_EQ(rd::file_transfer_history_queue().retry_wait, 2s) << "its back-off where it was";
    EXPECT_EQ(rd::file_transfer_history_queue().records, 1u);
    rd::advance_fake_clock(2s);
    ASSERT_TRUE(eventually([&] { return failures() == 4; }));
    EXPECT_EQ(rd::file_transfer_history_queue().retry_wait, 4s) << "the retry due came, and doubled it";

    // The file reads again: the next success writes what waits before its retry is due.
    syscall_faults::clear();
    EXPECT_TRUE(c.act(other, 2).ok());
    EXPECT_TRUE(eventually([&] { return told().size() == 2; }));
    EXPECT_EQ(told(), (std::vector<std::string>{"unwritable", "writable"}));
    EXPECT_EQ(rd::file_transfer_history_queue().retry_wait, 0ms);
    EXPECT_EQ(rd::file_transfer_history_queue().records, 0u);
    EXPECT_EQ(ids_in(stuck), (std::vector<std::string>{"waiting", "stored"}));
    EXPECT_NE(read_all(stuck_file).find("\"waiting\""), std::string::npos);
    EXPECT_EQ(failures(), 4u);
  }
}

// A clear of the device whose record waits takes the record; its file cannot be unlinked, so the
// clear fails and the spell is left with nothing waiting. It ends when the next write works, or
// at its retry, which finds nothing to write: never left on with nothing to retry.
TEST_F(HistoryWriter, ASpellLeftWithNothingWaitingEndsAtTheNextWriteOrRetry) {
  struct Case {
    const char* what;
    std::function<void()> then;
  } cases[] = {
      {"the retry finds nothing to write", [] { rd::advance_fake_clock(1s); }},
      {"the user's record for another device",
       [] { EXPECT_TRUE(rd::record_file_transfer_history(record("user", 500, global::new_uuid_v4())).ok()); }},
  };
  const syscall_faults::Mended calls;
  SpellNotices notices;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string stuck = global::new_uuid_v4();
    const auto stuck_file = *rd::file_transfer_history_path(stuck);
    ASSERT_TRUE(rd::record_file_transfer_history(record("stored", 1, stuck)).ok());
    const auto told_before = notices.told().size();
    const auto told = [&] { return notices.told(told_before); };
    const auto failed_before = rd::file_transfer_history_queue().failed_writes;

    syscall_faults::fail_read(stuck_file, EIO);
    syscall_faults::fail_unlink(stuck_file, EROFS);
    ASSERT_TRUE(rd::post_file_transfer_history_record(record("waiting", 100, stuck)).ok());
    ASSERT_TRUE(eventually([&] { return rd::file_transfer_history_queue().failed_writes == failed_before + 1; }));
    EXPECT_FALSE(rd::clear_file_transfer_history(stuck).ok());
    EXPECT_EQ(rd::file_transfer_history_queue().records, 0u) << "the clear took the waiting record";
    EXPECT_EQ(told(), std::vector<std::string>{"unwritable"});

    c.then();
    EXPECT_TRUE(eventually([&] { return told().size() == 2; })) << "the spell is left on";
    EXPECT_EQ(told(), (std::vector<std::string>{"unwritable", "writable"}));
    EXPECT_EQ(rd::file_transfer_history_queue().retry_wait, 0ms);
    EXPECT_EQ(rd::file_transfer_history_queue().failed_writes, failed_before + 1);
    syscall_faults::clear();
    EXPECT_EQ(ids_in(stuck), std::vector<std::string>{"stored"}) << "the file the clear could not remove";
    rd::wait_for_file_transfer_history_writer_idle();
  }
}

// The writer's stop gives up on a write stuck on the disk: the user's commands still waiting behind
// it are answered at once with the stopped text (none is left unanswered, none runs later).
TEST_F(HistoryWriter, TheStopThatGivesUpAnswersTheWaitingCommands) {
  ASSERT_TRUE(rd::clear_file_transfer_history(kPeerDevice).ok());
  ASSERT_TRUE(rd::record_file_transfer_history(record("before", 1)).ok());
  // Each answer: its error text, "" for a success.
  std::vector<std::shared_future<std::string>> answers;
  const auto answer = [&] {
    auto p = std::make_shared<std::promise<std::string>>();
    answers.push_back(p->get_future().share());
    return [p](const auto& result) { p->set_value(result.ok() ? "" : result.error()); };
  };
  {
    HistoryHeld disk;
    ASSERT_TRUE(rd::post_file_transfer_history_record(record("stuck", 2)).ok());
    // Taken by the writer, whose write now waits on the held lock.
    ASSERT_TRUE(eventually([] { return rd::file_transfer_history_queue().records == 0; }));
    // Queued behind it before the stop (after it, each would be refused at once anyway).
    rd::submit_file_transfer_history_removal(kPeerDevice, "before", answer());
    rd::submit_file_transfer_history_clear(kPeerDevice, answer());
    rd::submit_file_transfer_history_record(record("user", 3), answer());
    rd::stop_file_transfer_history_writer(100ms);
    for (const auto& a : answers) {
      ASSERT_EQ(a.wait_for(20s), std::future_status::ready) << "left waiting for no thread";
      EXPECT_EQ(a.get(), rd::kHistoryWriterStoppedText);
    }
    disk.release();
  }
  rd::reopen_file_transfer_history_writer_for_tests();  // waits for the stuck write to end
  EXPECT_EQ(ids_in(), (std::vector<std::string>{"stuck", "before"})) << "no command ran after the stop";
}

// The user's record and remove take the device's waiting records with them: a record whose write
// fails gives them back to be written later, and a remove of an id stored nowhere still writes them
// (the file's bytes, not only what reads answer).
TEST_F(HistoryWriter, TheUsersRecordAndRemoveNeverLoseTheWaitingRecords) {
  ASSERT_TRUE(rd::clear_file_transfer_history(kPeerDevice).ok());
  ASSERT_TRUE(rd::record_file_transfer_history(record("stored", 1)).ok());
  const auto file = *rd::file_transfer_history_path(kPeerDevice);
  rd::hold_file_transfer_history_writer_for_tests(true);
  ASSERT_TRUE(rd::post_file_transfer_history_record(record("waiting", 100)).ok());
  rd::set_file_transfer_history_write_fault_for_tests("Input/output error (os error 5)");
  EXPECT_FALSE(rd::record_file_transfer_history(record("user", 200)).ok());
  rd::set_file_transfer_history_write_fault_for_tests(std::nullopt);
  EXPECT_EQ(rd::file_transfer_history_queue().records, 1u) << "given back to the queue";
  EXPECT_EQ(ids_in(), (std::vector<std::string>{"waiting", "stored"}));

  ASSERT_TRUE(rd::remove_file_transfer_history_record(kPeerDevice, "no-such-id").ok());
  EXPECT_EQ(rd::file_transfer_history_queue().records, 0u);
  const std::string text = read_all(file);
  EXPECT_NE(text.find("\"waiting\""), std::string::npos) << text;
  EXPECT_NE(text.find("\"stored\""), std::string::npos) << text;
  EXPECT_EQ(text.find("\"user\""), std::string::npos) << text;
  rd::hold_file_transfer_history_writer_for_tests(false);
}

// Once the writer has stopped, the user's history commands are answered at once with its stopped
// text: none runs on the caller's thread, where it would wait on the history lock (held here as a
// write given up at the stop would hold it).
TEST_F(HistoryWriter, AfterTheStopTheUsersCommandsAreAnsweredAtOnce) {
  ASSERT_TRUE(rd::clear_file_transfer_history(kPeerDevice).ok());
  ASSERT_TRUE(rd::record_file_transfer_history(record("before", 1)).ok());
  rd::stop_file_transfer_history_writer(std::chrono::seconds(30));
  HistoryHeld disk;
  const auto remove =
      page_command("remove_file_transfer_history_record", {{"deviceId", kPeerDevice}, {"recordId", "before"}});
  const auto clear = page_command("clear_file_transfer_history", {{"deviceId", kPeerDevice}});
  const auto add = page_command("record_file_transfer_history", {{"record", sjson::encode(record("after", 2))}});
  for (const auto* f : {&remove, &clear, &add}) {
    ASSERT_TRUE(eventually([&] { return answered(*f); }, 20s)) << "waits on the history lock";
    EXPECT_FALSE(f->get().ok);
    EXPECT_EQ(f->get().body, rd::kHistoryWriterStoppedText);
  }
  disk.release();
  EXPECT_EQ(ids_in(), std::vector<std::string>{"before"});
}

// The file-transfer service, as the program installs it, tells the page when the history cannot
// be written and when it is written again, as FileTransfer notices of no transfer.
TEST_F(HistoryWriter, TheInstalledServiceTellsThePageTheHistorysState) {
  rd::install_file_transfer();
  const HistoryFaultsMended mended;
  const auto history_notices = [&] {
    std::vector<sjson::Json> out;
    for (auto& e : transfer_events())
      if (e["kind"] == "history") out.push_back(e);
    return out;
  };
  rd::set_file_transfer_history_write_fault_for_tests("No space left on device (os error 28)");
  ASSERT_TRUE(rd::post_file_transfer_history_record(record("a", 100)).ok());
  ASSERT_TRUE(eventually([&] { return history_notices().size() == 1; }));
  rd::set_file_transfer_history_write_fault_for_tests(std::nullopt);
  rd::advance_fake_clock(1s);
  ASSERT_TRUE(eventually([&] { return history_notices().size() == 2; }));
  const auto n = history_notices();
  EXPECT_EQ(n[0], sjson::Json({{"kind", "history"},
                               {"status", "history-unwritable"},
                               {"error", rd::kHistoryUnwritableText},
                               {"reason", "No space left on device (os error 28)"}}));
  EXPECT_EQ(n[1], sjson::Json({{"kind", "history"}, {"status", "history-writable"}}));
}

}  // namespace
}  // namespace files_test
