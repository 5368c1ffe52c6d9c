// The history of finished transfers goes through one writer that nothing waits on: a burst of
// failures from a hostile peer, or a history write stuck on a slow disk, holds up neither the page's
// commands, nor the session loop ending an outgoing transfer; what waits for the disk stays small
// (the newest records per device), and the file ends up holding what it keeps.
#include <future>

#include "commands/dispatcher.h"
#include "commands/register.h"
#include "service/init/install.h"
#include "unit/files/file_fixture.h"

namespace files_test {
namespace {

using rd::RdpNotifyType;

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
    EXPECT_EQ(queue.dropped, 0u);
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
  const auto record = [](const std::string& id, std::uint64_t completed_at) {
    rd::FileTransferHistoryRecord r;
    r.id = id;
    r.name = id + ".bin";
    r.path = "/tmp/" + id + ".bin";
    r.direction = "receive";
    r.status = "received";
    r.completed_at = completed_at;
    r.device_id = kPeerDevice;
    r.device_name = "peer-pc";
    return r;
  };
  const auto ids = [] {
    auto read = rd::get_file_transfer_history(kPeerDevice);
    EXPECT_TRUE(read.ok());
    std::vector<std::string> out;
    for (auto& r : read.ok() ? *read : std::vector<rd::FileTransferHistoryRecord>{}) out.push_back(r.id);
    return out;
  };
  ASSERT_TRUE(rd::clear_file_transfer_history(kPeerDevice).ok());
  ASSERT_TRUE(rd::record_file_transfer_history(record("old", 100)).ok());
  rd::hold_file_transfer_history_writer_for_tests(true);
  for (int i = 1; i <= 7; ++i) rd::post_file_transfer_history_record(record("q" + std::to_string(i), 1000 + i));
  rd::post_file_transfer_history_record(record("q2", 5000));  // the same id again: the later one replaces it
  rd::post_file_transfer_history_record(record("bad", 9000));
  auto not_a_device = record("stray", 9999);
  not_a_device.device_id = "../x";
  rd::post_file_transfer_history_record(not_a_device);  // refused as the store refuses it
  EXPECT_EQ(rd::file_transfer_history_queue().records, rd::kFileTransferHistoryLimit);
  EXPECT_EQ(ids(), (std::vector<std::string>{"bad", "q2", "q7", "q6", "q5"}));
  // As written one by one: "old" and q1, q3, q4 fell out of the five newest, so four are left.
  ASSERT_TRUE(rd::remove_file_transfer_history_record(kPeerDevice, "bad").ok());
  EXPECT_EQ(ids(), (std::vector<std::string>{"q2", "q7", "q6", "q5"}));
  rd::hold_file_transfer_history_writer_for_tests(false);
  rd::wait_for_file_transfer_history_writer_idle();
  EXPECT_EQ(ids(), (std::vector<std::string>{"q2", "q7", "q6", "q5"}));

  rd::hold_file_transfer_history_writer_for_tests(true);
  rd::post_file_transfer_history_record(record("gone", 20000));
  ASSERT_TRUE(rd::clear_file_transfer_history(kPeerDevice).ok());
  EXPECT_EQ(rd::file_transfer_history_queue().records, 0u);
  rd::hold_file_transfer_history_writer_for_tests(false);
  rd::wait_for_file_transfer_history_writer_idle();
  EXPECT_TRUE(ids().empty());
  EXPECT_FALSE(std::filesystem::exists(*rd::file_transfer_history_path(kPeerDevice)));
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
  rd::post_file_transfer_history_record(r);
  rd::stop_file_transfer_history_writer(std::chrono::seconds(30));
  rd::hold_file_transfer_history_writer_for_tests(false);
  EXPECT_EQ(rd::file_transfer_history_queue().records, 0u);
  const std::string text = read_all(*rd::file_transfer_history_path(kPeerDevice));
  EXPECT_NE(text.find("\"last\""), std::string::npos) << text;
}

}  // namespace
}  // namespace files_test
