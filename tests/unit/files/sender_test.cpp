// The sending task against a scripted peer, in virtual time.
#include <fcntl.h>
#include <sys/stat.h>

#include <map>

#include "unit/files/file_fixture.h"
#include "unit/files/syscall_faults.h"

namespace files_test {
namespace {

using rd::RdpNotifyType;

std::vector<std::uint64_t> data_indices(const std::vector<WireRecord>& records) {
  std::vector<std::uint64_t> out;
  for (auto& r : records)
    if (r.kind() == "FileData") out.push_back(r.data()[1].get<std::uint64_t>());
  return out;
}

using Sender = FileTest;

TEST_F(Sender, StreamsFourBatchesAheadThenOneMorePerCompletedAcknowledgement) {
  const std::string bytes = random_bytes(1152 * 32 * 5);
  const auto path = write_source("five.bin", bytes);
  set_peer_script(willing_peer());
  rd::send_file_by_path("s1", path.string(), "five.bin", std::nullopt);
  ASSERT_TRUE(wait_final("send"));

  const auto records = sent_records();
  std::vector<std::string> kinds;
  for (auto& r : records) kinds.push_back(r.kind());
  ASSERT_EQ(std::count(kinds.begin(), kinds.end(), "FileStart"), 3);
  EXPECT_EQ(records[0].data(), sjson::parse_untyped(R"(["s1","five.bin",160,184320,"s1"])"));
  // 4 batches of data and their ends, then batch 5 only after the first acknowledgement.
  std::size_t batch_ends_before_fifth = 0, data_before_fifth = 0;
  for (auto& r : records) {
    if (r.kind() == "FileData" && r.data()[1] == 128) break;
    batch_ends_before_fifth += r.kind() == "FileBatchEnd";
    data_before_fifth += r.kind() == "FileData";
  }
  EXPECT_EQ(batch_ends_before_fifth, 4u);
  EXPECT_EQ(data_before_fifth, 128u);
  auto idx = data_indices(records);
  ASSERT_EQ(idx.size(), 160u);
  for (std::uint64_t i = 0; i < 160; ++i) EXPECT_EQ(idx[i], i);
  // Each chunk carries its bytes.
  auto chunk7 = utils::base64_decode(sent_of("FileData")[7].data()[2].get<std::string>());
  ASSERT_TRUE(chunk7.ok()) << chunk7.error();
  EXPECT_EQ(*chunk7, bytes.substr(7 * 1152, 1152));
  EXPECT_EQ(sent_of("FileEnd").size(), 1u) << "the result answered the first FileEnd: no repeat goes";

  auto events = transfer_events("send");
  ASSERT_GE(events.size(), 7u);
  EXPECT_EQ(events.front()["status"], "started");
  EXPECT_EQ(events.front()["transferred_bytes"], 0);
  std::vector<std::uint64_t> progress;
  for (auto& e : events)
    if (e["status"] == "progress") progress.push_back(e["transferred_bytes"].get<std::uint64_t>());
  EXPECT_EQ(progress, (std::vector<std::uint64_t>{36864, 73728, 110592, 147456, 184320}));
  auto fin = *final_event("send");
  EXPECT_EQ(fin["status"], "completed");
  EXPECT_EQ(fin["path"], path.string());
  EXPECT_TRUE(eventually([] {
    auto c = rd::outgoing_counts();
    return c.cancellers + c.ack_senders + c.waiting_results == 0;
  }));
}

TEST_F(Sender, ResendsOnlyListedChunksOfTheBatchAndClosesItAgain) {
  const auto path = write_source("two.bin", random_bytes(1153));
  int batch_ends = 0;
  set_peer_script([&batch_ends, peer = willing_peer()](const WireRecord& r) {
    if (r.kind() == "FileBatchEnd" && ++batch_ends == 1) {
      rd::on_file_batch_ack(rd::FileBatchAckMsg{"s2", 0, 2, {1, 40}});
      return;
    }
    peer(r);
  });
  rd::send_file_by_path("s2", path.string(), "two.bin", std::string("hist-9"));
  ASSERT_TRUE(wait_final("send"));
  EXPECT_EQ(final_event("send").value()["status"], "completed");
  EXPECT_EQ(data_indices(sent_records()), (std::vector<std::uint64_t>{0, 1, 1}));
  EXPECT_EQ(sent_of("FileBatchEnd").size(), 2u);
  EXPECT_EQ(sent_of("FileStart")[0].data()[4], "hist-9");
  auto history = rd::get_file_transfer_history(kPeerDevice);
  ASSERT_TRUE(history.ok());
  ASSERT_FALSE(history->empty());
  EXPECT_EQ(history->front().id, "hist-9");
  EXPECT_EQ(history->front().status, "sent");
}

TEST_F(Sender, SilentPeerGetsFileStartAndBatchEndsAgainOnAGrowingTimeOut) {
  const auto path = write_source("one.bin", "hello");
  int batch_ends = 0;
  set_peer_script([&batch_ends, peer = willing_peer()](const WireRecord& r) {
    if (r.kind() == "FileBatchEnd" && ++batch_ends <= 6) return;  // the first six go unanswered
    peer(r);
  });
  rd::send_file_by_path("s3", path.string(), "one.bin", std::nullopt);
  ASSERT_TRUE(wait_final("send"));
  auto ends = sent_of("FileBatchEnd");
  ASSERT_EQ(ends.size(), 7u);
  std::vector<long> gaps;
  for (std::size_t i = 1; i < ends.size(); ++i)
    gaps.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(ends[i].at - ends[i - 1].at).count());
  EXPECT_EQ(gaps, (std::vector<long>{350, 700, 1400, 2800, 3000, 3000}));
  EXPECT_EQ(sent_of("FileStart").size(), 3u + 6u) << "FileStart goes again with every time-out";
  EXPECT_EQ(data_indices(sent_records()), std::vector<std::uint64_t>{0}) << "no data is re-sent on a time-out";
  EXPECT_EQ(final_event("send").value()["status"], "completed");
}

// A receiver that acknowledges nothing (gone quiet, or answering each FileStart with nothing) does
// not get FileStart again for as long as the session lasts: five minutes without a word end the
// stream "failed", as the result watcher ends its wait.
TEST_F(Sender, AReceiverSilentForFiveMinutesEndsTheStream) {
  const auto path = write_source("quiet.bin", random_bytes(3000));
  const auto began = rd::mono_now();
  rd::send_file_by_path("s-quiet", path.string(), "quiet.bin", std::nullopt);
  ASSERT_TRUE(eventually([&] { return final_event("send").has_value(); }, 60s));
  auto fin = *final_event("send");
  EXPECT_EQ(fin["status"], "failed");
  EXPECT_EQ(fin["error"], rd::kReceiverTimeoutText);
  EXPECT_EQ(fin["transferred_bytes"], 0);
  EXPECT_GE(rd::mono_now() - began, rd::kResultWatchLimit);
  EXPECT_LT(rd::mono_now() - began, rd::kResultWatchLimit + 4s);
  EXPECT_LE(sent_of("FileStart").size(), 3u + 110u) << "one FileStart per time-out of at most 3 s";
  EXPECT_TRUE(eventually([] { return rd::running_file_tasks() == 0; }));
}

// The five minutes count from the receiver's last word, not from the start: a receiver that
// acknowledges every batch only when its end comes again, 40 s after the first, keeps a stream of
// over eight minutes going to its end through every time-out.
TEST_F(Sender, AReceiverThatKeepsAcknowledgingOutlastsFiveMinutes) {
  const auto path = write_source("slow.bin", random_bytes(1152 * 32 * 12));
  std::map<std::uint64_t, int> ends_of;  // by the batch's first chunk
  set_peer_script([&ends_of, peer = willing_peer()](const WireRecord& r) {
    if (r.kind() == "FileBatchEnd") {
      const auto m = rd::read_file_payload<rd::FileBatchEndMsg>(r.data());
      if (++ends_of[m.start] == 1) {
        rd::advance_fake_clock(40s);
        return;
      }
    }
    peer(r);
  });
  const auto began = rd::mono_now();
  rd::send_file_by_path("s-slow", path.string(), "slow.bin", std::nullopt);
  ASSERT_TRUE(wait_final("send"));
  const auto fin = *final_event("send");
  EXPECT_EQ(fin["status"], "completed") << fin;
  EXPECT_GT(rd::mono_now() - began, rd::kResultWatchLimit + 2min);
}

TEST_F(Sender, UserCancelStopsBeforeTheNextChunkWithTheAcknowledgedBytes) {
  const auto path = write_source("five.bin", random_bytes(1152 * 32 * 5));
  set_peer_script([peer = willing_peer()](const WireRecord& r) {
    if (r.kind() == "FileData" && r.data()[1] == 140) {
      rd::mark_file_transfer_cancelled("s4");
      rd::cancel_outgoing_file_transfer("s4");
      return;
    }
    peer(r);
  });
  rd::send_file_by_path("s4", path.string(), "five.bin", std::nullopt);
  ASSERT_TRUE(wait_final("send"));
  auto fin = *final_event("send");
  EXPECT_EQ(fin["status"], "cancelled");
  EXPECT_EQ(fin["error"], nullptr);
  EXPECT_EQ(fin["transferred_bytes"], 36864) << "only the first batch was acknowledged when the window refilled";
  EXPECT_EQ(data_indices(sent_records()).back(), 140u);
  EXPECT_TRUE(sent_of("FileEnd").empty());
}

TEST_F(Sender, PeerCancelWhileAwaitingTheResultReportsCancelledWithTheWholeSize) {
  const auto path = write_source("a.txt", "abc");
  // The peer cancels as the first FileEnd arrives (the loop's FileCancel handler, sending side).
  set_peer_script([peer = willing_peer(false)](const WireRecord& r) {
    peer(r);
    if (r.kind() == "FileEnd" && rd::outgoing_counts().waiting_results == 1) {
      rd::mark_file_transfer_cancelled("s5");
      rd::cancel_outgoing_file_transfer("s5");
    }
  });
  rd::send_file_by_path("s5", path.string(), "a.txt", std::nullopt);
  ASSERT_TRUE(wait_final("send"));
  auto fin = *final_event("send");
  EXPECT_EQ(fin["status"], "cancelled");
  EXPECT_EQ(fin["transferred_bytes"], 3);
  // A late result for the id is dropped: one final report only.
  peer_says(RdpNotifyType::FileResult, rd::FileResultMsg{"s5", true, std::nullopt});
  std::size_t finals = 0;
  for (auto& e : transfer_events("send")) finals += e["status"] != "started" && e["status"] != "progress";
  EXPECT_EQ(finals, 1u);
}

TEST_F(Sender, WatcherRepeatsEverySecondAndGivesUpAfterFiveMinutes) {
  const auto path = write_source("w.txt", "watch me");
  set_peer_script(willing_peer(false));
  const auto began = rd::mono_now();
  rd::send_file_by_path("s6", path.string(), "w.txt", std::nullopt);
  ASSERT_TRUE(eventually([&] { return final_event("send").has_value(); }, 60s));
  auto fin = *final_event("send");
  EXPECT_EQ(fin["status"], "failed");
  EXPECT_EQ(fin["error"], rd::kReceiverTimeoutText);
  EXPECT_EQ(fin["transferred_bytes"], 8);
  EXPECT_GE(rd::mono_now() - began, 300s);
  EXPECT_LT(rd::mono_now() - began, 302s);
  const auto starts = sent_of("FileStart").size() - 3;
  EXPECT_NEAR(static_cast<double>(starts), 300.0 / 1.045, 3.0) << "one FileStart per watcher cycle";
  EXPECT_EQ(sent_of("FileEnd").size(), 3 * (starts + 1));
}

TEST_F(Sender, MissingListStartsOneResendAtATime) {
  const auto path = write_source("m.bin", random_bytes(1152 * 3));
  auto ends = std::make_shared<std::atomic<int>>(0);
  auto zeros = std::make_shared<std::atomic<int>>(0);
  set_peer_script([ends, zeros, peer = willing_peer(false)](const WireRecord& r) {
    peer(r);
    if (r.kind() == "FileEnd" && ++*ends == 1) {
      rd::on_file_missing(rd::FileMissingMsg{"s7", {2, 0, 9}});
      rd::on_file_missing(rd::FileMissingMsg{"s7", {1}});  // ignored: a re-send is running
    }
    if (r.kind() == "FileData" && r.data()[1] == 0 && ++*zeros == 2)
      rd::on_file_result(rd::FileResultMsg{"s7", false, std::string("disk full")});
  });
  rd::send_file_by_path("s7", path.string(), "m.bin", std::nullopt);
  ASSERT_TRUE(wait_final("send"));
  EXPECT_EQ(final_event("send").value()["error"], "disk full");
  EXPECT_EQ(data_indices(sent_records()), (std::vector<std::uint64_t>{0, 1, 2, 2, 0}));
}

TEST_F(Sender, UnreadableFileFailsWithoutSendingAndWithoutStarted) {
  rd::send_file_by_path("s8", (folder_ / "nope.bin").string(), "nope.bin", std::nullopt);
  ASSERT_TRUE(wait_final("send"));
  auto events = transfer_events("send");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["status"], "failed");
  EXPECT_EQ(events[0]["size_bytes"], 0);
  EXPECT_FALSE(events[0].contains("error_by_peer")) << "a reason of this computer's";
  EXPECT_TRUE(sent_records().empty());
  rd::wait_for_file_transfer_history_writer_idle();
  const auto history = rd::get_file_transfer_history(kPeerDevice);
  ASSERT_TRUE(history.ok() && !history->empty());
  EXPECT_EQ(history->front().id, "s8");
  EXPECT_FALSE(history->front().error_by_peer.has_value());
}

// A path that is not a regular file fails at once, nothing sent: a named pipe never waits for a
// writer, so neither a runtime worker nor the blocking pool is held. More pipe transfers than
// there are runtime workers and blocking threads together, then a real file: it still goes.
TEST_F(Sender, ANamedPipeFailsAtOnceAndTransfersGoOn) {
  std::filesystem::create_directories(folder_ / "out");
  const auto fifo = folder_ / "out" / "pipe";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::size_t pipes = std::max(2u, std::thread::hardware_concurrency()) + 8 + 1;
  for (std::size_t i = 0; i < pipes; ++i)
    rd::send_file_by_path("p" + std::to_string(i), fifo.string(), "pipe", std::nullopt);
  const auto path = write_source("after.txt", "still served");
  set_peer_script(willing_peer());
  rd::send_file_by_path("after", path.string(), "after.txt", std::nullopt);
  auto finals = [&](const std::string& prefix) {
    std::vector<sjson::Json> out;
    for (auto& e : transfer_events("send")) {
      const auto id = e["id"].get<std::string>();
      const auto st = e["status"].get<std::string>();
      if (id.rfind(prefix, 0) == 0 && st != "started" && st != "progress") out.push_back(e);
    }
    return out;
  };
  const bool all_ended = eventually([&] { return finals("p").size() == pipes && finals("after").size() == 1; }, 60s);
  // Frees whatever still waits in an open of the pipe, so a failing run ends instead of hanging.
  eventually([&] {
    if (int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK); fd >= 0) ::close(fd);
    return finals("p").size() == pipes && finals("after").size() == 1;
  });
  ASSERT_TRUE(all_ended);
  for (auto& e : finals("p")) {
    EXPECT_EQ(e["status"], "failed");
    EXPECT_EQ(e["error"], "not a regular file (a named pipe)");
    EXPECT_EQ(e["size_bytes"], 0);
  }
  EXPECT_EQ(finals("after")[0]["status"], "completed");
  for (auto& r : sent_records()) {
    const auto& d = r.data();
    const std::string id = d.is_string() ? d.get<std::string>() : d[0].get<std::string>();
    EXPECT_EQ(id, "after") << "nothing of a pipe transfer reaches the peer";
  }
}

// A path holding a NUL byte names no file: cut at the NUL it would name another one (here an
// existing file), so it fails whole and nothing is sent.
TEST_F(Sender, APathHoldingANulByteFailsWithNothingSent) {
  const auto path = write_source("real.txt", "the file before the NUL");
  set_peer_script(willing_peer());
  rd::send_file_by_path("nul", path.string() + std::string("\0.txt", 5), "real.txt", std::nullopt);
  ASSERT_TRUE(wait_final("send"));
  auto fin = *final_event("send");
  EXPECT_EQ(fin["status"], "failed");
  EXPECT_EQ(fin["error"], "Invalid argument (os error 22)");
  EXPECT_TRUE(sent_records().empty());
}

// The stream is whole and acknowledged, but the transfer was cancelled meanwhile (the mark of the
// peer's FileCancel, or the user's): it ends "cancelled" with the whole size, and no FileEnd goes.
TEST_F(Sender, ACancellationAfterTheLastAcknowledgementEndsCancelledWithoutFileEnd) {
  const auto path = write_source("last.bin", random_bytes(1152 * 2));
  set_peer_script([](const WireRecord& r) {
    if (r.kind() != "FileBatchEnd") return;
    rd::on_file_batch_ack(rd::FileBatchAckMsg{"late", 0, 2, {}});
    rd::mark_file_transfer_cancelled("late");
  });
  rd::send_file_by_path("late", path.string(), "last.bin", std::nullopt);
  ASSERT_TRUE(wait_final("send"));
  auto fin = *final_event("send");
  EXPECT_EQ(fin["status"], "cancelled");
  EXPECT_EQ(fin["error"], nullptr);
  EXPECT_EQ(fin["transferred_bytes"], 1152 * 2);
  EXPECT_TRUE(sent_of("FileEnd").empty());
  EXPECT_EQ(rd::outgoing_counts().waiting_results, 0u);
}

// A cancellation during the announce stops its repeats: the FileStart that was going is the only
// one, and the transfer ends "cancelled" with nothing streamed.
TEST_F(Sender, ACancellationDuringTheAnnounceStopsItsRepeats) {
  const auto path = write_source("ann.bin", random_bytes(1152 * 2));
  set_peer_script([](const WireRecord& r) {
    if (r.kind() == "FileStart") rd::cancel_file_transfer_here("ann", std::nullopt);
  });
  rd::send_file_by_path("ann", path.string(), "ann.bin", std::nullopt);
  ASSERT_TRUE(wait_final("send"));
  auto fin = *final_event("send");
  EXPECT_EQ(fin["status"], "cancelled");
  EXPECT_EQ(fin["transferred_bytes"], 0);
  EXPECT_EQ(sent_of("FileStart").size(), 1u);
  EXPECT_TRUE(sent_of("FileData").empty());
  EXPECT_TRUE(sent_of("FileEnd").empty());
}

// A cancellation whose mark lands once the transfer awaits its result, before its first FileEnd
// leaves (the mark comes before the cancel takes the entry), ends it "cancelled" with the whole
// size: no FileEnd goes, and the send that did not happen is no failure.
TEST_F(Sender, ACancellationLandingJustBeforeTheFileEndIsReportedCancelled) {
  const auto path = write_source("end.bin", random_bytes(1152 * 2));
  set_peer_script(willing_peer());
  rd::set_file_awaiting_result_hook_for_tests([](const std::string& id) { rd::mark_file_transfer_cancelled(id); });
  rd::send_file_by_path("end", path.string(), "end.bin", std::nullopt);
  const bool seen = wait_final("send");
  rd::set_file_awaiting_result_hook_for_tests(nullptr);
  ASSERT_TRUE(seen);
  rd::cancel_outgoing_file_transfer("end");  // the cancel's own step, after the mark: finds nothing left
  auto fin = *final_event("send");
  EXPECT_EQ(fin["status"], "cancelled");
  EXPECT_EQ(fin["error"], nullptr);
  EXPECT_EQ(fin["transferred_bytes"], 1152 * 2);
  EXPECT_TRUE(sent_of("FileEnd").empty());
  EXPECT_EQ(rd::outgoing_counts().waiting_results, 0u);
  EXPECT_EQ(rd::outgoing_counts().cancellers, 0u);
  std::size_t finals = 0;
  for (auto& e : transfer_events("send")) finals += e["status"] != "started" && e["status"] != "progress";
  EXPECT_EQ(finals, 1u);
}

// While a re-send of missing chunks runs, another FileMissing for the transfer starts nothing;
// once it has ended (its FileEnd went), the next FileMissing starts a new one.
TEST_F(Sender, AFileMissingWhileAResendRunsIsIgnored) {
  const auto path = write_source("r.bin", random_bytes(1152 * 3));
  auto ends = std::make_shared<std::atomic<int>>(0);
  auto twos = std::make_shared<std::atomic<int>>(0);
  auto zeros = std::make_shared<std::atomic<int>>(0);
  set_peer_script([=, peer = willing_peer(false)](const WireRecord& r) {
    peer(r);
    if (r.kind() == "FileEnd") {
      if (++*ends == 1) {
        rd::on_file_missing(rd::FileMissingMsg{"rs", {2}});
      } else if (*twos >= 2 && *zeros < 2) {
        // Repeated at each later FileEnd until one finds the re-send over and starts a new one.
        rd::on_file_missing(rd::FileMissingMsg{"rs", {0}});
      }
    }
    if (r.kind() == "FileData" && r.data()[1] == 2 && ++*twos == 2)
      rd::on_file_missing(rd::FileMissingMsg{"rs", {1}});  // the re-send is sending: ignored
    if (r.kind() == "FileData" && r.data()[1] == 0 && ++*zeros == 2)
      rd::on_file_result(rd::FileResultMsg{"rs", true, std::nullopt});
  });
  rd::send_file_by_path("rs", path.string(), "r.bin", std::nullopt);
  ASSERT_TRUE(wait_final("send"));
  EXPECT_EQ(final_event("send").value()["status"], "completed");
  EXPECT_EQ(data_indices(sent_records()), (std::vector<std::uint64_t>{0, 1, 2, 2, 0}));
}

// Chunks carry the file's bytes in the stream, in a batch's re-send and in a FileMissing re-send,
// also where each read returns fewer bytes than asked (as a network file system's may): the rest of
// the range is read, never sent stale.
enum class ReadPath { Whole, Short };

class SenderReadPath : public FileTest, public ::testing::WithParamInterface<ReadPath> {};

TEST_P(SenderReadPath, SendsTheFilesBytes) {
  {
    const ReadPath path_kind = GetParam();
    syscall_faults::Mended mended;
    const std::string bytes = random_bytes(1152 * 32 * 2 + 500, 3 + static_cast<unsigned>(path_kind));
    const auto path = write_source("paths.bin", bytes);
    // Short of every whole chunk.
    if (path_kind == ReadPath::Short) syscall_faults::short_reads(path, 1000);
    auto batch_ends = std::make_shared<std::atomic<int>>(0);
    auto ends = std::make_shared<std::atomic<int>>(0);
    auto threes = std::make_shared<std::atomic<int>>(0);
    set_peer_script([=, peer = willing_peer(false)](const WireRecord& r) {
      if (r.kind() == "FileBatchEnd" && ++*batch_ends == 1) {
        rd::on_file_batch_ack(rd::FileBatchAckMsg{"rp", 0, 32, {1, 31}});
        return;
      }
      peer(r);
      if (r.kind() == "FileEnd" && ++*ends == 1) rd::on_file_missing(rd::FileMissingMsg{"rp", {64, 3, 999}});
      if (r.kind() == "FileData" && r.data()[1] == 3 && ++*threes == 2)
        rd::on_file_result(rd::FileResultMsg{"rp", true, std::nullopt});
    });
    rd::send_file_by_path("rp", path.string(), "paths.bin", std::nullopt);
    ASSERT_TRUE(wait_final("send"));
    EXPECT_EQ(final_event("send").value()["status"], "completed");
    const auto data = sent_of("FileData");
    std::vector<std::uint64_t> resent;
    for (std::size_t k = 65; k < data.size(); ++k) resent.push_back(data[k].data()[1].get<std::uint64_t>());
    EXPECT_EQ(resent, (std::vector<std::uint64_t>{1, 31, 64, 3}));
    for (const auto& r : data) {
      const auto index = r.data()[1].get<std::uint64_t>();
      auto chunk = utils::base64_decode(r.data()[2].get<std::string>());
      ASSERT_TRUE(chunk.ok()) << chunk.error();
      EXPECT_EQ(*chunk, bytes.substr(index * 1152, 1152)) << "chunk " << index;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(WholeOrShort, SenderReadPath, ::testing::Values(ReadPath::Whole, ReadPath::Short),
                         [](const auto& info) { return info.param == ReadPath::Whole ? "WholeReads" : "ShortReads"; });

// --- re-sent batches and FileMissing lists --------------------------------------------------------

// A re-sent batch (on the receiver's list or on a time-out) waits a whole time-out from its
// re-sending before its FileBatchEnd goes again, and its acknowledgement gives no round-trip sample
// (it may answer either sending). The peer answers each FileBatchEnd as listed (a missing list, or
// silence) and moves the clock while a re-sent chunk leaves, so a deadline counted from the first
// sending comes early.
struct ResentCase {
  const char* name;
  std::uint64_t size;
  std::vector<std::optional<std::vector<std::uint64_t>>> answers;  // per FileBatchEnd, in order
  std::vector<long> batch_end_ms;                                  // each FileBatchEnd, from the first
  std::vector<long> round_trips_ms;
};
void PrintTo(const ResentCase& c, std::ostream* os) { *os << c.name; }

class SenderResent : public FileTest, public ::testing::WithParamInterface<ResentCase> {};

TEST_P(SenderResent, WaitsATimeOutFromTheResendingAndTakesNoSample) {
  const ResentCase c = GetParam();
  const auto path = write_source("r.bin", random_bytes(c.size));
  rd::record_batch_round_trips(true);
  struct Restore {
    ~Restore() { rd::record_batch_round_trips(false); }
  } restore;
  auto batch_ends = std::make_shared<std::atomic<std::size_t>>(0);
  auto data = std::make_shared<std::atomic<std::uint64_t>>(0);
  const auto chunks = rd::file_chunk_count(c.size);
  set_peer_script([=](const WireRecord& r) {
    if (r.kind() == "FileData" && ++*data > chunks) rd::advance_fake_clock(100ms);  // a re-sent chunk
    if (r.kind() == "FileBatchEnd") {
      const auto m = rd::read_file_payload<rd::FileBatchEndMsg>(r.data());
      const std::size_t n = (*batch_ends)++;
      if (n < c.answers.size() && c.answers[n])
        rd::on_file_batch_ack(rd::FileBatchAckMsg{m.id, m.start, m.end, *c.answers[n]});
    }
    if (r.kind() == "FileEnd") rd::on_file_result(rd::FileResultMsg{r.data().get<std::string>(), true, std::nullopt});
  });
  rd::send_file_by_path("rt", path.string(), "r.bin", std::nullopt);
  ASSERT_TRUE(wait_final("send"));
  EXPECT_EQ(final_event("send").value()["status"], "completed");
  const auto ends = sent_of("FileBatchEnd");
  std::vector<long> at;
  for (const auto& e : ends)
    at.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(e.at - ends[0].at).count());
  EXPECT_EQ(at, c.batch_end_ms);
  std::vector<long> samples;
  for (auto d : rd::take_batch_round_trips())
    samples.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
  EXPECT_EQ(samples, c.round_trips_ms);
}

using Missing = std::vector<std::uint64_t>;
INSTANTIATE_TEST_SUITE_P(
    ListOrTimeOut, SenderResent,
    ::testing::Values(
        // Chunk 1 listed at once (sample 0 ms: time-out 120 ms); its re-sending takes 100 ms, its
        // FileBatchEnd goes unanswered and times out 120 ms after it, then the batch completes.
        ResentCase{"ListedByTheReceiver", 2 * 1152, {Missing{1}, std::nullopt, Missing{}}, {0, 100, 220}, {0}},
        // Nothing answered: time-outs of 350 ms, then 700 ms counted from the first re-sending.
        ResentCase{"TimedOut", 1152, {std::nullopt, std::nullopt, Missing{}}, {0, 350, 1050}, {}}),
    [](const auto& info) { return std::string(info.param.name); });

// A FileMissing re-sends exactly the listed chunks of the file, a group of 64 at a time: a list of
// 64 and one of 65 leave none out, an index equal to the chunk count or beyond is not the file's,
// and a cancellation during the re-send lets no further chunk out. The peer lists the chunks at
// the first FileEnd and never answers with a result (the watcher gives up after five minutes).
struct MissingCase {
  const char* name;
  Missing listed;
  std::optional<std::uint64_t> cancel_at;  // cancelled as this chunk is re-sent
  Missing resent;
};
void PrintTo(const MissingCase& c, std::ostream* os) { *os << c.name; }

Missing range(std::uint64_t from, std::uint64_t to) {
  Missing out;
  for (auto i = from; i < to; ++i) out.push_back(i);
  return out;
}

class SenderMissing : public FileTest, public ::testing::WithParamInterface<MissingCase> {};

TEST_P(SenderMissing, ResendsExactlyTheListedChunksOfTheFile) {
  const MissingCase c = GetParam();
  const std::string bytes = random_bytes(1152 * 69 + 100);  // 70 chunks
  const auto path = write_source("m.bin", bytes);
  auto ends = std::make_shared<std::atomic<int>>(0);
  auto streamed = std::make_shared<std::atomic<bool>>(false);
  set_peer_script([=, peer = willing_peer(false)](const WireRecord& r) {
    peer(r);
    if (r.kind() == "FileEnd" && ++*ends == 1) {
      streamed->store(true);
      rd::on_file_missing(rd::FileMissingMsg{"fm", c.listed});
    }
    if (r.kind() == "FileData" && *streamed && c.cancel_at && r.data()[1] == *c.cancel_at)
      rd::cancel_file_transfer_here("fm", std::nullopt);
  });
  rd::send_file_by_path("fm", path.string(), "m.bin", std::nullopt);
  ASSERT_TRUE(eventually([&] { return final_event("send").has_value(); }, 60s));
  EXPECT_EQ(final_event("send").value()["status"], c.cancel_at ? "cancelled" : "failed");
  EXPECT_TRUE(eventually([] { return rd::running_file_tasks() == 0; }));
  const auto data = sent_of("FileData");
  ASSERT_GE(data.size(), 70u);
  Missing resent;
  for (std::size_t k = 70; k < data.size(); ++k) {
    const auto index = data[k].data()[1].get<std::uint64_t>();
    resent.push_back(index);
    auto chunk = utils::base64_decode(data[k].data()[2].get<std::string>());
    ASSERT_TRUE(chunk.ok());
    EXPECT_EQ(*chunk, bytes.substr(std::min<std::size_t>(index * 1152, bytes.size()), 1152)) << "chunk " << index;
  }
  EXPECT_EQ(resent, c.resent);
}

INSTANTIATE_TEST_SUITE_P(Lists, SenderMissing,
                         ::testing::Values(MissingCase{"SixtyFour", range(0, 64), std::nullopt, range(0, 64)},
                                           MissingCase{"SixtyFive", range(1, 66), std::nullopt, range(1, 66)},
                                           MissingCase{"PastTheEnd", {69, 70, 71, 3}, std::nullopt, {69, 3}},
                                           MissingCase{"CancelledDuringIt", range(0, 64), 5, range(0, 6)}),
                         [](const auto& info) { return std::string(info.param.name); });

// --- a transfer ended from outside, at every stage ------------------------------------------------

// Where the task is when the end comes: eight batches; the peer acknowledges each batch as complete
// up to the trigger and stays silent after it.
enum class Stage {
  BeforeFirstAck,  // the fourth FileBatchEnd: the window is full and nothing was acknowledged
  MidStream,       // the sixth FileBatchEnd: two batches acknowledged, four pending
  LastBatchOut,    // the eighth (last) FileBatchEnd: four acknowledged, four pending
  AwaitingResult,  // the first FileEnd: everything acknowledged
};
// What ends it: the receiver's FileResult(false) ("disk full"), the user's cancellation (what
// the command does here), or the first then the second.
enum class Ending { ReceiverFails, UserCancels, ReceiverFailsThenUserCancels };

struct EndCase {
  const char* name;
  Stage stage;
  Ending ending;
  std::uint64_t transferred;  // the final report's acknowledged bytes
};
void PrintTo(const EndCase& c, std::ostream* os) { *os << c.name; }

class SenderEnded : public FileTest, public ::testing::WithParamInterface<EndCase> {};

TEST_P(SenderEnded, EndsAtOnceWithOneFinalReportAndOneHistoryRecord) {
  const EndCase c = GetParam();
  const std::string id = std::string("end-") + c.name;
  const std::uint64_t size = 1152 * 32 * 8;
  const auto path = write_source("eight.bin", random_bytes(size));
  auto batch_ends = std::make_shared<std::atomic<int>>(0);
  auto sent_at_end = std::make_shared<std::atomic<std::size_t>>(0);
  auto triggered = std::make_shared<std::atomic<bool>>(false);
  const int trigger_at = c.stage == Stage::BeforeFirstAck ? 4 : c.stage == Stage::MidStream ? 6 : 8;
  auto end_it = [=] {
    if (triggered->exchange(true)) return;
    sent_at_end->store(sent_records().size());
    if (c.ending != Ending::UserCancels) rd::on_file_result(rd::FileResultMsg{id, false, std::string("disk full")});
    if (c.ending != Ending::ReceiverFails) rd::cancel_file_transfer_here(id, std::nullopt);
  };
  set_peer_script([=](const WireRecord& r) {
    if (*triggered) return;
    if (r.kind() == "FileBatchEnd") {
      const auto m = rd::read_file_payload<rd::FileBatchEndMsg>(r.data());
      const int n = ++*batch_ends;
      if (c.stage != Stage::AwaitingResult && n == trigger_at) {
        end_it();
        return;
      }
      if (c.stage != Stage::BeforeFirstAck) rd::on_file_batch_ack(rd::FileBatchAckMsg{m.id, m.start, m.end, {}});
    } else if (r.kind() == "FileEnd") {
      end_it();
    }
  });
  rd::send_file_by_path(id, path.string(), "eight.bin", std::nullopt);
  ASSERT_TRUE(wait_final("send"));

  const auto fin = *final_event("send");
  const bool failed = c.ending != Ending::UserCancels;
  EXPECT_EQ(fin["status"], failed ? "failed" : "cancelled");
  EXPECT_EQ(fin["error"], failed ? sjson::Json("disk full") : sjson::Json(nullptr));
  // The receiver's reason is marked as the peer's, to be read by the peer's system.
  EXPECT_EQ(fin.value("error_by_peer", false), failed);
  EXPECT_EQ(fin["transferred_bytes"], c.transferred);
  EXPECT_TRUE(eventually([] { return rd::running_file_tasks() == 0; }));
  std::size_t finals = 0;
  for (auto& e : transfer_events("send")) finals += e["status"] != "started" && e["status"] != "progress";
  EXPECT_EQ(finals, 1u);
  // Nothing of the transfer goes out after its end (the user's FileCancel is the command's, not sent here).
  EXPECT_EQ(sent_records().size(), sent_at_end->load()) << "datagrams after the end";
  const auto c0 = rd::outgoing_counts();
  EXPECT_EQ(c0.cancellers + c0.ack_senders + c0.waiting_results, 0u);
  std::size_t records = 0;
  EXPECT_TRUE(eventually([&] {
    auto history = rd::get_file_transfer_history(kPeerDevice);
    records = 0;
    for (auto& h : history.ok() ? *history : std::vector<rd::FileTransferHistoryRecord>{}) {
      if (h.id != id) continue;
      ++records;
      EXPECT_EQ(h.status, failed ? "failed" : "cancelled");
      EXPECT_EQ(h.error_by_peer, failed ? std::optional<bool>(true) : std::nullopt);
    }
    return records >= 1;
  }));
  EXPECT_EQ(records, 1u);
}

INSTANTIATE_TEST_SUITE_P(
    EveryStage, SenderEnded,
    ::testing::Values(
        EndCase{"FailsBeforeFirstAck", Stage::BeforeFirstAck, Ending::ReceiverFails, 0},
        EndCase{"CancelledBeforeFirstAck", Stage::BeforeFirstAck, Ending::UserCancels, 0},
        EndCase{"FailsThenCancelledBeforeFirstAck", Stage::BeforeFirstAck, Ending::ReceiverFailsThenUserCancels, 0},
        EndCase{"FailsMidStream", Stage::MidStream, Ending::ReceiverFails, 2 * 36864},
        EndCase{"CancelledMidStream", Stage::MidStream, Ending::UserCancels, 2 * 36864},
        EndCase{"FailsThenCancelledMidStream", Stage::MidStream, Ending::ReceiverFailsThenUserCancels, 2 * 36864},
        EndCase{"FailsAfterLastBatch", Stage::LastBatchOut, Ending::ReceiverFails, 4 * 36864},
        EndCase{"CancelledAfterLastBatch", Stage::LastBatchOut, Ending::UserCancels, 4 * 36864},
        EndCase{"FailsThenCancelledAfterLastBatch", Stage::LastBatchOut, Ending::ReceiverFailsThenUserCancels,
                4 * 36864},
        EndCase{"FailsAwaitingResult", Stage::AwaitingResult, Ending::ReceiverFails, 8 * 36864},
        EndCase{"CancelledAwaitingResult", Stage::AwaitingResult, Ending::UserCancels, 8 * 36864},
        EndCase{"FailsThenCancelledAwaitingResult", Stage::AwaitingResult, Ending::ReceiverFailsThenUserCancels,
                8 * 36864}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Sender, NoPeerFailsWithTheSendError) {
  rd::RDP_CONF().write([](rd::RdpConf& c) { c.peer = rd::PeerClient::default_(); });
  const auto path = write_source("a.txt", "x");
  rd::send_file_by_path("s9", path.string(), "a.txt", std::nullopt);
  ASSERT_TRUE(wait_final("send"));
  EXPECT_EQ(final_event("send").value()["error"], "no addresses to send data to");
}

TEST_F(Sender, SessionEndCancelsAStreamingTransfer) {
  const auto path = write_source("big.bin", random_bytes(1152 * 32 * 8));
  set_peer_script([](const WireRecord& r) {
    if (r.kind() == "FileData" && r.data()[1] == 5) rd::terminate_file_transfers_for_disconnect("peer_disconnect");
  });
  rd::send_file_by_path("s10", path.string(), "big.bin", std::nullopt);
  ASSERT_TRUE(wait_final("send"));
  EXPECT_EQ(final_event("send").value()["status"], "cancelled");
  EXPECT_EQ(data_indices(sent_records()).back(), 5u);
}

}  // namespace
}  // namespace files_test
