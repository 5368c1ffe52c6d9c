// The receiving side where it meets a slow disk, a peer that announces what it does not send, a
// session that ends mid-message, and a finishing step that fails: memory stays bounded, the threads
// that carry the peer's datagrams never wait on the disk, no receive state outlives its session,
// and every transfer ends with exactly one final report.
#include <malloc.h>

#include <condition_variable>
#include <system_error>

#include "platform/fake/fake_injector.h"
#include "service/remote_desk/input/injection.h"
#include "service/remote_desk/input/input_sharing.h"
#include "service/remote_desk/session/event_loop.h"
#include "unit/files/file_fixture.h"
#include "utils/fsutil.h"

namespace files_test {
namespace {

using rd::RdpNotifyType;

std::string b64(const std::string& s) { return utils::base64_encode(s); }

std::vector<sjson::Json> answers(const std::vector<WireRecord>& records, const std::string& kind) {
  std::vector<sjson::Json> out;
  for (auto& r : records)
    if (r.kind() == kind) out.push_back(r.data());
  return out;
}

bool is_final_status(const sjson::Json& e) {
  const auto s = e["status"].get<std::string>();
  return s == "completed" || s == "failed" || s == "cancelled";
}

class ReceiverLimits : public FileTest {
 protected:
  void TearDown() override {
    rd::set_file_state_gone_hook_for_tests(nullptr);
    rd::set_file_finish_hook_for_tests(nullptr);
    rd::set_file_chunk_write_fault_for_tests(nullptr);
    FileTest::TearDown();
  }
  std::vector<sjson::Json> events_of(const std::string& id, const std::string& direction = "receive") const {
    std::vector<sjson::Json> out;
    for (auto& e : transfer_events(direction))
      if (e["id"] == id) out.push_back(e);
    return out;
  }
  std::vector<sjson::Json> finals_of(const std::string& id, const std::string& direction = "receive") const {
    std::vector<sjson::Json> out;
    for (auto& e : events_of(id, direction))
      if (is_final_status(e)) out.push_back(e);
    return out;
  }
  std::size_t results_of(const std::string& id) const {
    std::size_t n = 0;
    for (auto& r : answers(sent_records(), "FileResult")) n += r[0] == id;
    return n;
  }
  static std::size_t records_of(const std::string& record_id) {
    auto history = rd::get_file_transfer_history(kPeerDevice);
    EXPECT_TRUE(history.ok());
    if (!history.ok()) return 0;
    return static_cast<std::size_t>(
        std::count_if(history->begin(), history->end(), [&](const auto& h) { return h.id == record_id; }));
  }
  // Waits until every report and answer of the test has been made.
  static void settle() {
    rd::wait_for_file_writer_idle();
    EXPECT_TRUE(eventually([] { return rd::running_file_tasks() == 0; }));
  }
};

// With the disk stalled and chunks arriving out of order, every chunk waits as a run of its own.
// What waits holds about what it counts against the queue's bound, not a batch-sized buffer each.
TEST_F(ReceiverLimits, ScatteredChunksWaitingForAStalledDiskHoldLittleMoreThanTheirBytes) {
  constexpr std::uint64_t kChunks = 4096;
  constexpr std::uint64_t kWindow = rd::kFileWindowBatches * rd::kFileBatchChunks;
  rd::hold_file_writer_for_tests(true);
  peer_says(RdpNotifyType::FileStart, rd::FileStartMsg{"mem", "m.bin", kChunks, kChunks * 1152, "mem"});
  const std::string chunk = b64(std::string(1152, 'm'));
  const auto heap_before = static_cast<long long>(::mallinfo2().uordblks);
  // Scattered within each window a sender may have in flight: the odd chunks, then the even ones.
  for (std::uint64_t base = 0; base < kChunks; base += kWindow) {
    for (std::uint64_t first : {1, 0}) {
      for (std::uint64_t i = base + first; i < base + kWindow; i += 2)
        peer_says(RdpNotifyType::FileData, rd::FileDataMsg{"mem", i, chunk});
    }
  }
  peer_says(RdpNotifyType::FileBatchEnd, rd::FileBatchEndMsg{"mem", 0, 32});  // the last run goes too
  const auto heap_grown = static_cast<long long>(::mallinfo2().uordblks) - heap_before;

  const auto q = rd::file_writer_queue_for_tests();
  EXPECT_EQ(q.counted_bytes, kChunks * 1152);
  EXPECT_EQ(q.jobs, kChunks);
  EXPECT_LE(q.held_bytes, 2 * q.counted_bytes) << "buffers of waiting chunks hold " << q.held_bytes << " bytes";
  // The heap as a whole (the allocator's own records and the reports included; 0 where a sanitizer
  // keeps the heap).
  EXPECT_LE(heap_grown, static_cast<long long>(2 * q.counted_bytes)) << "the heap grew by " << heap_grown;
  rd::hold_file_writer_for_tests(false);
}

// A FileStart whose chunk count is not the one its size gives would let a peer send chunks past
// the end (empty ones cost nothing against the bound and were always taken). Such a transfer
// fails at once: nothing is kept or written, the sender gets the reason, the history says it.
TEST_F(ReceiverLimits, AFileStartWhoseChunkCountDoesNotFollowFromItsSizeFailsAndKeepsNothing) {
  struct Case {
    const char* id;
    std::uint64_t total_chunks;
    std::uint64_t size;
    bool named_first;  // a FileName made the state before
  } cases[] = {
      {"more-chunks", 1'000'000, 10, false}, {"fewer-chunks", 5, 9999, false}, {"chunks-of-empty", 1, 0, false},
      {"none-of-one-byte", 0, 1, false},     {"one-too-many", 2, 1152, false}, {"after-a-name", 100, 10, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    const std::string id = c.id;
    const std::size_t results_before = results_of(id);
    if (c.named_first) peer_says(RdpNotifyType::FileName, rd::FileNameMsg{id, "n.bin"});
    peer_says(RdpNotifyType::FileStart, rd::FileStartMsg{id, "n.bin", c.total_chunks, c.size, "h-" + id});
    // Empty chunks past the end, and one that would fit the announced count.
    for (std::uint64_t i : {std::uint64_t(1), std::uint64_t(2), std::uint64_t(999)})
      peer_says(RdpNotifyType::FileData, rd::FileDataMsg{id, i, ""});
    peer_says(RdpNotifyType::FileData, rd::FileDataMsg{id, 0, b64("0123456789")});
    peer_says(RdpNotifyType::FileBatchEnd, rd::FileBatchEndMsg{id, 0, 32});
    EXPECT_EQ(rd::incoming_count(), 0u);
    EXPECT_EQ(rd::file_writer_queue_for_tests().counted_bytes, 0u);
    for (auto& a : answers(sent_records(), "FileBatchAck")) EXPECT_NE(a[0], id) << "nothing is received";
    ASSERT_EQ(results_of(id), results_before + 3);
    EXPECT_EQ(answers(sent_records(), "FileResult").back(),
              sjson::Json::array({id, false, rd::kChunkCountMismatchText}));

    ASSERT_TRUE(eventually([&] { return !finals_of(id).empty(); }));
    settle();
    const auto events = events_of(id);
    ASSERT_EQ(events.size(), 1u) << "no \"started\", one final report";
    EXPECT_EQ(events[0]["status"], "failed");
    EXPECT_EQ(events[0]["error"], rd::kChunkCountMismatchText);
    EXPECT_EQ(events[0]["size_bytes"], c.size);
    auto history = rd::get_file_transfer_history(kPeerDevice);
    ASSERT_TRUE(history.ok());
    ASSERT_FALSE(history->empty());
    EXPECT_EQ(history->front().id, "h-" + id);
    EXPECT_EQ(history->front().status, "receive-error");
    EXPECT_EQ(history->front().error, rd::kChunkCountMismatchText);

    // The sender's repeat is answered with the same result and starts nothing.
    peer_says(RdpNotifyType::FileStart, rd::FileStartMsg{id, "n.bin", c.total_chunks, c.size, "h-" + id});
    EXPECT_EQ(rd::incoming_count(), 0u);
    EXPECT_EQ(results_of(id), results_before + 6);
  }
  EXPECT_TRUE(folder_entries().empty()) << "no file and no temporary";
}

// The threads that carry the peer's datagrams never wait on the disk: with the history store's lock
// held (a history write stuck on a slow disk), the peer's cancel of one transfer returns, and on the
// endpoint's receive thread the chunks of another transfer and a chunk that fails a third are
// handled, and the peer's pointer move that follows them is injected. The reports follow once the
// history is written.
TEST_F(ReceiverLimits, HistoryWritesNeverHoldUpTheLoopOrTheReceiveThread) {
  rd::SessionMessageHandlers inline_only;
  inline_only.file_inline = rd::read_file_datagram_inline;
  inline_only.input_on_arrival = rd::take_input_on_arrival;
  rd::add_session_message_handlers(std::move(inline_only));
  // Controlled by the peer: its forwarded input is injected as it arrives.
  rd::RDP_CONF().write([](rd::RdpConf& c) {
    c.dir = rd::RdpDir::Left;
    c.role = rd::RemoteRole::Slave;
    c.active = true;
  });
  auto injector = std::make_shared<platform::fake::RecordingInjector>();
  rd::InjectionEngine engine;
  engine.start(injector);
  rd::set_input_engine_for_tests(&engine);
  const auto arrive = [](const std::string& message) {
    types::GlobalUdpEvent ev;
    ev.evt_data = sjson::parse_untyped(message);
    ev.source_addr = kPeer;
    rd::note_peer_datagram(ev);
    return ev;
  };
  rd::note_loop_handled(arrive(R"({"evt_type":"Heartbeat","evt_data":""})"));  // the loop caught up
  const rd::SessionSendNow send_now = [](std::string_view, std::string_view) -> lib::Status { return {}; };
  const std::string bytes = random_bytes(1152 * 3);
  for (const char* id : {"gone", "keep", "bad"})
    peer_says(RdpNotifyType::FileStart, rd::FileStartMsg{id, "f.bin", 3, bytes.size(), id});
  const auto chunk = [&](std::uint64_t i) { return rd::file_data_datagram("keep", i, bytes.substr(i * 1152, 1152)); };
  const std::string bad_chunk =
      rd::session_datagram_text(rd::rdp_notify_value(RdpNotifyType::FileData, rd::FileDataMsg{"bad", 0, "ABCDE"}));
  rd::note_session_loop_position(7);

  std::vector<bool> taken;
  {
    HistoryHeld history;
    Background loop([&] { peer_says(RdpNotifyType::FileCancel, std::string("gone")); });
    Background receive_thread([&] {
      taken.push_back(rd::read_datagram_inline(chunk(0), kPeer, 7, send_now));
      taken.push_back(rd::read_datagram_inline(bad_chunk, kPeer, 7, send_now));
      taken.push_back(rd::read_datagram_inline(chunk(1), kPeer, 7, send_now));
      taken.push_back(rd::read_datagram_inline(chunk(2), kPeer, 7, send_now));
      taken.push_back(arrive(R"({"evt_type":"RequestToC","evt_data":{"MouseMove":[3,-2]}})").taken_on_arrival);
    });
    EXPECT_TRUE(eventually([&] { return loop.done() && receive_thread.done(); }, 10s))
        << "handled while the history is held: the loop " << loop.done() << ", the receive thread "
        << receive_thread.done();
    EXPECT_TRUE(injector->wait_calls(1, 10s)) << "the move is injected while the history is held";
    history.release();
  }
  rd::set_input_engine_for_tests(nullptr);
  engine.stop();
  rd::RDP_CONF().write([](rd::RdpConf& c) {
    c.role = rd::RemoteRole::Master;
    c.active = false;
  });
  EXPECT_EQ(injector->calls(), std::vector<std::string>{"rel 3 -2"});
  EXPECT_EQ(taken, std::vector<bool>(5, true));
  settle();
  ASSERT_EQ(finals_of("gone").size(), 1u);
  EXPECT_EQ(finals_of("gone")[0]["status"], "cancelled");
  ASSERT_EQ(finals_of("bad").size(), 1u);
  EXPECT_EQ(finals_of("bad")[0]["error"], rd::kDamagedDataText);
  EXPECT_EQ(records_of("gone"), 1u) << "written once the lock was free";
  EXPECT_EQ(records_of("bad"), 1u);

  rd::forget_session_loop_position();
  peer_says(RdpNotifyType::FileEnd, std::string("keep"));
  ASSERT_TRUE(eventually([&] { return !finals_of("keep").empty(); }));
  EXPECT_EQ(finals_of("keep")[0]["status"], "completed");
  EXPECT_EQ(read_all(folder_ / "in" / "f.bin"), bytes);
}

// The reset ends the transfers, then lets the peer go. A FileStart or FileName the loop handles in
// between (here: from a reset step after the file transfers' own) starts nothing: a state made then
// would hold a slot and a partial file that no later step ends.
TEST_F(ReceiverLimits, AFileStartOrNameHandledWhileTheSessionResetsStartsNothing) {
  struct Case {
    const char* what;
    std::function<void()> says;
  } cases[] = {
      {"FileStart",
       [&] {
         peer_says(RdpNotifyType::FileStart, rd::FileStartMsg{"late", "l.bin", 1, 5, "late"});
       }},
      {"FileName",
       [&] {
         peer_says(RdpNotifyType::FileName, rd::FileNameMsg{"late", "l.bin"});
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    rd::clear_reset_hooks_for_tests();
    rd::add_reset_hooks(transfer_reset_hooks());
    std::atomic<int> said{0};
    rd::add_reset_hooks(transfer_reset_hooks([&](const std::string&) {
      c.says();
      ++said;
    }));
    const std::string ended = std::string("ended-") + c.what;
    peer_says(RdpNotifyType::FileStart, rd::FileStartMsg{ended, "e.bin", 1, 5, ended});
    rd::reset_session_for_tests(rd::kReasonLocalDisconnect);
    EXPECT_EQ(said.load(), 1);
    EXPECT_EQ(rd::incoming_count(), 0u) << "no receive state outlives the session";
    settle();
    EXPECT_TRUE(events_of("late").empty());
    EXPECT_EQ(finals_of(ended).size(), 1u);
    rd::RDP_CONF().write([](rd::RdpConf& c) {
      c.peer.addr = kPeer;
      c.peer.device_id = kPeerDevice;
    });
    rd::clear_file_transfer_memory_for_tests();
  }
  rd::clear_reset_hooks_for_tests();
  rd::add_reset_hooks(transfer_reset_hooks());
  EXPECT_TRUE(folder_entries().empty());
}

// A fault in the finishing step (here a throw before the file is named) ends the transfer as
// failed: the result is cached and answered, the slot is free, no temporary is left.
TEST_F(ReceiverLimits, AFaultWhileFinishingEndsTheTransferFailedAndFreesItsSlot) {
  rd::set_file_finish_hook_for_tests([] { throw std::runtime_error("out of memory"); });
  peer_says(RdpNotifyType::FileStart, rd::FileStartMsg{"fin", "f.bin", 1, 3, "fin"});
  peer_says(RdpNotifyType::FileData, rd::FileDataMsg{"fin", 0, b64("abc")});
  peer_says(RdpNotifyType::FileBatchEnd, rd::FileBatchEndMsg{"fin", 0, 1});
  peer_says(RdpNotifyType::FileEnd, std::string("fin"));
  ASSERT_TRUE(eventually([&] { return results_of("fin") == 3; }));
  EXPECT_EQ(answers(sent_records(), "FileResult").back(),
            sjson::Json::array({"fin", false, rd::kBackgroundTaskFailedText}));
  EXPECT_EQ(rd::incoming_count(), 0u);
  settle();
  ASSERT_EQ(finals_of("fin").size(), 1u);
  EXPECT_EQ(finals_of("fin")[0]["status"], "failed");
  EXPECT_EQ(finals_of("fin")[0]["error"], rd::kBackgroundTaskFailedText);
  EXPECT_TRUE(folder_entries().empty()) << "the partial file is deleted";
  peer_says(RdpNotifyType::FileEnd, std::string("fin"));
  EXPECT_EQ(results_of("fin"), 6u) << "a repeat gets the cached result";
}

// The first failed chunk write fails the file: later chunks are not written into it.
TEST_F(ReceiverLimits, ChunkWritesStopAtTheFirstError) {
  const std::string bytes = random_bytes(1152 * 4);
  rd::set_file_chunk_write_fault_for_tests([](std::uint64_t offset) { return offset == 2 * 1152; });
  rd::hold_file_writer_for_tests(true);
  peer_says(RdpNotifyType::FileStart, rd::FileStartMsg{"wr", "w.bin", 4, bytes.size(), "wr"});
  for (std::uint64_t i : {2, 0, 3, 1})  // out of order: each chunk is written on its own
    peer_says(RdpNotifyType::FileData, rd::FileDataMsg{"wr", i, b64(bytes.substr(i * 1152, 1152))});
  peer_says(RdpNotifyType::FileBatchEnd, rd::FileBatchEndMsg{"wr", 0, 4});
  EXPECT_EQ(rd::file_writer_queue_for_tests().jobs, 4u);
  rd::hold_file_writer_for_tests(false);
  rd::wait_for_file_writer_idle();
  const auto entries = folder_entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(std::filesystem::file_size(folder_ / "in" / entries[0]), 0u) << "nothing written after the failure";

  peer_says(RdpNotifyType::FileEnd, std::string("wr"));
  ASSERT_TRUE(eventually([&] { return results_of("wr") == 3; }));
  const auto result = answers(sent_records(), "FileResult").back();
  EXPECT_EQ(result[1], false);
  settle();
  ASSERT_EQ(finals_of("wr").size(), 1u);
  EXPECT_EQ(finals_of("wr")[0]["status"], "failed");
  EXPECT_EQ(finals_of("wr")[0]["error"], result[2]);
  EXPECT_TRUE(folder_entries().empty());
}

// Once every chunk is held the writer names the file, and nothing else may end or change the
// transfer meanwhile: a chunk that fails to decode (either way it arrives), a FileStart with other
// numbers (for an empty file it would let a chunk in, written after the file was named into a new
// temporary that nothing removes), the user's cancel, the peer's cancel, the session's end. Each
// leaves it to finish: one final report, "completed", the file written whole and no temporary.
TEST_F(ReceiverLimits, NothingEndsATransferWhoseFileIsBeingNamed) {
  const std::string some_bytes = random_bytes(1152 + 10);
  struct Case {
    const char* id;
    std::function<void(const std::string&)> intrude;
    bool empty_file = false;
  } cases[] = {
      {"bad-chunk-loop",
       [&](const std::string& id) {
         peer_says(RdpNotifyType::FileData, rd::FileDataMsg{id, 0, "AB*D"});
       }},
      {"bad-chunk-fast",
       [&](const std::string& id) {
         EXPECT_TRUE(says_from(kPeer, RdpNotifyType::FileData, rd::FileDataMsg{id, 1, "ABCDE"}));
       }},
      {"start-other-numbers",
       [&](const std::string& id) {
         peer_says(RdpNotifyType::FileStart, rd::FileStartMsg{id, "x.bin", 5, 9999, "h-x"});
       }},
      {"user-cancel", [&](const std::string& id) { rd::cancel_file_transfer_here(id, std::nullopt); }},
      {"peer-cancel", [&](const std::string& id) { peer_says(RdpNotifyType::FileCancel, id); }},
      {"session-end",
       [&](const std::string&) { rd::terminate_file_transfers_for_disconnect(rd::kReasonLocalDisconnect); }},
      {"empty-then-one-chunk",
       [&](const std::string& id) {
         peer_says(RdpNotifyType::FileStart, rd::FileStartMsg{id, "x.bin", 1, 5, "h-x"});
         peer_says(RdpNotifyType::FileData, rd::FileDataMsg{id, 0, b64("abcde")});
         peer_says(RdpNotifyType::FileBatchEnd, rd::FileBatchEndMsg{id, 0, 1});
       },
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    const std::string id = c.id;
    global::set_RDP_FILE_FOLDER(folder_ / id);
    const std::string bytes = c.empty_file ? "" : some_bytes;
    peer_says(RdpNotifyType::FileStart,
              rd::FileStartMsg{id, id + ".bin", rd::file_chunk_count(bytes.size()), bytes.size(), "h-" + id});
    for (std::uint64_t i = 0; i < rd::file_chunk_count(bytes.size()); ++i)
      peer_says(RdpNotifyType::FileData, rd::FileDataMsg{id, i, b64(bytes.substr(i * 1152, 1152))});
    rd::hold_file_writer_for_tests(true);
    peer_says(RdpNotifyType::FileEnd, id);
    c.intrude(id);
    EXPECT_EQ(rd::incoming_count(), 1u) << "the finishing transfer stays";
    rd::hold_file_writer_for_tests(false);
    ASSERT_TRUE(eventually([&] { return results_of(id) == 3; }));
    settle();
    EXPECT_EQ(rd::incoming_count(), 0u);
    for (auto& r : answers(sent_records(), "FileResult")) {
      if (r[0] == id) {
        EXPECT_EQ(r[1], true);
      }
    }
    const auto finals = finals_of(id);
    ASSERT_EQ(finals.size(), 1u);
    EXPECT_EQ(finals[0]["status"], "completed");
    std::vector<std::string> entries;
    for (auto& e : std::filesystem::directory_iterator(folder_ / id)) entries.push_back(e.path().filename().string());
    EXPECT_EQ(entries, std::vector<std::string>{id + ".bin"}) << "one file, no temporary";
    EXPECT_EQ(read_all(folder_ / id / (id + ".bin")), bytes);
    EXPECT_EQ(rd::file_writer_queue_for_tests().counted_bytes, 0u) << "no chunk bytes left reserved";
  }
}

// One final report per transfer and direction, and nothing after it: a sending task's last
// "progress" handled after the peer's result, a second final status, a "started" of an id already
// ended are all dropped. The other direction of the same id is a transfer of its own.
TEST_F(ReceiverLimits, NothingIsReportedForATransferAfterItsFinalReport) {
  const rd::MonoInstant t0 = rd::mono_now();
  rd::TransferSpeedSmoother speed;
  const auto progress = [&](const std::string& direction, std::uint64_t n) {
    rd::notify_transfer_progress(rd::TransferReport{"x", "a.bin", "", direction, "progress", 1000, n, t0, std::nullopt},
                                 speed);
  };
  const auto sent = [&](const std::string& status) {
    rd::notify_outgoing_file_transfer("x", "a.bin", "/a.bin", status, 1000, 1000, t0, std::nullopt, kPeerDevice,
                                      "peer-pc");
  };
  rd::IncomingInfo info{"x", "a.bin", "x", std::string(kPeerDevice), "peer-pc", t0, 1000};
  const auto received = [&](const std::string& status, const std::optional<std::string>& error) {
    rd::notify_file_transfer_with_path(info, "receive", status, 1000, "", error);
  };

  sent("started");
  progress("send", 990);
  sent("completed");
  progress("send", 1000);  // the sending task's last batch, handled after the result
  sent("failed");
  sent("started");
  received("started", std::nullopt);
  progress("receive", 990);
  received("failed", std::string("Invalid padding"));
  received("failed", std::string("Invalid padding"));
  progress("receive", 1000);
  received("started", std::nullopt);

  const auto statuses = [&](const std::string& direction) {
    std::vector<std::string> out;
    for (auto& e : events_of("x", direction)) out.push_back(e["status"].get<std::string>());
    return out;
  };
  EXPECT_EQ(statuses("send"), (std::vector<std::string>{"started", "progress", "completed"}));
  EXPECT_EQ(statuses("receive"), (std::vector<std::string>{"started", "progress", "failed"}));
  EXPECT_EQ(records_of("x"), 1u) << "both directions share the record id; each wrote it once";
}

// A failed receive raises one error report, even when the sender's repeated FileStart and a second
// bad chunk arrive while the first failure's history record is still being written.
TEST_F(ReceiverLimits, AFailedReceiveIsReportedOnceWhileItsRecordIsStillBeingWritten) {
  const rd::FileStartMsg start{"twice", "t.bin", 1, 3, "twice"};
  peer_says(RdpNotifyType::FileStart, start);
  {
    HistoryHeld history;
    Background first([&] {
      EXPECT_TRUE(says_from(kPeer, RdpNotifyType::FileData, rd::FileDataMsg{"twice", 0, "ABCDE"}));
    });
    ASSERT_TRUE(eventually([] { return rd::incoming_count() == 0; }));
    peer_says(RdpNotifyType::FileStart, start);  // the sender's repeat
    Background second([&] { says_from(kPeer, RdpNotifyType::FileData, rd::FileDataMsg{"twice", 0, "ABCDE"}); });
    EXPECT_TRUE(eventually([] { return rd::incoming_count() == 0; }));
    history.release();
  }
  settle();
  const auto events = events_of("twice");
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back()["status"], "failed") << "nothing after the final report";
  EXPECT_EQ(finals_of("twice").size(), 1u);
  for (auto& r : answers(sent_records(), "FileResult"))
    EXPECT_EQ(r, sjson::Json::array({"twice", false, rd::kDamagedDataText}));
}

// Ids, marks and results are the peer's to name: an id longer than kMaxFileIdBytes starts and
// answers nothing whichever way it comes; refused FileStarts leave at most kFileMemoryEntries cached
// results and final-report keys; a FileCancel marks only an id this side knows or has just ended.
TEST_F(ReceiverLimits, WhatAPeerNamesFillsNoTableBeyondItsBound) {
  const std::string longest(rd::kMaxFileIdBytes, 'i');
  const std::string too_long = longest + "x";
  for (const std::string& id : {too_long, longest}) {
    peer_says(RdpNotifyType::FileName, rd::FileNameMsg{id, "n.bin"});
    peer_says(RdpNotifyType::FileStart, rd::FileStartMsg{id, "n.bin", 1, 3, id});
    says_from(kPeer, RdpNotifyType::FileData, rd::FileDataMsg{id, 0, b64("abc")});
    peer_says(RdpNotifyType::FileEnd, id);
    peer_says(RdpNotifyType::FileCancel, id);
  }
  ASSERT_TRUE(eventually([&] { return !finals_of(longest).empty(); }));
  EXPECT_EQ(finals_of(longest)[0]["status"], "completed") << "an id of the bound's length is a transfer";
  settle();
  EXPECT_TRUE(events_of(too_long).empty());
  EXPECT_EQ(results_of(too_long), 0u);
  EXPECT_FALSE(rd::is_file_transfer_cancelled(too_long));

  rd::clear_file_transfer_memory_for_tests();
  const std::size_t n = rd::kFileMemoryEntries + 20;
  for (std::size_t i = 0; i < n; ++i) {
    const std::string id = "refused-" + std::to_string(i);
    peer_says(RdpNotifyType::FileStart, rd::FileStartMsg{id, "r.bin", 5, 10, id});
  }
  settle();
  auto sizes = rd::file_transfer_memory_sizes_for_tests();
  EXPECT_EQ(sizes.results, rd::kFileMemoryEntries);
  EXPECT_EQ(sizes.final_reports, rd::kFileMemoryEntries);
  EXPECT_FALSE(rd::get_cached_file_result("refused-0").has_value()) << "the oldest goes first";
  EXPECT_TRUE(rd::get_cached_file_result("refused-" + std::to_string(n - 1)).has_value());

  // Cancels: of ids never seen or long forgotten (no mark), of one just ended and of one receiving
  // (marked).
  for (int i = 0; i < 1000; ++i) peer_says(RdpNotifyType::FileCancel, "unknown-" + std::to_string(i));
  EXPECT_EQ(rd::file_transfer_memory_sizes_for_tests().cancel_marks, 0u);
  peer_says(RdpNotifyType::FileStart, rd::FileStartMsg{"live", "l.bin", 1, 3, "live"});
  const std::string last_refused = "refused-" + std::to_string(n - 1);
  for (const std::string& id : {std::string("live"), last_refused, std::string("refused-0")})
    peer_says(RdpNotifyType::FileCancel, id);
  EXPECT_TRUE(rd::is_file_transfer_cancelled("live"));
  EXPECT_TRUE(rd::is_file_transfer_cancelled(last_refused));
  EXPECT_FALSE(rd::is_file_transfer_cancelled("refused-0"));
  EXPECT_EQ(rd::file_transfer_memory_sizes_for_tests().cancel_marks, 2u);
  EXPECT_EQ(rd::incoming_count(), 0u);
}

// Each kind of message the sender repeats, alone, of an id the user cancelled is answered with
// FileCancel, so the sender stops whichever of them it is still sending.
TEST_F(ReceiverLimits, EachMessageOfAUserCancelledIdIsAnsweredWithFileCancel) {
  struct Case {
    const char* kind;
    std::function<void(const std::string&)> says;
  };
  const Case cases[] = {
      {"FileStart",
       [&](const std::string& id) {
         peer_says(RdpNotifyType::FileStart, rd::FileStartMsg{id, "c.bin", 2, 2000, id});
       }},
      {"FileData",
       [&](const std::string& id) {
         peer_says(RdpNotifyType::FileData, rd::FileDataMsg{id, 1, b64(std::string(848, 'c'))});
       }},
      {"FileBatchEnd",
       [&](const std::string& id) {
         peer_says(RdpNotifyType::FileBatchEnd, rd::FileBatchEndMsg{id, 0, 2});
       }},
      {"FileEnd", [&](const std::string& id) { peer_says(RdpNotifyType::FileEnd, id); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    const std::string id = std::string("cancelled-") + c.kind;
    peer_says(RdpNotifyType::FileStart, rd::FileStartMsg{id, "c.bin", 2, 2000, id});
    peer_says(RdpNotifyType::FileData, rd::FileDataMsg{id, 0, b64(std::string(1152, 'c'))});
    rd::cancel_file_transfer_by_user(id);
    settle();
    const auto cancels = [&] {
      std::size_t n = 0;
      for (auto& a : answers(sent_records(), "FileCancel")) n += a == id;
      return n;
    };
    ASSERT_EQ(cancels(), 0u);
    c.says(id);
    settle();
    EXPECT_EQ(cancels(), 1u);
    EXPECT_EQ(rd::incoming_count(), 0u);
  }
}

// The user's cancel outlasts whatever the peer sends: neither a burst of entries the peer causes
// (refused FileStarts and FileCancels, more than every peer-fed table holds) nor the minute of the
// peer's marks lets the cancelled id start again. The peer's later FileStart and FileData of it are
// answered with FileCancel (at most once a second per id), and the end of the session forgets it.
TEST_F(ReceiverLimits, TheUsersCancelOutlastsWhatThePeerSends) {
  peer_says(RdpNotifyType::FileStart, rd::FileStartMsg{"mine", "m.bin", 2, 2000, "mine"});
  peer_says(RdpNotifyType::FileData, rd::FileDataMsg{"mine", 0, b64(std::string(1152, 'm'))});
  rd::cancel_file_transfer_by_user("mine");
  ASSERT_EQ(finals_of("mine").size(), 1u);
  EXPECT_EQ(finals_of("mine")[0]["status"], "cancelled");
  const std::size_t burst = rd::kFileMemoryEntries + 10;
  for (std::size_t i = 0; i < burst; ++i) {
    const std::string id = "burst-" + std::to_string(i);
    peer_says(RdpNotifyType::FileStart, rd::FileStartMsg{id, "b.bin", 5, 10, id});
    peer_says(RdpNotifyType::FileCancel, id);
  }
  settle();
  const auto cancels_of_mine = [&] {
    std::size_t n = 0;
    for (auto& c : answers(sent_records(), "FileCancel")) n += c == "mine";
    return n;
  };
  ASSERT_EQ(cancels_of_mine(), 0u);
  // The sender goes on as if nothing happened; on its own it would repeat FileStart for minutes.
  peer_says(RdpNotifyType::FileStart, rd::FileStartMsg{"mine", "m.bin", 2, 2000, "mine"});
  says_from(kPeer, RdpNotifyType::FileData, rd::FileDataMsg{"mine", 0, b64(std::string(1152, 'm'))});
  peer_says(RdpNotifyType::FileData, rd::FileDataMsg{"mine", 1, b64(std::string(848, 'm'))});
  peer_says(RdpNotifyType::FileEnd, std::string("mine"));
  settle();
  EXPECT_EQ(rd::incoming_count(), 0u);
  EXPECT_EQ(cancels_of_mine(), 1u) << "answered, once within the second";
  rd::advance_fake_clock(rd::kCancelMarkLife + 1s);
  peer_says(RdpNotifyType::FileStart, rd::FileStartMsg{"mine", "m.bin", 2, 2000, "mine"});
  says_from(kPeer, RdpNotifyType::FileData, rd::FileDataMsg{"mine", 0, b64(std::string(1152, 'm'))});
  peer_says(RdpNotifyType::FileEnd, std::string("mine"));
  settle();
  EXPECT_EQ(rd::incoming_count(), 0u) << "the minute of the peer's marks is past";
  EXPECT_EQ(cancels_of_mine(), 2u);
  ASSERT_EQ(finals_of("mine").size(), 1u);
  EXPECT_EQ(finals_of("mine")[0]["status"], "cancelled");
  EXPECT_TRUE(folder_entries().empty()) << "nothing saved, no temporary left";
  // A mark of the peer's own cancel answers nothing.
  peer_says(RdpNotifyType::FileStart, rd::FileStartMsg{"theirs", "t.bin", 1, 10, "theirs"});
  peer_says(RdpNotifyType::FileCancel, std::string("theirs"));
  ASSERT_TRUE(rd::is_file_transfer_cancelled("theirs"));
  peer_says(RdpNotifyType::FileStart, rd::FileStartMsg{"theirs", "t.bin", 1, 10, "theirs"});
  settle();
  EXPECT_EQ(rd::incoming_count(), 0u);
  EXPECT_EQ(answers(sent_records(), "FileCancel").size(), 2u);

  EXPECT_EQ(rd::file_transfer_memory_sizes_for_tests().user_cancels, 1u);
  rd::reset_session_for_tests(rd::kReasonPeerDisconnect);
  EXPECT_EQ(rd::file_transfer_memory_sizes_for_tests().user_cancels, 0u) << "the session's cancels end with it";
}

// Held ranges are bounded in number, not in span. A sender's pending batches need not be
// neighbours: one waiting for a re-sent chunk stays pending while later ones complete and new ones
// go out past it, and their chunks are taken. A peer scattering lone chunks holds at most
// kMaxHeldRanges ranges; a chunk next to a held one is always taken, so the file still completes.
TEST_F(ReceiverLimits, HeldRangesAreBoundedInNumberWhileBatchesFarPastAGapAreTaken) {
  constexpr std::uint64_t kChunks = 1200;
  const std::string bytes = random_bytes(1152 * kChunks);
  peer_says(RdpNotifyType::FileStart, rd::FileStartMsg{"win", "w.bin", kChunks, bytes.size(), "win"});
  const auto chunk = [&](std::uint64_t i) {
    peer_says(RdpNotifyType::FileData, rd::FileDataMsg{"win", i, b64(bytes.substr(i * 1152, 1152))});
  };
  // The batch's acknowledgement: the indices it still lacks.
  const auto missing = [&](std::uint64_t batch) {
    const std::uint64_t start = batch * 32;
    peer_says(RdpNotifyType::FileBatchEnd, rd::FileBatchEndMsg{"win", start, std::min(start + 32, kChunks)});
    const sjson::Json lacking = answers(sent_records(), "FileBatchAck").back()[3];
    std::vector<std::uint64_t> out;
    for (auto& m : lacking) out.push_back(m.get<std::uint64_t>());
    return out;
  };
  const auto held = [&](std::uint64_t i) {
    const auto lacking = missing(i / 32);
    return std::find(lacking.begin(), lacking.end(), i) == lacking.end();
  };

  // Batch 0 waits for chunk 5 while batches 1 to 3 complete and 4 to 9 go out after them.
  for (std::uint64_t i = 0; i < 10 * 32; ++i)
    if (i != 5) chunk(i);
  EXPECT_EQ(missing(0), std::vector<std::uint64_t>{5});
  for (std::uint64_t batch = 1; batch < 10; ++batch) EXPECT_TRUE(missing(batch).empty()) << "batch " << batch;

  // Lone chunks each open a range, up to the bound: two ranges are held, so 126 more are taken.
  for (std::uint64_t i = 400; i < kChunks; i += 2) chunk(i);
  const std::uint64_t last_taken = 400 + 2 * (rd::kMaxHeldRanges - 3);
  EXPECT_TRUE(held(last_taken));
  EXPECT_FALSE(held(last_taken + 2));
  EXPECT_FALSE(held(kChunks - 2));
  chunk(last_taken + 1);  // next to a held chunk
  EXPECT_TRUE(held(last_taken + 1));
  chunk(last_taken + 5);  // next to none
  EXPECT_FALSE(held(last_taken + 5));

  for (std::uint64_t i = 0; i < kChunks; ++i) chunk(i);
  peer_says(RdpNotifyType::FileEnd, std::string("win"));
  ASSERT_TRUE(eventually([&] { return !finals_of("win").empty(); }));
  EXPECT_EQ(finals_of("win")[0]["status"], "completed");
  EXPECT_EQ(read_all(folder_ / "in" / "w.bin"), bytes);
}

// A chunk that is not Base64 fails its transfer as damaged data even where a good chunk of its index
// would not be taken: past the announced count, already held, or a lone one beyond the bound of held
// ranges. The sender and the interface are told why; nothing is kept.
TEST_F(ReceiverLimits, AChunkThatIsNotBase64FailsTheTransferWhereverItsIndexLies) {
  constexpr std::uint64_t kChunks = 2 * rd::kMaxHeldRanges + 8;
  const std::string bytes = random_bytes(1152 * kChunks);
  struct Case {
    const char* id;
    std::function<void(const std::string&)> hold;  // the good chunks the transfer holds first
    std::uint64_t bad_index;
  } cases[] = {
      {"past-the-count", [](const std::string&) {}, kChunks + 3},
      {"held",
       [&](const std::string& id) {
         peer_says(RdpNotifyType::FileData, rd::FileDataMsg{id, 0, b64(bytes.substr(0, 1152))});
       },
       0},
      {"beyond-the-ranges",
       [&](const std::string& id) {
         for (std::uint64_t i = 0; i < 2 * rd::kMaxHeldRanges; i += 2)
           peer_says(RdpNotifyType::FileData, rd::FileDataMsg{id, i, b64(bytes.substr(i * 1152, 1152))});
       },
       kChunks - 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    peer_says(RdpNotifyType::FileStart, rd::FileStartMsg{c.id, "d.bin", kChunks, bytes.size(), c.id});
    c.hold(c.id);
    ASSERT_EQ(rd::incoming_count(), 1u);
    peer_says(RdpNotifyType::FileData, rd::FileDataMsg{c.id, c.bad_index, "AB*D"});
    EXPECT_EQ(rd::incoming_count(), 0u);
    settle();
    ASSERT_EQ(finals_of(c.id).size(), 1u);
    EXPECT_EQ(finals_of(c.id)[0]["status"], "failed");
    EXPECT_EQ(finals_of(c.id)[0]["error"], rd::kDamagedDataText);
    EXPECT_EQ(answers(sent_records(), "FileResult").back(), sjson::Json::array({c.id, false, rd::kDamagedDataText}));
    EXPECT_TRUE(folder_entries().empty());
  }
}

// A failed write (a full disk, an I/O error) is the reason the sender, the interface and the history
// are given, not the size check it leads to; and no chunk of the transfer is taken after it: the next
// one ends the transfer with that reason.
TEST_F(ReceiverLimits, AFailedWriteIsTheReasonGivenAndNoMoreChunksAreTaken) {
  const std::string eio = utils::io_error_text(std::error_code(EIO, std::generic_category()));
  const std::string bytes = random_bytes(1152 * 4);
  rd::set_file_chunk_write_fault_for_tests([](std::uint64_t offset) { return offset == 0; });
  struct Case {
    const char* id;
    bool all_held_first;  // every chunk held before the write fails, then FileEnd
  } cases[] = {{"all-held", true}, {"more-coming", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    const std::string id = c.id;
    const auto chunk = [&](std::uint64_t i) {
      peer_says(RdpNotifyType::FileData, rd::FileDataMsg{id, i, b64(bytes.substr(i * 1152, 1152))});
    };
    peer_says(RdpNotifyType::FileStart, rd::FileStartMsg{id, "w.bin", 4, bytes.size(), "h-" + id});
    for (std::uint64_t i = 0; i < (c.all_held_first ? 4u : 1u); ++i) chunk(i);
    peer_says(RdpNotifyType::FileBatchEnd, rd::FileBatchEndMsg{id, 0, 4});  // the chunks go to the disk
    rd::wait_for_file_writer_idle();
    if (c.all_held_first) {
      peer_says(RdpNotifyType::FileEnd, id);
    } else {
      chunk(1);
      EXPECT_EQ(rd::incoming_count(), 0u) << "the transfer ends at the next chunk";
      EXPECT_EQ(rd::file_writer_queue_for_tests().counted_bytes, 0u);
    }
    ASSERT_TRUE(eventually([&] { return results_of(id) == 3; }));
    EXPECT_EQ(answers(sent_records(), "FileResult").back(), sjson::Json::array({id, false, eio}));
    settle();
    ASSERT_EQ(finals_of(id).size(), 1u);
    EXPECT_EQ(finals_of(id)[0]["status"], "failed");
    EXPECT_EQ(finals_of(id)[0]["error"], eio);
    auto history = rd::get_file_transfer_history(kPeerDevice);
    ASSERT_TRUE(history.ok());
    ASSERT_FALSE(history->empty());
    EXPECT_EQ(history->front().id, "h-" + id);
    EXPECT_EQ(history->front().error, eio);
    EXPECT_TRUE(folder_entries().empty());
  }
}

// A FileStart that disagrees with its size after chunks have arrived fails the transfer: the
// written part and the run still waiting for the writer are discarded as at every other end.
TEST_F(ReceiverLimits, AFileStartWithOtherNumbersAfterChunksDiscardsWhatWasHeld) {
  const std::string bytes = random_bytes(3000);
  const auto chunk = [&](std::uint64_t i) {
    peer_says(RdpNotifyType::FileData, rd::FileDataMsg{"mid", i, b64(bytes.substr(i * 1152, 1152))});
  };
  peer_says(RdpNotifyType::FileStart, rd::FileStartMsg{"mid", "m.bin", 3, bytes.size(), "mid"});
  chunk(0);
  peer_says(RdpNotifyType::FileBatchEnd, rd::FileBatchEndMsg{"mid", 0, 3});  // chunk 0 is written
  rd::wait_for_file_writer_idle();
  ASSERT_EQ(folder_entries().size(), 1u) << "the partial file";
  chunk(1);  // waits in the state's run
  ASSERT_EQ(rd::file_writer_queue_for_tests().counted_bytes, 1152u);
  peer_says(RdpNotifyType::FileStart, rd::FileStartMsg{"mid", "m.bin", 5, bytes.size(), "mid"});
  EXPECT_EQ(rd::incoming_count(), 0u);
  EXPECT_EQ(answers(sent_records(), "FileResult").back(),
            sjson::Json::array({"mid", false, rd::kChunkCountMismatchText}));
  settle();
  EXPECT_EQ(rd::file_writer_queue_for_tests().counted_bytes, 0u);
  EXPECT_TRUE(folder_entries().empty());
  ASSERT_EQ(finals_of("mid").size(), 1u);
  EXPECT_EQ(finals_of("mid")[0]["status"], "failed");
}

// A failed transfer's result is cached before its state goes (under the same lock): the sender's
// repeated FileStart handled right after the state went, before the report and the answer, is
// answered with the failure and restarts nothing. Either way a transfer fails there: a FileStart
// with numbers that disagree, a chunk that does not decode.
TEST_F(ReceiverLimits, ARepeatedFileStartRightAfterAFailureRestartsNothing) {
  struct Case {
    const char* id;
    std::function<void(const std::string&)> fail;
    const char* error;
  } cases[] = {
      {"refused-start",
       [&](const std::string& id) {
         peer_says(RdpNotifyType::FileStart, rd::FileStartMsg{id, "r.bin", 7, 3, id});
       },
       rd::kChunkCountMismatchText},
      {"bad-chunk",
       [&](const std::string& id) {
         peer_says(RdpNotifyType::FileStart, rd::FileStartMsg{id, "r.bin", 1, 3, id});
         EXPECT_TRUE(says_from(kPeer, RdpNotifyType::FileData, rd::FileDataMsg{id, 0, "ABCDE"}));
       },
       rd::kDamagedDataText},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    const std::string id = c.id;
    std::optional<std::size_t> states_after_repeat;
    rd::set_file_state_gone_hook_for_tests([&](const std::string& gone) {
      if (gone != id || states_after_repeat) return;
      states_after_repeat = 0;
      peer_says(RdpNotifyType::FileStart, rd::FileStartMsg{id, "r.bin", 1, 3, id});
      states_after_repeat = rd::incoming_count();
    });
    c.fail(id);
    rd::set_file_state_gone_hook_for_tests(nullptr);
    ASSERT_TRUE(states_after_repeat.has_value()) << "the hook ran";
    EXPECT_EQ(*states_after_repeat, 0u) << "the repeat restarted the transfer";
    EXPECT_EQ(rd::incoming_count(), 0u);
    settle();
    for (auto& r : answers(sent_records(), "FileResult")) {
      if (r[0] == id) {
        EXPECT_EQ(r, sjson::Json::array({id, false, c.error}));
      }
    }
    EXPECT_EQ(results_of(id), 6u) << "the repeat's answer and the failure's";
    ASSERT_EQ(finals_of(id).size(), 1u);
    EXPECT_EQ(finals_of(id)[0]["error"], c.error);
  }
}

}  // namespace
}  // namespace files_test
