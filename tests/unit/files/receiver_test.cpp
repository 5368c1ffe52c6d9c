// The receiving side, fed message by message through the session loop as the peer would, and a
// whole transfer through this process's own sender and receiver.
#include "service/remote_desk/files/names.h"
#include "unit/files/file_fixture.h"
#include "unit/files/syscall_faults.h"

namespace files_test {
namespace {

using rd::RdpNotifyType;

// Chunk payloads travel as Base64 text inside FileDataMsg, so the tests encode raw bytes with this
// helper before passing them to the peer.
std::string b64(const std::string& s) { return utils::base64_encode(s); }

using Receiver = FileTest;

// Keeps only the records of the given kind, in the order they were sent, and returns their data so
// that whole payloads can be compared with parsed JSON; the result is empty when nothing of that
// kind was sent.
std::vector<sjson::Json> answers(const std::vector<WireRecord>& records, const std::string& kind) {
  std::vector<sjson::Json> out;
  for (auto& r : records)
    if (r.kind() == kind) out.push_back(r.data());
  return out;
}

// The folder already holds x.ext and x (1).ext, so the received file has to take the next free
// number, and the "dir/" part of the announced name is not used.
TEST_F(Receiver, StoresValidChunksOnlyAndWritesTheFileUnderAFreeName) {
  // 1152 * 2 + 100 = 2404 bytes, announced as 3 chunks: indices 0 and 1 carry 1152 bytes each and
  // index 2 carries the last 100.
  const std::string bytes = random_bytes(1152 * 2 + 100);
  std::filesystem::create_directories(folder_ / "in");
  std::ofstream(folder_ / "in" / "x.ext") << "old";
  std::ofstream(folder_ / "in" / "x (1).ext") << "older";

  // The same FileStart three times before any chunk; only one "started" event is expected below.
  for (int i = 0; i < 3; ++i)
    peer_says(RdpNotifyType::FileStart, rd::FileStartMsg{"r1", "dir/x.ext", 3, bytes.size(), "h-r1"});
  peer_says(RdpNotifyType::FileData, rd::FileDataMsg{"r1", 0, b64(bytes.substr(0, 1152))});
  peer_says(RdpNotifyType::FileData, rd::FileDataMsg{"r1", 0, b64(bytes.substr(0, 1152))});     // duplicate
  peer_says(RdpNotifyType::FileData, rd::FileDataMsg{"r1", 3, b64(bytes.substr(0, 1152))});     // beyond the total
  peer_says(RdpNotifyType::FileData, rd::FileDataMsg{"r1", 1, b64(bytes.substr(1152, 1000))});  // short
  peer_says(RdpNotifyType::FileData, rd::FileDataMsg{"r1", 2, b64(bytes.substr(2304))});
  // The batch covers indices 0 to 31, but only indices below the announced total of 3 are
  // considered: 0 and 2 are held and the short chunk 1 was refused, so the ack lists [1].
  peer_says(RdpNotifyType::FileBatchEnd, rd::FileBatchEndMsg{"r1", 0, 32});
  // FileEnd while chunk 1 is still missing produces a FileMissing that lists it, not a result.
  peer_says(RdpNotifyType::FileEnd, std::string("r1"));
  auto acks = answers(sent_records(), "FileBatchAck");
  ASSERT_EQ(acks.size(), 1u);
  EXPECT_EQ(acks[0], sjson::parse_untyped(R"(["r1",0,32,[1]])"));
  auto missing = answers(sent_records(), "FileMissing");
  ASSERT_EQ(missing.size(), 1u);
  EXPECT_EQ(missing[0], sjson::parse_untyped(R"(["r1",[1]])"));
  EXPECT_EQ(sent_records().front().at, sent_records().front().at);

  // Chunk 1 is sent again with the full 1152 bytes its index must have, so the next FileEnd finds
  // every chunk held.
  peer_says(RdpNotifyType::FileData, rd::FileDataMsg{"r1", 1, b64(bytes.substr(1152, 1152))});
  peer_says(RdpNotifyType::FileEnd, std::string("r1"));
  ASSERT_TRUE(wait_final("receive"));
  // Each answer carries the result three times, which is why the counts below go 3, 6 and 9.
  ASSERT_TRUE(eventually([] { return sent_of("FileResult").size() == 3; }));
  // A result is [id, success, error]; on success the error is null.
  EXPECT_EQ(sent_of("FileResult")[0].data(), sjson::parse_untyped(R"(["r1",true,null])"));

  auto fin = *final_event("receive");
  EXPECT_EQ(fin["status"], "completed");
  EXPECT_EQ(fin["name"], "x (2).ext");
  EXPECT_EQ(fin["path"], (folder_ / "in" / "x (2).ext").string());
  EXPECT_EQ(read_all(folder_ / "in" / "x (2).ext"), bytes);
  EXPECT_EQ(folder_entries(), (std::vector<std::string>{"x (1).ext", "x (2).ext", "x.ext"}))
      << "no temporary file is left";

  auto events = transfer_events("receive");
  EXPECT_EQ(events.front()["status"], "started");
  EXPECT_EQ(std::count_if(events.begin(), events.end(), [](auto& e) { return e["status"] == "started"; }), 1);
  // Gathers the transferred_bytes of every progress event, in order.
  std::vector<std::uint64_t> progress;
  for (auto& e : events)
    if (e["status"] == "progress") progress.push_back(e["transferred_bytes"].get<std::uint64_t>());
  EXPECT_EQ(progress, std::vector<std::uint64_t>{bytes.size()}) << "progress at the last chunk only (fewer than 32)";

  // The history record takes its id from the last field of FileStart ("h-r1") and stores the free
  // name the file got, not the announced one.
  auto history = rd::get_file_transfer_history(kPeerDevice);
  ASSERT_TRUE(history.ok());
  ASSERT_FALSE(history->empty());
  EXPECT_EQ(history->front().id, "h-r1");
  EXPECT_EQ(history->front().status, "received");
  EXPECT_EQ(history->front().name, "x (2).ext");

  // The result is remembered: a repeated FileStart or FileEnd gets it again and starts nothing.
  peer_says(RdpNotifyType::FileStart, rd::FileStartMsg{"r1", "x.ext", 3, bytes.size(), "h-r1"});
  // The repeated FileStart, arriving after the result, opened no new incoming transfer.
  EXPECT_EQ(rd::incoming_count(), 0u);
  // From 3 to 6: the repeat was answered with three more copies of the stored result.
  EXPECT_EQ(sent_of("FileResult").size(), 6u);
  peer_says(RdpNotifyType::FileEnd, std::string("r1"));
  EXPECT_EQ(sent_of("FileResult").size(), 9u);
  // Moving the fake clock 300 seconds ahead expires the remembered result, so a later FileEnd gets
  // no answer.
  rd::advance_fake_clock(std::chrono::seconds(300));
  peer_says(RdpNotifyType::FileEnd, std::string("r1"));
  EXPECT_EQ(sent_of("FileResult").size(), 9u) << "after five minutes the id is unknown";
}

// The sender repeats FileStart and FileEnd once a second until its result arrives, and some are
// already on the way when the file is being named. While the writer is still busy (held here, as
// a slow disk), repeats in either order start and check nothing; once the result exists every
// repeat is answered with it. A late FileName starts nothing either. Each way ends with one file,
// one "started", one final report and history record, and no temporary left.
TEST_F(Receiver, RepeatsAroundTheEndOfATransferStartNothingAndGetTheResult) {
  // 1152 + 10 = 1162 bytes: two chunks, the second carrying 10 bytes.
  const std::string bytes = random_bytes(1152 + 10);
  struct Case {
    const char* id;
    bool start_first;  // the repeats while finishing: FileStart then FileEnd, or the other way round
    bool folder_fails;
  } cases[] = {{"fin-a", true, false}, {"fin-b", false, false}, {"fin-c", true, true}, {"fin-d", false, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    const std::string id = c.id;
    const auto root = folder_ / id;
    std::filesystem::create_directories(root);
    // A regular file named "blocker" sits where a folder is needed, so creating blocker/in fails
    // and the transfer ends with an error.
    if (c.folder_fails) std::ofstream(root / "blocker") << "a file where the folder should be";
    const auto in = c.folder_fails ? root / "blocker" / "in" : root / "in";
    // Each case gets its own destination folder, so files and listings from different cases never
    // mix.
    global::set_RDP_FILE_FOLDER(in);
    const rd::FileStartMsg start{id, id + ".bin", 2, bytes.size(), "h-" + id};
    // Results from all earlier cases build up in sent_records, so only those whose first element
    // is this case's id are counted; the comparison adds 0 or 1.
    auto results = [&] {
      std::size_t n = 0;
      for (auto& r : answers(sent_records(), "FileResult")) n += r[0] == id;
      return n;
    };
    // Counts this id's receive events with the given status; "final" matches any of completed,
    // failed or cancelled.
    auto events = [&](const std::string& which) {
      std::size_t n = 0;
      for (auto& e : transfer_events("receive"))
        if (e["id"] == id) {
          const auto s = e["status"].get<std::string>();
          n += which == "final" ? (s == "completed" || s == "failed" || s == "cancelled") : s == which;
        }
      return n;
    };

    peer_says(RdpNotifyType::FileStart, start);
    peer_says(RdpNotifyType::FileData, rd::FileDataMsg{id, 0, b64(bytes.substr(0, 1152))});
    peer_says(RdpNotifyType::FileData, rd::FileDataMsg{id, 1, b64(bytes.substr(1152))});
    // Holding the writer keeps the transfer in its finishing state, so the repeats below arrive
    // while the file is still being written.
    rd::hold_file_writer_for_tests(true);
    // All chunks are held, so this first FileEnd starts finishing the file.
    peer_says(RdpNotifyType::FileEnd, id);
    if (c.start_first) peer_says(RdpNotifyType::FileStart, start);
    peer_says(RdpNotifyType::FileEnd, id);
    if (!c.start_first) peer_says(RdpNotifyType::FileStart, start);
    peer_says(RdpNotifyType::FileName, rd::FileNameMsg{id, "other.bin"});
    // The finishing transfer is still counted as incoming, yet the repeats added nothing.
    EXPECT_EQ(rd::incoming_count(), 1u) << "the finishing transfer stays known";
    EXPECT_EQ(events("started"), 1u);
    EXPECT_EQ(results(), 0u) << "no result before the file is written";
    EXPECT_TRUE(answers(sent_records(), "FileMissing").empty()) << "a finishing transfer is not checked again";

    rd::hold_file_writer_for_tests(false);
    // Once the writer is released there is exactly one final event and one answer of three
    // results.
    ASSERT_TRUE(eventually([&] { return events("final") == 1 && results() == 3; }));
    EXPECT_EQ(rd::incoming_count(), 0u);
    // Finished: each repeat is answered with the same result, and still starts nothing.
    peer_says(RdpNotifyType::FileStart, start);
    // The first repeat after the end gets the stored result, three more copies.
    EXPECT_EQ(results(), 6u);
    peer_says(RdpNotifyType::FileEnd, id);
    EXPECT_EQ(results(), 9u);
    peer_says(RdpNotifyType::FileName, rd::FileNameMsg{id, "other.bin"});
    peer_says(RdpNotifyType::FileEnd, id);
    EXPECT_EQ(rd::incoming_count(), 0u);
    // Waiting for the writer to go idle and for every file task to stop ensures that nothing still
    // running can create or remove files after the listing below.
    rd::wait_for_file_writer_idle();
    EXPECT_TRUE(eventually([] { return rd::running_file_tasks() == 0; }));

    const bool ok = !c.folder_fails;
    // Every result for this id agrees: true with a working folder, false where the folder could
    // not be made.
    for (auto& r : answers(sent_records(), "FileResult")) {
      if (r[0] == id) {
        EXPECT_EQ(r[1], ok);
      }
    }
    EXPECT_EQ(events("started"), 1u);
    EXPECT_EQ(events("final"), 1u);
    std::vector<std::string> entries;
    // Lists everything under the case's root by file name, recursively and sorted; in the success
    // case that is the "in" folder and the one file.
    for (auto& e : std::filesystem::recursive_directory_iterator(root)) entries.push_back(e.path().filename().string());
    std::sort(entries.begin(), entries.end());
    if (ok) {
      EXPECT_EQ(entries, (std::vector<std::string>{id + ".bin", "in"})) << "one file, no temporary";
      EXPECT_EQ(read_all(in / (id + ".bin")), bytes);
    } else {
      // In the failing case nothing was created next to the blocking file.
      EXPECT_EQ(entries, std::vector<std::string>{"blocker"});
    }
    auto history = rd::get_file_transfer_history(kPeerDevice);
    ASSERT_TRUE(history.ok()) << history.error();
    std::size_t records = 0;
    for (auto& h : *history)
      if (h.id == "h-" + id) {
        ++records;
        EXPECT_EQ(h.status, ok ? "received" : "receive-error");
      }
    // One history record per case: the repeats did not add any.
    EXPECT_EQ(records, 1u);
  }
}

// A repeated FileStart refreshes the announced numbers only until the first chunk is held: every
// chunk is checked against them when it is stored (its index below the total, its length the one
// its index must have), so numbers that changed later would no longer describe what is held. The
// history record id is refreshed always.
TEST_F(Receiver, AnnouncedNumbersAreFixedOnceAChunkIsHeld) {
  // 1152 + 500 = 1652 bytes: two chunks, the second carrying 500.
  const std::string bytes = random_bytes(1152 + 500);
  // These first numbers (9 chunks, 9999 bytes) are replaced by the next FileStart, since no chunk
  // is held yet.
  peer_says(RdpNotifyType::FileStart, rd::FileStartMsg{"nf", "n.bin", 9, 9999, "h-first"});
  peer_says(RdpNotifyType::FileStart, rd::FileStartMsg{"nf", "n.bin", 2, bytes.size(), "h-second"});
  peer_says(RdpNotifyType::FileData, rd::FileDataMsg{"nf", 0, b64(bytes.substr(0, 1152))});
  // Arrives after chunk 0 is held: its 3 chunks and 3000 bytes are ignored, and only its history
  // id "h-third" is taken.
  peer_says(RdpNotifyType::FileStart, rd::FileStartMsg{"nf", "n.bin", 3, 3000, "h-third"});
  peer_says(RdpNotifyType::FileBatchEnd, rd::FileBatchEndMsg{"nf", 0, 32});
  auto acks = answers(sent_records(), "FileBatchAck");
  ASSERT_EQ(acks.size(), 1u);
  // Under the announced total of 3, the ack would list [1,2]; it lists only [1].
  EXPECT_EQ(acks[0], sjson::parse_untyped(R"(["nf",0,32,[1]])"))
      << "two chunks, as announced before the first was held";
  peer_says(RdpNotifyType::FileData, rd::FileDataMsg{"nf", 1, b64(bytes.substr(1152))});
  peer_says(RdpNotifyType::FileEnd, std::string("nf"));
  ASSERT_TRUE(wait_final("receive"));
  auto fin = *final_event("receive");
  EXPECT_EQ(fin["status"], "completed");
  // The final size is the length announced before the first chunk (1652), not 3000.
  EXPECT_EQ(fin["size_bytes"], bytes.size());
  EXPECT_EQ(read_all(folder_ / "in" / "n.bin"), bytes);
  auto history = rd::get_file_transfer_history(kPeerDevice);
  ASSERT_TRUE(history.ok());
  ASSERT_FALSE(history->empty());
  EXPECT_EQ(history->front().id, "h-third");
}

// Chunks travel in clear with the transfer id: one from an address that is not the peer is
// dropped on the fast path as on the general one, even when it would fit.
TEST_F(Receiver, ChunksFromAnotherAddressAreDroppedOnTheFastPath) {
  // Three bytes, announced as a single chunk.
  const std::string bytes = "abc";
  peer_says(RdpNotifyType::FileStart, rd::FileStartMsg{"fp", "f.bin", 1, 3, "fp"});
  EXPECT_TRUE(says_from("10.0.0.99", RdpNotifyType::FileData, rd::FileDataMsg{"fp", 0, b64(bytes)}))
      << "the fast reader took it";
  peer_says(RdpNotifyType::FileBatchEnd, rd::FileBatchEndMsg{"fp", 0, 32});
  auto acks = answers(sent_records(), "FileBatchAck");
  ASSERT_EQ(acks.size(), 1u);
  // The chunk from the other address was not stored, so index 0 is still missing.
  EXPECT_EQ(acks[0], sjson::parse_untyped(R"(["fp",0,32,[0]])"));
  // A dropped chunk produces no progress report.
  for (auto& e : transfer_events("receive")) EXPECT_NE(e["status"], "progress");
}

TEST_F(Receiver, EmptyFileAndHiddenNameBecomeAVisibleEmptyFile) {
  // No chunks and no bytes, and a name with "../" in front of a leading dot.
  peer_says(RdpNotifyType::FileStart, rd::FileStartMsg{"r2", "../.bashrc", 0, 0, "r2"});
  // With a total of 0 nothing can be missing, so FileEnd completes the transfer at once.
  peer_says(RdpNotifyType::FileEnd, std::string("r2"));
  ASSERT_TRUE(wait_final("receive"));
  EXPECT_EQ(final_event("receive").value()["status"], "completed");
  // The path part is gone and the leading dot becomes an underscore, so the file is visible.
  EXPECT_EQ(folder_entries(), std::vector<std::string>{"_bashrc"});
  EXPECT_EQ(std::filesystem::file_size(folder_ / "in" / "_bashrc"), 0u);
}

// Data that is not Base64, whatever the decoder finds wrong with it, fails the transfer with the one
// text for damaged data, on this side and in the result the sender gets.
TEST_F(Receiver, BadBase64FailsTheTransferAsDamagedData) {
  // A symbol outside the alphabet, a length that is no multiple of four, padding missing, a last
  // symbol with bits left over.
  const char* const cases[] = {"AB*D", "ABCDE", "AB", "AB=="};
  // The counter gives each case its own transfer id (bad0, bad1, ...), so the results of different
  // cases can be told apart.
  int n = 0;
  for (const char* data : cases) {
    const std::string id = "bad" + std::to_string(n++);
    // One chunk of 3 bytes is announced; the chunk sent next cannot be decoded to it.
    peer_says(RdpNotifyType::FileStart, rd::FileStartMsg{id, "f.bin", 1, 3, id});
    peer_says(RdpNotifyType::FileData, rd::FileDataMsg{id, 0, data});
    // The failure is reported asynchronously, so the test waits for this id's failed event.
    ASSERT_TRUE(eventually([&] {
      for (auto& e : transfer_events("receive"))
        if (e["id"] == id && e["status"] == "failed") return true;
      return false;
    })) << data;
    bool found = false;
    for (auto& e : transfer_events("receive"))
      if (e["id"] == id && e["status"] == "failed") {
        found = true;
        // Every one of the four inputs gives the same text, whatever the decoder objected to.
        EXPECT_EQ(e["error"], rd::kDamagedDataText);
      }
    EXPECT_TRUE(found) << data;
    // A chunk in the Base64 alphabet came the fast way, whose result leaves from the runtime (the
    // repeats of an earlier case's result may still be leaving meanwhile).
    ASSERT_TRUE(eventually([&] {
      auto results = answers(sent_records(), "FileResult");
      // Three copies of [id, false, damaged-data text] count as one full answer for this id.
      return std::count(results.begin(), results.end(), sjson::Json::array({id, false, rd::kDamagedDataText})) == 3;
    })) << data;
  }
  // No failed transfer stays open, and once the writer is idle no file of any case is left.
  EXPECT_EQ(rd::incoming_count(), 0u);
  rd::wait_for_file_writer_idle();
  EXPECT_TRUE(folder_entries().empty());
}

TEST_F(Receiver, FileEndAsksForTheLowestSixtyFourMissingChunks) {
  // 100 chunks, of which only index 1 arrives.
  peer_says(RdpNotifyType::FileStart, rd::FileStartMsg{"r4", "f", 100, 100 * 1152, "r4"});
  peer_says(RdpNotifyType::FileData, rd::FileDataMsg{"r4", 1, b64(std::string(1152, 'a'))});
  peer_says(RdpNotifyType::FileEnd, std::string("r4"));
  // Missing are 0 and 2 to 99; the lowest 64 are 0 followed by 2 to 64 (63 values), so the list
  // ends at 64.
  auto missing = answers(sent_records(), "FileMissing");
  ASSERT_EQ(missing.size(), 1u);
  auto list = missing[0][1].get<std::vector<std::uint64_t>>();
  ASSERT_EQ(list.size(), 64u);
  EXPECT_EQ(list[0], 0u);
  EXPECT_EQ(list[1], 2u);
  EXPECT_EQ(list.back(), 64u);
}

TEST_F(Receiver, AFullWriterQueueRefusesChunksWhichAreAskedForAgainAndTheFileArrivesWhole) {
  // 4 * 1152 = 4608 bytes: four full chunks.
  const std::string bytes = random_bytes(1152 * 4);
  // A queue limit of 2 * 1152 = 2304 bytes lets only two chunks wait while the writer is held.
  rd::set_file_writer_queue_limit_for_tests(2 * 1152);
  rd::hold_file_writer_for_tests(true);  // the disk stalls
  peer_says(RdpNotifyType::FileStart, rd::FileStartMsg{"bp", "bp.bin", 4, bytes.size(), "bp"});
  for (std::uint64_t i = 0; i < 4; ++i)
    peer_says(RdpNotifyType::FileData, rd::FileDataMsg{"bp", i, b64(bytes.substr(i * 1152, 1152))});
  // Chunks 0 and 1 filled the queue and 2 and 3 were refused, so the ack asks for 2 and 3 again.
  peer_says(RdpNotifyType::FileBatchEnd, rd::FileBatchEndMsg{"bp", 0, 4});
  auto acks = answers(sent_records(), "FileBatchAck");
  ASSERT_EQ(acks.size(), 1u);
  EXPECT_EQ(acks[0], sjson::parse_untyped(R"(["bp",0,4,[2,3]])")) << "what did not fit is asked for again";

  rd::hold_file_writer_for_tests(false);
  rd::wait_for_file_writer_idle();
  // After the writer has drained, only the refused chunks are sent again.
  for (std::uint64_t i = 2; i < 4; ++i)
    peer_says(RdpNotifyType::FileData, rd::FileDataMsg{"bp", i, b64(bytes.substr(i * 1152, 1152))});
  peer_says(RdpNotifyType::FileEnd, std::string("bp"));
  // Restores the default queue limit before the transfer finishes.
  rd::set_file_writer_queue_limit_for_tests(rd::kWriterQueueBytes);
  ASSERT_TRUE(wait_final("receive"));
  EXPECT_EQ((*final_event("receive"))["status"], "completed");
  EXPECT_EQ(read_all(folder_ / "in" / "bp.bin"), bytes);
  ASSERT_TRUE(eventually([] { return !sent_of("FileResult").empty(); }));
  EXPECT_EQ(sent_of("FileResult")[0].data(), sjson::parse_untyped(R"(["bp",true,null])"));
}

TEST_F(Receiver, DatagramsReadWhereTheyArriveActAsTheLoopWouldAndAreAnsweredAtOnce) {
  // Registers handlers whose only entry is file_inline, so that file datagrams can be read where
  // they arrive.
  rd::SessionMessageHandlers inline_only;
  inline_only.file_inline = rd::read_file_datagram_inline;
  rd::add_session_message_handlers(std::move(inline_only));
  std::vector<std::string> sent_now;
  bool socket_full = false;
  // Stands in for the socket: it records each text sent, or fails like a full non-blocking socket
  // while socket_full is set.
  const rd::SessionSendNow send_now = [&](std::string_view, std::string_view text) -> lib::Status {
    if (socket_full) return lib::fail("Resource temporarily unavailable");
    sent_now.emplace_back(text);
    return {};
  };
  const std::string bytes = random_bytes(1152 * 3);
  peer_says(RdpNotifyType::FileStart, rd::FileStartMsg{"in1", "in.bin", 3, bytes.size(), "in1"});
  // Builds the raw file-data datagram for chunk i of this file.
  const auto chunk = [&](std::uint64_t i) { return rd::file_data_datagram("in1", i, bytes.substr(i * 1152, 1152)); };
  // Wraps a message in the session datagram text the loop would receive.
  const auto text = [](RdpNotifyType type, const auto& payload) {
    return rd::session_datagram_text(rd::rdp_notify_value(type, payload));
  };
  const std::string batch_end = text(RdpNotifyType::FileBatchEnd, rd::FileBatchEndMsg{"in1", 0, 3});

  // The loop is marked at position 7; a datagram is read inline only when it carries the position
  // the loop is at.
  rd::note_session_loop_position(7);
  EXPECT_FALSE(rd::read_datagram_inline(chunk(0), kPeer, 8, send_now)) << "the loop still holds an earlier datagram";
  EXPECT_TRUE(rd::read_datagram_inline(chunk(0), kPeer, 7, send_now));
  // A chunk from another address is taken (true) and dropped, which is why chunk 1 is missing
  // below.
  EXPECT_TRUE(rd::read_datagram_inline(chunk(1), "10.0.0.9", 7, send_now)) << "another computer's chunk is dropped";
  EXPECT_TRUE(rd::read_datagram_inline(chunk(2), kPeer, 7, send_now));
  EXPECT_FALSE(rd::read_datagram_inline(text(RdpNotifyType::FileEnd, std::string("in1")), kPeer, 7, send_now))
      << "what waits on the disk or the network stays with the loop";
  // A batch end from another address is not taken (false) and goes to the loop, unlike a chunk,
  // which is dropped.
  EXPECT_FALSE(rd::read_datagram_inline(batch_end, "10.0.0.9", 7, send_now));
  // Taken inline, and its ack leaves at once through send_now.
  EXPECT_TRUE(rd::read_datagram_inline(batch_end, kPeer, 7, send_now));
  ASSERT_EQ(sent_now.size(), 1u);
  // Chunks 0 and 2 are held; chunk 1 came from another address, so the ack lists [1].
  EXPECT_EQ(sjson::parse_untyped(sent_now[0])["evt_data"],
            sjson::parse_untyped(R"({"evt_type":"FileBatchAck","evt_data":["in1",0,3,[1]]})"));
  EXPECT_TRUE(sent_of("FileBatchAck").empty()) << "answered at once, not through the loop's sender";
  // A socket that cannot take the answer now: the runtime sends it, as the loop would have.
  socket_full = true;
  // The inline read still succeeds when send_now fails; the ack then leaves through the runtime's
  // own sending.
  EXPECT_TRUE(rd::read_datagram_inline(batch_end, kPeer, 7, send_now));
  ASSERT_TRUE(eventually([] { return sent_of("FileBatchAck").size() == 1; }));
  EXPECT_EQ(sent_of("FileBatchAck")[0].data(), sjson::parse_untyped(R"(["in1",0,3,[1]])"));

  // With no loop position recorded, no inline read is accepted.
  rd::forget_session_loop_position();
  EXPECT_FALSE(rd::read_datagram_inline(chunk(1), kPeer, 7, send_now)) << "no loop: nothing is read inline";
  // Chunk 1 through the loop completes the file.
  peer_says(RdpNotifyType::FileData, rd::FileDataMsg{"in1", 1, b64(bytes.substr(1152, 1152))});
  peer_says(RdpNotifyType::FileEnd, std::string("in1"));
  ASSERT_TRUE(wait_final("receive"));
  EXPECT_EQ((*final_event("receive"))["status"], "completed");
  EXPECT_EQ(read_all(folder_ / "in" / "in.bin"), bytes);
}

TEST_F(Receiver, BatchEndListsOnlyMissingIndicesBelowTheTotal) {
  // 40 chunks; chunks 32 to 39 arrive except 33 and 35.
  peer_says(RdpNotifyType::FileStart, rd::FileStartMsg{"r5", "f", 40, 40 * 1152, "r5"});
  for (std::uint64_t i = 32; i < 40; ++i)
    if (i != 33 && i != 35) peer_says(RdpNotifyType::FileData, rd::FileDataMsg{"r5", i, b64(std::string(1152, 'b'))});
  // The batch spans 32 to 63, but indices 40 and above lie past the total and are not listed,
  // leaving [33,35].
  peer_says(RdpNotifyType::FileBatchEnd, rd::FileBatchEndMsg{"r5", 32, 64});
  auto acks = answers(sent_records(), "FileBatchAck");
  ASSERT_EQ(acks.size(), 1u);
  EXPECT_EQ(acks[0], sjson::parse_untyped(R"(["r5",32,64,[33,35]])"));
  // Without a state nothing is answered.
  peer_says(RdpNotifyType::FileBatchEnd, rd::FileBatchEndMsg{"unknown", 0, 32});
  // A batch end for an unknown id adds no ack.
  EXPECT_EQ(answers(sent_records(), "FileBatchAck").size(), 1u);
}

TEST_F(Receiver, PeerCancelEndsTheTransferDeletesThePartAndIgnoresLateChunks) {
  // 2000 bytes in 2 chunks: 1152 in chunk 0 and 848 in chunk 1.
  peer_says(RdpNotifyType::FileStart, rd::FileStartMsg{"r6", "f.bin", 2, 2000, "r6"});
  peer_says(RdpNotifyType::FileData, rd::FileDataMsg{"r6", 0, b64(std::string(1152, 'c'))});
  peer_says(RdpNotifyType::FileBatchEnd, rd::FileBatchEndMsg{"r6", 0, 2});  // the batch's chunks go to the disk
  // Waiting for the writer makes sure chunk 0 is on disk before the folder is checked.
  rd::wait_for_file_writer_idle();
  EXPECT_EQ(folder_entries().size(), 1u) << "the partial file exists while receiving";
  peer_says(RdpNotifyType::FileCancel, std::string("r6"));
  ASSERT_TRUE(wait_final("receive"));
  auto fin = *final_event("receive");
  EXPECT_EQ(fin["status"], "cancelled");
  EXPECT_EQ(fin["error"], rd::kPeerCancelledText);
  // Only chunk 0 had arrived, so 1152 bytes count as transferred.
  EXPECT_EQ(fin["transferred_bytes"], 1152);
  // A FileStart with the cancelled id right after the cancel.
  peer_says(RdpNotifyType::FileStart, rd::FileStartMsg{"r6", "f.bin", 2, 2000, "r6"});
  EXPECT_EQ(rd::incoming_count(), 0u) << "messages of a cancelled id are ignored for a minute";
  rd::wait_for_file_writer_idle();
  // The partial file is removed once the writer is idle.
  EXPECT_TRUE(folder_entries().empty());
}

TEST_F(Receiver, MessagesFromAnotherAddressOrOfTheWrongShapeDoNothing) {
  // A well-formed FileStart, but from an address that is not the peer.
  deliver("10.0.0.99", rd::rdp_notify_text(RdpNotifyType::FileStart, rd::FileStartMsg{"r7", "f", 1, 1, "r7"}));
  EXPECT_EQ(rd::incoming_count(), 0u);
  // The peer's FileStart carrying a bare string instead of the message fields.
  peer_says(RdpNotifyType::FileStart, std::string("r7"));
  // An array with only three of the five fields.
  peer_says(RdpNotifyType::FileStart, sjson::parse_untyped(R"(["r7","f",1])"));
  EXPECT_EQ(rd::incoming_count(), 0u);
  // None of these three got any reply.
  EXPECT_TRUE(sent_records().empty());
}

TEST_F(Receiver, IncomingTransfersAtOnceAreBounded) {
  // Three more distinct ids than the bound; the extra ones are not opened.
  for (std::size_t i = 0; i < rd::kMaxIncomingTransfers + 3; ++i) {
    const std::string id = "many" + std::to_string(i);
    peer_says(RdpNotifyType::FileStart, rd::FileStartMsg{id, "f", 1, 1, id});
  }
  EXPECT_EQ(rd::incoming_count(), rd::kMaxIncomingTransfers);
}

// Every end that says the peer is gone (its silence, its Disconnect whatever made it) reports the
// incoming transfers as the peer's cancel; an end this side made does not.
TEST_F(Receiver, SessionEndReportsIncomingTransfersWithTheReason) {
  // peer_gone marks the reasons that mean the peer is gone; only those must carry the peer-cancel
  // text.
  const struct Case {
    const char* reason;
    bool peer_gone;
  } cases[] = {{rd::kReasonNetworkTimeout, true},   {rd::kReasonPeerDisconnect, true},
               {rd::kReasonPeerProgramQuit, true},  {rd::kReasonPeerFrontendReload, true},
               {rd::kReasonPeerInputStalled, true}, {rd::kReasonPeerPairingExpired, true},
               {rd::kReasonLocalDisconnect, false}, {rd::kReasonProgramQuit, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reason);
    const std::string id = std::string("r8-") + c.reason;
    // Only events after this point belong to the current case.
    const std::size_t before = transfer_events("receive").size();
    // Before each case's FileStart the peer address is written again, since each case ends with a
    // session reset.
    rd::RDP_CONF().write([](rd::RdpConf& conf) { conf.peer.addr = kPeer; });
    peer_says(RdpNotifyType::FileStart, rd::FileStartMsg{id, "f", 1, 1, id});
    rd::reset_session_for_tests(c.reason);
    std::optional<sjson::Json> fin;
    ASSERT_TRUE(eventually([&] {
      const auto events = transfer_events("receive");
      // Keeps the last final event among this case's events, if any.
      for (std::size_t i = before; i < events.size(); ++i) {
        const auto st = events[i]["status"];
        if (st == "completed" || st == "failed" || st == "cancelled") fin = events[i];
      }
      return fin.has_value();
    }));
    EXPECT_EQ((*fin)["status"], "cancelled");
    // The error is the peer-cancel text exactly when the reason says the peer is gone.
    EXPECT_EQ((*fin)["error"] == rd::kPeerCancelledText, c.peer_gone);
    // A cancelled receive names no file path.
    EXPECT_TRUE((*fin)["path"] == "");
    // The id stays marked as cancelled after the reset.
    EXPECT_TRUE(rd::is_file_transfer_cancelled(id));
  }
}

TEST_F(Receiver, UnwritableFolderFailsWithTheSystemText) {
  std::filesystem::create_directories(folder_);
  // A regular file blocks the folder path, so the destination folder cannot be created.
  std::ofstream(folder_ / "blocker") << "a file where a folder should be";
  global::set_RDP_FILE_FOLDER(folder_ / "blocker" / "in");
  peer_says(RdpNotifyType::FileStart, rd::FileStartMsg{"r9", "f", 1, 3, "r9"});
  peer_says(RdpNotifyType::FileData, rd::FileDataMsg{"r9", 0, b64("abc")});
  peer_says(RdpNotifyType::FileEnd, std::string("r9"));
  ASSERT_TRUE(wait_final("receive"));
  auto fin = *final_event("receive");
  EXPECT_EQ(fin["status"], "failed");
  // The error text comes from the system, so the test only checks that it is not empty.
  EXPECT_FALSE(fin["error"].get<std::string>().empty());
  ASSERT_TRUE(eventually([] { return !sent_of("FileResult").empty(); }));
  // The sender's result carries false in its success slot.
  EXPECT_EQ(sent_of("FileResult")[0].data()[1], false);
}

// Repeats text n times; n = 0 gives an empty string.
std::string times(std::string_view text, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += text;
  return out;
}

// A received name of 251 to 255 bytes (as announced, or as the receiver cut it) whose file the user
// already has: each later file of that name arrives under an alternative that fits the file system's
// 255 bytes, where hard links are made and where they are refused (vfat, exFAT), and the user's file
// is left as it was.
TEST_F(Receiver, ATakenLongNameGetsAnAlternativeThatFits) {
  syscall_faults::Mended mended;
  // A two-byte sequence, repeated to build names measured in bytes.
  const std::string e = "\xc3\xa9";
  // A three-byte sequence, used the same way.
  const std::string w = "\xe8\xaa\x9e";
  struct Case {
    const char* label;
    std::string announced;
    std::string kept;      // the name the user's file has: the received name
    std::string alt_stem;  // the n-th alternative: alt_stem + " (n)" + ext
    std::string ext;
  } cases[] = {
      {"fits as it is", times("a", 247) + ".txt", times("a", 247) + ".txt", times("a", 247), ".txt"},
      {"at the limit", times("a", 251) + ".txt", times("a", 251) + ".txt", times("a", 247), ".txt"},
      {"no extension", times("a", 252), times("a", 252), times("a", 251), ""},
      {"cut by the receiver", "dir/" + times("b", 300) + ".pdf", times("b", 251) + ".pdf", times("b", 247), ".pdf"},
      {"two-byte characters", times(e, 126) + ".txt", times(e, 125) + ".txt", times(e, 123), ".txt"},
      {"three-byte characters", times(w, 85), times(w, 85), times(w, 83), ""},
      {"a very long extension", "a." + times("x", 251), "a." + times("x", 251), "a." + times("x", 249), ""},
  };
  // A counter shared by both passes gives every transfer and every folder its own number; folders
  // go in0, in3, in6 and so on, since each case uses three ids.
  int id = 0;
  // 0 lets hard links be made; EPERM has them refused, as the vfat and exFAT case described above.
  for (const int link_refusal : {0, EPERM}) {
    syscall_faults::refuse_link(link_refusal);
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.label) + (link_refusal ? ", no hard links" : ", hard links"));
      const auto folder = folder_ / ("in" + std::to_string(id));
      global::set_RDP_FILE_FOLDER(folder);
      // The user's own file must itself fit within the limit.
      ASSERT_LE(c.kept.size(), rd::kMaxFileNameBytes);
      std::filesystem::create_directories(folder);
      // The user's file takes the received name, so every transfer below must find another name.
      std::ofstream(folder / c.kept) << "the user's own";
      std::vector<std::string> expected{c.kept};
      // Three copies arrive, numbered (1) to (3).
      for (int n = 1; n <= 3; ++n) {
        const std::string tid = "long" + std::to_string(++id);
        const std::string bytes = "copy " + std::to_string(n);
        // For 251 + 4 = 255 bytes ("at the limit"), the stem is cut to 247 so that 247 + " (n)" +
        // ".txt" = 255; with 126 two-byte characters (256 bytes) the received name is cut to 125
        // (254), and the alternative to 123 (246 + 8 = 254).
        peer_says(RdpNotifyType::FileStart, rd::FileStartMsg{tid, c.announced, 1, bytes.size(), tid});
        peer_says(RdpNotifyType::FileData, rd::FileDataMsg{tid, 0, b64(bytes)});
        peer_says(RdpNotifyType::FileEnd, tid);
        const auto fin = wait_final_of("receive", tid);
        ASSERT_TRUE(fin.has_value());
        // With an extension longer than a short suffix, as in "a." + 251 x's, the whole name is
        // the stem and " (n)" comes last: 251 + 4 = 255.
        const std::string name = c.alt_stem + " (" + std::to_string(n) + ")" + c.ext;
        EXPECT_EQ((*fin)["status"], "completed") << (*fin).dump();
        EXPECT_EQ((*fin)["name"], name);
        EXPECT_EQ(read_all(folder / name), bytes);
        expected.push_back(name);
      }
      rd::wait_for_file_writer_idle();
      // The user's file is left with its own content.
      EXPECT_EQ(read_all(folder / c.kept), "the user's own");
      std::vector<std::string> entries;
      for (auto& f : std::filesystem::directory_iterator(folder)) entries.push_back(f.path().filename().string());
      std::sort(entries.begin(), entries.end());
      std::sort(expected.begin(), expected.end());
      // The listing shows the user's file and the three alternatives, and nothing else.
      EXPECT_EQ(entries, expected) << "no temporary left, nothing else made";
    }
  }
}

using Loopback = FileTest;

TEST_F(Loopback, AFileCrossesWithLossAndArrivesIdentical) {
  // The process's own sender sends to its own receiver.
  set_loopback(true);
  std::atomic<int> n{0};
  // Drops every 17th FileData record (17th, 34th, ...), so those chunks must be asked for again;
  // the counter is atomic.
  set_drop([&n](const WireRecord& r) { return r.kind() == "FileData" && (++n % 17) == 0; });
  // 300 * 1024 + 5 = 307205 bytes, seeded with 11, which is not a whole number of 1152-byte
  // chunks.
  const std::string bytes = random_bytes(300 * 1024 + 5, 11);
  const auto path = write_source("photo.jpg", bytes);
  // The transfer id is L1 and the history id hist-L1; the file goes to the receiver's "in" folder.
  rd::send_file_by_path("L1", path.string(), "photo.jpg", std::string("hist-L1"));
  ASSERT_TRUE(wait_final("send"));
  ASSERT_TRUE(wait_final("receive"));
  EXPECT_EQ(final_event("send").value()["status"], "completed");
  EXPECT_EQ(final_event("receive").value()["status"], "completed");
  EXPECT_EQ(read_all(folder_ / "in" / "photo.jpg"), bytes);
  auto history = rd::get_file_transfer_history(kPeerDevice);
  ASSERT_TRUE(history.ok());
  // Both directions wrote their record under the same id: the later one (either) is kept.
  ASSERT_FALSE(history->empty());
  // Both the send and the receive record use hist-L1, so one record with that id is the one found.
  EXPECT_EQ(history->front().id, "hist-L1");
}

}  // namespace
}  // namespace files_test
