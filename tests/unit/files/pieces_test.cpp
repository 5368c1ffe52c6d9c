// The pure pieces of file transfer: message forms, Base64, received names, held indices, the send
// window, the speed smoother, the marks and the result cache.
#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <set>

#include "service/remote_desk/files/commands.h"
#include "service/remote_desk/files/events.h"
#include "service/remote_desk/files/file_msg.h"
#include "service/remote_desk/files/names.h"
#include "service/remote_desk/files/receiver.h"
#include "service/remote_desk/files/sender.h"
#include "service/remote_desk/session/clock.h"
#include "utils/base64.h"

namespace {

namespace rd = service::remote_desk;
using rd::RdpNotifyType;
using namespace std::chrono_literals;

// Unit tests for the file-transfer building blocks, each checked apart from any session. They
// cover the exact JSON wire form of every message and its strict reading, chunk arithmetic at 1152
// bytes, and Base64 with its exact error texts. They also cover how an announced name becomes a
// local name and how numbered duplicates stay within 255 bytes. The rest exercise IndexRanges for
// received indices, SendWindow's batches, acknowledgements, resends and doubling time-outs, the
// speed smoother, the report object, and the bounded cancel marks and result cache. Tests that
// read time set a fake clock and restore the real one at the end, and the memory tests clear the
// shared tables first so no test sees another's entries.
TEST(FileMessages, AreWrittenAsArraysOrBareIds) {
  // Each case pairs what rdp_notify_text writes with the exact expected text. Structured messages
  // become positional arrays in field order, FileEnd and FileCancel carry the bare id string, and
  // an absent error is written as null.
  struct Case {
    std::string written;
    const char* expected;
  } cases[] = {
      {rd::rdp_notify_text(RdpNotifyType::FileName, rd::FileNameMsg{"t1", "a.txt"}),
       R"({"evt_type":"FileName","evt_data":["t1","a.txt"]})"},
      {rd::rdp_notify_text(RdpNotifyType::FileStart, rd::FileStartMsg{"t1", "a.txt", 2, 1153, "h1"}),
       R"({"evt_type":"FileStart","evt_data":["t1","a.txt",2,1153,"h1"]})"},
      {rd::rdp_notify_text(RdpNotifyType::FileData, rd::FileDataMsg{"t1", 1, "AA=="}),
       R"({"evt_type":"FileData","evt_data":["t1",1,"AA=="]})"},
      {rd::rdp_notify_text(RdpNotifyType::FileBatchEnd, rd::FileBatchEndMsg{"t1", 32, 40}),
       R"({"evt_type":"FileBatchEnd","evt_data":["t1",32,40]})"},
      {rd::rdp_notify_text(RdpNotifyType::FileBatchAck, rd::FileBatchAckMsg{"t1", 32, 64, {33, 35}}),
       R"({"evt_type":"FileBatchAck","evt_data":["t1",32,64,[33,35]]})"},
      {rd::rdp_notify_text(RdpNotifyType::FileEnd, std::string("t1")), R"({"evt_type":"FileEnd","evt_data":"t1"})"},
      {rd::rdp_notify_text(RdpNotifyType::FileMissing, rd::FileMissingMsg{"t1", {}}),
       R"({"evt_type":"FileMissing","evt_data":["t1",[]]})"},
      {rd::rdp_notify_text(RdpNotifyType::FileCancel, std::string("t1")),
       R"({"evt_type":"FileCancel","evt_data":"t1"})"},
      {rd::rdp_notify_text(RdpNotifyType::FileResult, rd::FileResultMsg{"t1", true, std::nullopt}),
       R"({"evt_type":"FileResult","evt_data":["t1",true,null]})"},
      {rd::rdp_notify_text(RdpNotifyType::FileResult, rd::FileResultMsg{"t1", false, "Invalid padding"}),
       R"({"evt_type":"FileResult","evt_data":["t1",false,"Invalid padding"]})"},
  };
  // The comparison is byte for byte, so key order, spacing and number forms all count.
  for (const auto& c : cases) EXPECT_EQ(c.written, c.expected);
}

TEST(FileMessages, FileDataIsWrittenDirectlyAsTheModuleWouldWriteIt) {
  // The ids are a plain one, one needing JSON escapes for a quote and a backslash, one of
  // non-ASCII bytes, and one holding a tab. The direct writer must escape each exactly as the
  // general writer does.
  for (const std::string& id : std::vector<std::string>{"t1", "with \"quote\" and \\", "\xe6\x96\x87", "tab\there"}) {
    const std::string bytes = "\x01\x02 chunk";
    // The shortcut writer must produce the same bytes as file_datagram given the Base64 of the
    // chunk, so a receiver cannot tell which path wrote a datagram.
    EXPECT_EQ(rd::file_data_datagram(id, 77, bytes),
              rd::file_datagram(RdpNotifyType::FileData, rd::FileDataMsg{id, 77, utils::base64_encode(bytes)}));
    // A batch written into one reused buffer: each datagram the module's bytes, in order.
    rd::FileDatagramBatch batch(id);
    // Two rounds check that clear() empties the reused buffer fully, so nothing from round one
    // appears in round two's views.
    for (int round = 0; round < 2; ++round) {
      batch.clear();
      // The chunks are an empty one, indices on either side of a digit-count change (9 and 10),
      // the largest 64-bit index with a full 1152-byte chunk, and a chunk with control bytes.
      const std::vector<std::pair<std::uint64_t, std::string>> chunks = {
          {0, ""}, {9, "a"}, {10, "ab"}, {UINT64_MAX, std::string(1152, '\xfe')}, {31, bytes}};
      for (const auto& [index, chunk] : chunks) batch.add_chunk(index, chunk);
      // add appends a datagram unchanged rather than wrapping it as FileData.
      batch.add("tail datagram");
      const auto views = batch.views();
      // There must be one view per chunk plus the tail, in the order they were added.
      ASSERT_EQ(views.size(), chunks.size() + 1);
      for (std::size_t i = 0; i < chunks.size(); ++i) {
        EXPECT_EQ(views[i],
                  rd::file_datagram(RdpNotifyType::FileData,
                                    rd::FileDataMsg{id, chunks[i].first, utils::base64_encode(chunks[i].second)}));
      }
      EXPECT_EQ(views.back(), "tail datagram");
    }
  }
}

TEST(FileMessages, ReadStrictlyByShape) {
  // Payloads must match their message's shape exactly; nothing is coerced.
  auto start = [](const char* text) { return rd::read_file_payload<rd::FileStartMsg>(sjson::parse_untyped(text)); };
  EXPECT_EQ(start(R"(["t","n",1,5,"h"])"), (rd::FileStartMsg{"t", "n", 1, 5, "h"}));
  // The largest 64-bit value must be read exactly, which a double could not hold.
  EXPECT_EQ(start(R"(["t","n",18446744073709551615,0,"h"])").total_chunks, UINT64_MAX);
  // Each bad input breaks one rule: too few or too many elements, a negative or fractional count,
  // null where a string belongs, an object or bare string instead of an array, or a number written
  // as a string.
  for (const char* bad :
       {R"(["t","n",1,5])", R"(["t","n",1,5,"h",1])", R"(["t","n",-1,5,"h"])", R"(["t","n",1.5,5,"h"])",
        R"(["t",null,1,5,"h"])", R"({"id":"t"})", R"("t")", R"(["t","n","1",5,"h"])"}) {
    EXPECT_THROW(start(bad), sjson::Error) << bad;
  }
  // A negative index inside the nested missing list is refused too. A string where a bool belongs
  // fails, and a payload read as a bare string refuses an array.
  EXPECT_THROW(rd::read_file_payload<rd::FileBatchAckMsg>(sjson::parse_untyped(R"(["t",0,32,[1,-2]])")), sjson::Error);
  EXPECT_THROW(rd::read_file_payload<rd::FileResultMsg>(sjson::parse_untyped(R"(["t","yes",null])")), sjson::Error);
  EXPECT_EQ(rd::read_file_payload<rd::FileResultMsg>(sjson::parse_untyped(R"(["t",false,"e"])")).error, "e");
  EXPECT_THROW(rd::read_file_payload<std::string>(sjson::parse_untyped(R"(["t"])")), sjson::Error);
}

TEST(FileChunks, CountAndLengths) {
  // Counts are the ceiling of size over 1152, so 1153 bytes give 2 chunks, the second 1 byte long.
  // An index past the last chunk has length 0.
  EXPECT_EQ(rd::file_chunk_count(0), 0u);
  EXPECT_EQ(rd::file_chunk_count(1152), 1u);
  EXPECT_EQ(rd::file_chunk_count(1153), 2u);
  EXPECT_EQ(rd::file_chunk_length(1153, 0), 1152u);
  EXPECT_EQ(rd::file_chunk_length(1153, 1), 1u);
  EXPECT_EQ(rd::file_chunk_length(1153, 2), 0u);
  // UINT64_MAX is odd, so it is not a multiple of 1152, and the answer is the floor plus one.
  // Computing (size + 1151) / 1152 would wrap here.
  EXPECT_EQ(rd::file_chunk_count(UINT64_MAX), UINT64_MAX / 1152 + 1);
}

TEST(Base64, RoundTripsAndRefusesWithTheDecoderTexts) {
  // The inputs cover each length remainder modulo 3, and bytes including NUL and 0xff. The string
  // is built with an explicit length of 3 so the NUL is kept.
  for (const std::string& s :
       std::vector<std::string>{"", "f", "fo", "foo", "foob", "fooba", "foobar", std::string("\0\xff\x10", 3)}) {
    auto enc = utils::base64_encode(s);
    auto dec = utils::base64_decode(enc);
    ASSERT_TRUE(dec.ok()) << enc << ": " << dec.error();
    EXPECT_EQ(*dec, s);
  }
  // Six bytes encode with no padding, and two bytes need one '='.
  EXPECT_EQ(utils::base64_encode("foobar"), "Zm9vYmFy");
  EXPECT_EQ(utils::base64_encode("fo"), "Zm8=");
  // Symbols are reported by decimal byte value at a zero-based offset, e.g. '!' is 33 at offset 4.
  // A '=' inside a group is a symbol error, not padding. The last-symbol cases fail because unused
  // low bits are set: '9' is value 61, whose low two bits are not zero where "Zm9=" uses 16 of 18
  // bits, and 'h' (value 33) has low four bits 0001 in "Zh==".
  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {"Zm9v!mFy", "Invalid symbol 33, offset 4."},
      {"Zm9v YmFy", "Invalid symbol 32, offset 4."},
      {"Zm9-", "Invalid symbol 45, offset 3."},
      {"Zm=v", "Invalid symbol 61, offset 2."},
      {"Zm9vY", "Invalid input length: 5"},
      {"Zm8", "Invalid padding"},
      {"Zm8==", "Invalid padding"},
      {"Zm9v=", "Invalid symbol 61, offset 4."},
      {"Zm9=", "Invalid last symbol 57, offset 2."},
      {"Zh==", "Invalid last symbol 104, offset 1."},
  };
  char out[8];
  for (const auto& c : cases) {
    EXPECT_EQ(utils::base64_decode(c.text).error(), c.error) << c.text;
    // Decoding into a caller's buffer refuses the same texts, whether or not the bytes would fit.
    EXPECT_EQ(utils::base64_decode_to(c.text, out, sizeof out).error(), c.error) << c.text;
    // Malformed text is refused before any write, so a null buffer of size 0 gets the same error.
    EXPECT_EQ(utils::base64_decode_to(c.text, nullptr, 0).error(), c.error) << c.text;
  }
  // "Zm9vYmE=" decodes to 5 bytes, which fit in 8, and the returned count is the decoded length.
  auto n = utils::base64_decode_to("Zm9vYmE=", out, sizeof out);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(std::string(out, *n), "fooba");
  // Filling with 'x' shows whether the next call writes anything.
  std::memcpy(out, "xxxxxxxx", 8);
  // Six decoded bytes do not fit in 5, yet the call succeeds and returns 6. A caller must compare
  // the count with its capacity.
  n = utils::base64_decode_to("Zm9vYmFy", out, 5);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(*n, 6u) << "the length it would have";
  EXPECT_EQ(std::string(out, 8), "xxxxxxxx") << "nothing written when it does not fit";
}

TEST(ReceivedNames, LastComponentWithoutTraversalDotfilesOrControls) {
  // Only the last component is kept, with '/' and '\' both as separators and trailing separators
  // skipped. When nothing usable remains, the name falls back to "received_file". A leading dot
  // becomes '_', and bytes below 0x20 and 0x7f each become '_'. Other bytes above 0x7f stay
  // untouched.
  struct Case {
    std::string announced;
    std::string name;
  } cases[] = {
      {"report.pdf", "report.pdf"},
      {"../../etc/passwd", "passwd"},
      {"a/b/", "b"},
      {"C:\\Users\\me\\notes.txt", "notes.txt"},
      {"..\\..\\evil.sh", "evil.sh"},
      {"", "received_file"},
      {".", "received_file"},
      {"..", "received_file"},
      {"///", "received_file"},
      {"dir/..", "received_file"},
      {".bashrc", "_bashrc"},
      {"x/.ssh", "_ssh"},
      {std::string("a\0b\nc.txt", 9), "a_b_c.txt"},
      {"unit\x1fsep\x7f.txt", "unit_sep_.txt"},  // the last control character, and DEL
      {"\xe6\x96\x87\xe4\xbb\xb6.txt", "\xe6\x96\x87\xe4\xbb\xb6.txt"},
  };
  for (const auto& c : cases) EXPECT_EQ(rd::received_file_name(c.announced), c.name) << c.announced;

  // The name is 307 bytes and only ".gz" counts as the extension, so the stem is cut to 252 'a's
  // and ".tar" is lost.
  const std::string longname = std::string(300, 'a') + ".tar.gz";
  const auto cut = rd::received_file_name(longname);
  EXPECT_EQ(cut.size(), 255u);
  EXPECT_EQ(cut.substr(cut.size() - 3), ".gz");
  std::string wide;
  // These are 100 three-byte sequences, 300 bytes in all, and the cut must fall on a sequence
  // boundary.
  for (int i = 0; i < 100; ++i) wide += "\xe6\x96\x87";
  const auto cut_wide = rd::received_file_name(wide);
  EXPECT_LE(cut_wide.size(), 255u);
  EXPECT_EQ(cut_wide.size() % 3, 0u) << "no UTF-8 sequence is split";
  // Too long and no place to cut (continuation bytes only, from a peer): never an empty name.
  EXPECT_EQ(rd::received_file_name(std::string(300, '\x80')), "received_file");
  // With only continuation bytes there is no boundary, so the whole stem is dropped for the
  // fallback stem and any extension is kept.
  EXPECT_EQ(rd::received_file_name(std::string(300, '\x80') + ".bin"), "received_file.bin");
  // An extension of up to 32 bytes, its dot included, is kept; a longer one is cut with the rest.
  const std::string ext32 = "." + std::string(31, 'x');
  // A 32-byte extension leaves 255 - 32 = 223 stem bytes. A 33-byte one is not treated as an
  // extension, so the whole name is cut to its first 255 bytes.
  EXPECT_EQ(rd::received_file_name(std::string(300, 'a') + ext32), std::string(223, 'a') + ext32);
  EXPECT_EQ(rd::received_file_name(std::string(300, 'a') + "." + std::string(32, 'x')), std::string(255, 'a'));
}

TEST(ReceivedNames, DuplicatesNumberTheStem) {
  // The count goes before the last extension only. A leading-dot name has no extension, and a
  // trailing dot is an empty extension kept after the count.
  EXPECT_EQ(rd::duplicate_file_name("report.pdf", 1), "report (1).pdf");
  EXPECT_EQ(rd::duplicate_file_name("archive.tar.gz", 2), "archive.tar (2).gz");
  EXPECT_EQ(rd::duplicate_file_name("notes", 3), "notes (3)");
  EXPECT_EQ(rd::duplicate_file_name(".profile", 1), ".profile (1)");
  EXPECT_EQ(rd::duplicate_file_name("memo.", 1), "memo (1).");
}

// Repeats text n times, building long names from multi-byte characters.
std::string times(std::string_view text, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += text;
  return out;
}

// Names at and past the file system's limit of 255 bytes: the n-th alternative still fits, its stem
// cut on a character boundary and its extension kept (one too long to be a file type is cut with the
// rest), and no two counts give the same name.
TEST(ReceivedNames, DuplicatesOfLongNamesFitTheNameLimit) {
  // Worked limits: 247 + 4 + " (1)" is exactly 255 bytes, one more stem byte forces a cut to 247,
  // and " (10)" costs one byte more. The last count's 20 digits make " (...)" 23 bytes, leaving
  // 255 - 23 - 4 = 228 stem bytes. For 125 two-byte characters, 247 stem bytes round down to 246
  // (123 characters); for three-byte ones, 251 round down to 249 (83).
  const std::string e = "\xc3\xa9";      // two bytes
  const std::string w = "\xe8\xaa\x9e";  // three bytes
  constexpr std::uint64_t kLast = std::numeric_limits<std::uint64_t>::max();
  struct Case {
    const char* label;
    std::string name;
    std::uint64_t n;
    std::string alternative;
  } cases[] = {
      {"fits as it is", times("a", 247) + ".txt", 1, times("a", 247) + " (1).txt"},
      {"one byte over", times("a", 248) + ".txt", 1, times("a", 247) + " (1).txt"},
      {"at the limit", times("a", 251) + ".txt", 9, times("a", 247) + " (9).txt"},
      {"a longer count", times("a", 251) + ".txt", 10, times("a", 246) + " (10).txt"},
      {"the last count", times("a", 251) + ".txt", kLast, times("a", 228) + " (18446744073709551615).txt"},
      {"no extension", times("a", 252), 1, times("a", 251) + " (1)"},
      {"two-byte characters", times(e, 125) + ".txt", 2, times(e, 123) + " (2).txt"},
      {"three-byte characters", times(w, 85), 1, times(w, 83) + " (1)"},
      {"three-byte with extension", times(w, 83) + ".md", 3, times(w, 82) + " (3).md"},
      {"extension of 32 bytes kept", times("a", 220) + "." + times("x", 31), 1,
       times("a", 219) + " (1)." + times("x", 31)},
      {"extension of 33 bytes cut", times("a", 219) + "." + times("x", 32), 1,
       times("a", 219) + "." + times("x", 31) + " (1)"},
      {"a very long extension that fits", "a." + times("x", 249), 1, "a (1)." + times("x", 249)},
      {"a very long extension", "a." + times("x", 251), 1, "a." + times("x", 249) + " (1)"},
      {"a hidden name has no extension", "." + times("x", 253), 1, "." + times("x", 250) + " (1)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(rd::duplicate_file_name(c.name, c.n), c.alternative);
    // The counts include each point where the digit count grows, and each must give a distinct
    // name within the limit.
    std::set<std::string> seen;
    for (const std::uint64_t n : {std::uint64_t{1}, std::uint64_t{2}, std::uint64_t{9}, std::uint64_t{10},
                                  std::uint64_t{99}, std::uint64_t{100}, std::uint64_t{123456}, kLast}) {
      const std::string alt = rd::duplicate_file_name(c.name, n);
      EXPECT_LE(alt.size(), rd::kMaxFileNameBytes) << n;
      EXPECT_TRUE(seen.insert(alt).second) << n << " repeats another count's name";
    }
  }
}

TEST(IndexRanges, HoldsMergesAndListsGaps) {
  rd::IndexRanges r;
  // insert returns true for a new index and false for one already held.
  for (std::uint64_t i : {5, 3, 4, 10, 0, 1}) EXPECT_TRUE(r.insert(i));
  EXPECT_FALSE(r.insert(4));
  EXPECT_EQ(r.count(), 6u);
  EXPECT_TRUE(r.contains(0) && r.contains(5) && r.contains(10));
  EXPECT_FALSE(r.contains(2) || r.contains(6) || r.contains(11));
  // missing(from, to, limit) lists unheld indices in the half-open [from, to), at most limit of
  // them. For (4, 9, 2), the gaps 6, 7, 8 are capped to 6, 7.
  EXPECT_EQ(r.missing(0, 12, 100), (std::vector<std::uint64_t>{2, 6, 7, 8, 9, 11}));
  EXPECT_EQ(r.missing(4, 9, 2), (std::vector<std::uint64_t>{6, 7}));
  EXPECT_TRUE(r.missing(3, 6, 100).empty());
  EXPECT_EQ(r.ranges(), 3u);  // [0, 2) [3, 6) [10, 11)
  // An index adjoins when it sits just past or just before a held range: 2 ends [0, 2) and
  // precedes 3, and 9 precedes [10, 11). Indices 7, 8 and 20 touch no range.
  for (auto [i, adjoins] : {std::pair{2, true}, {6, true}, {7, false}, {8, false}, {9, true}, {11, true}, {20, false}})
    EXPECT_EQ(r.adjoins(i), adjoins) << i;
  // Inserting 2 joins [0, 2) and [3, 6), leaving no gaps below 6.
  EXPECT_TRUE(r.insert(2));
  EXPECT_EQ(r.missing(0, 6, 100), std::vector<std::uint64_t>{});
}

TEST(SendWindow, KeepsFourBatchesOfThirtyTwoChunks) {
  const auto t0 = rd::MonoInstant(100s);
  // The size is 5 batches of 32 full chunks, 160 chunks in all, and at most four batches may be
  // outstanding.
  rd::SendWindow w(1152 * 32 * 5);
  EXPECT_EQ(w.total_chunks(), 160u);
  for (int b = 0; b < 4; ++b) {
    ASSERT_TRUE(w.can_start_batch());
    auto [s, e] = w.next_batch();
    EXPECT_EQ(s, std::uint64_t(b) * 32);
    EXPECT_EQ(e, s + 32);
    w.batch_sent(s, e, t0);
  }
  EXPECT_FALSE(w.can_start_batch());
  // A late or mismatched acknowledgement changes nothing.
  EXPECT_EQ(w.on_ack(0, 31, {}, t0 + 10ms).kind, rd::SendWindow::AckOutcome::Ignored);
  EXPECT_EQ(w.on_ack(0, 32, {}, t0 + 100ms).kind, rd::SendWindow::AckOutcome::Completed);
  EXPECT_EQ(w.transferred(), 1152u * 32);
  EXPECT_EQ(w.on_ack(0, 32, {}, t0 + 120ms).kind, rd::SendWindow::AckOutcome::Ignored);
  EXPECT_EQ(w.transferred(), 1152u * 32) << "a repeated acknowledgement counts once";
  EXPECT_TRUE(w.can_start_batch());
  // Freeing one slot lets the fifth batch start at index 128.
  EXPECT_EQ(w.next_batch(), std::make_pair(std::uint64_t(128), std::uint64_t(160)));
}

TEST(SendWindow, ResendsListedIndicesAndSamplesOnlyBatchesSentOnce) {
  const auto t0 = rd::MonoInstant(100s);
  // 1153 bytes give one batch [0, 2). Index 40 in the missing list lies outside the batch and is
  // dropped. The first acknowledgement of a batch sent once gives a 50 ms sample, which becomes
  // srtt.
  rd::SendWindow w(1153);
  auto [s, e] = w.next_batch();
  EXPECT_EQ(e, 2u);
  w.batch_sent(s, e, t0);
  auto out = w.on_ack(0, 2, {1, 40}, t0 + 50ms);
  EXPECT_EQ(out.kind, rd::SendWindow::AckOutcome::Resend);
  EXPECT_EQ(out.resend, std::vector<std::uint64_t>{1});
  ASSERT_TRUE(w.rtt().srtt_ms().has_value());
  EXPECT_DOUBLE_EQ(*w.rtt().srtt_ms(), 50.0);
  // After resent, the batch's later acknowledgement leaves srtt alone. transferred counts the real
  // 1153 bytes, not two full chunks.
  w.resent(0, t0 + 60ms);
  EXPECT_EQ(w.on_ack(0, 2, {}, t0 + 900ms).kind, rd::SendWindow::AckOutcome::Completed);
  EXPECT_DOUBLE_EQ(*w.rtt().srtt_ms(), 50.0) << "a re-sent batch gives no sample";
  EXPECT_EQ(w.transferred(), 1153u);
  EXPECT_TRUE(w.finished());
}

// A missing list names indices of its own batch only: the batch's end is the next batch's first
// index, which is not re-sent with this one.
TEST(SendWindow, AResendSkipsIndicesOutsideTheBatchBoundsIncluded) {
  const auto t0 = rd::MonoInstant(100s);
  rd::SendWindow w(1152 * 64);
  // Both batches are outstanding; 31 belongs to the first and 64 to the next, so only 32 and 63
  // are re-sent.
  w.batch_sent(0, 32, t0);
  w.batch_sent(32, 64, t0);
  auto out = w.on_ack(32, 64, {31, 32, 63, 64}, t0 + 10ms);
  EXPECT_EQ(out.kind, rd::SendWindow::AckOutcome::Resend);
  EXPECT_EQ(out.resend, (std::vector<std::uint64_t>{32, 63}));
}

TEST(SendWindow, TimeOutsDoubleUpToThreeSeconds) {
  auto t = rd::MonoInstant(100s);
  // Ten bytes make one chunk. Each round waits until the deadline, expires the batch there and
  // re-sends it, so every wait is measured from the last send.
  rd::SendWindow w(10);
  w.batch_sent(0, 1, t);
  std::vector<long> waits;
  for (int i = 0; i < 6; ++i) {
    const auto d = *w.deadline();
    waits.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(d - t).count());
    t = d;
    auto expired = w.expire(t);
    ASSERT_EQ(expired.size(), 1u);
    w.resent(0, t);
  }
  EXPECT_EQ(waits, (std::vector<long>{350, 700, 1400, 2800, 3000, 3000}));
}

TEST(SpeedSmoother, BlendsFastAndSlowRatesAtMostTwiceASecond) {
  const auto t0 = rd::MonoInstant(10s);
  // No rate exists until 500 ms have passed unless forced. At 500 ms, 1000 bytes give 2000 B/s,
  // and this first rate sets both values.
  rd::TransferSpeedSmoother s(t0);
  s.update_at(1000, false, t0 + 499ms);
  EXPECT_EQ(s.fast_rate(), 0u) << "too early without force";
  s.update_at(1000, false, t0 + 500ms);
  EXPECT_EQ(s.fast_rate(), 2000u);
  EXPECT_EQ(s.slow_rate(), 2000u);
  s.update_at(2000, true, t0 + 1000ms);  // raw 2000
  EXPECT_EQ(s.fast_rate(), 2000u);
  // A raw rate of 0 keeps 55% of the fast rate: 2000 * 0.55 = 1100. The slow rate blends 88% of
  // itself with 12% of the new fast rate.
  s.update_at(1000, true, t0 + 1500ms);  // below the last count: raw 0
  EXPECT_EQ(s.fast_rate(), 1100u);
  EXPECT_EQ(s.slow_rate(), (2000u * 88 + 1100u * 12) / 100);
}

TEST(TransferObject, KeysInOrderAndAverageFromElapsed) {
  rd::set_fake_clock(rd::MonoInstant(50s));
  // Elapsed time is 0 here but is reported as 1 ms, so 10 bytes give an average of 10000 B/s. Keys
  // come out in alphabetical order, and with no pair there is no instantaneous key.
  rd::TransferReport r{"t", "a.txt", "/x/a.txt", "send", "completed", 10, 10, rd::mono_now(), std::nullopt};
  const auto status = sjson::dump(rd::transfer_object(r, std::nullopt));
  EXPECT_EQ(status,
            R"({"average_speed_bytes_per_second":10000,"direction":"send","elapsed_ms":1,"error":null,"id":"t",)"
            R"("name":"a.txt","path":"/x/a.txt","size_bytes":10,"status":"completed","transferred_bytes":10})");
  r.status = "progress";
  // The pair supplies the instantaneous speed (7) and the average (5), which replaces the
  // elapsed-based average.
  const auto progress = sjson::dump(rd::transfer_object(r, std::make_pair(std::uint64_t(7), std::uint64_t(5))));
  EXPECT_EQ(progress.find(R"({"average_speed_bytes_per_second":5,)"), 0u);
  EXPECT_NE(progress.find(R"("instantaneous_speed_bytes_per_second":7)"), std::string::npos);
  // Restoring the real clock keeps the fake time out of later tests.
  rd::use_real_clock();
}

TEST(TransferMemory, MarksLastSixtySecondsAndResultsFiveMinutes) {
  // Clearing the shared tables first keeps entries from other tests out of this one.
  rd::clear_file_transfer_memory_for_tests();
  rd::set_fake_clock(rd::MonoInstant(1000s));
  rd::mark_file_transfer_cancelled("a");
  rd::cache_file_result("b", false, std::string("x"));
  rd::advance_fake_clock(59s);
  EXPECT_TRUE(rd::is_file_transfer_cancelled("a"));
  rd::mark_file_transfer_cancelled("a");  // marking again restarts the minute
  rd::advance_fake_clock(59s);
  EXPECT_TRUE(rd::is_file_transfer_cancelled("a"));
  // This is 60 s after the second mark, so a mark lasts strictly under 60 s from its latest
  // marking.
  rd::advance_fake_clock(1s);
  EXPECT_FALSE(rd::is_file_transfer_cancelled("a"));
  // This adds 180 s, 299 s after caching, and the next second reaches the 5-minute end.
  rd::advance_fake_clock(299s - 119s);
  ASSERT_TRUE(rd::get_cached_file_result("b").has_value());
  EXPECT_EQ(rd::get_cached_file_result("b")->error, "x");
  rd::advance_fake_clock(1s);
  EXPECT_FALSE(rd::get_cached_file_result("b").has_value());
  rd::use_real_clock();
}

// The marks and the result cache keep at most kFileMemoryEntries ids each, the oldest entry going
// first (an id entered again counts as new); what is kept is found whatever its place.
TEST(TransferMemory, EachTableKeepsItsBoundDroppingTheOldestEntry) {
  rd::clear_file_transfer_memory_for_tests();
  // Entries are 10 ms apart so each has its own age.
  rd::set_fake_clock(rd::MonoInstant(1000s));
  const std::size_t n = rd::kFileMemoryEntries;
  const auto id = [](std::size_t i) { return "id-" + std::to_string(i); };
  for (std::size_t i = 0; i < n; ++i) {
    rd::cache_file_result(id(i), i % 2 == 0, std::nullopt);
    rd::mark_file_transfer_cancelled(id(i));
    rd::advance_fake_clock(10ms);
  }
  rd::cache_file_result(id(0), true, std::string("again"));  // now the newest result
  rd::mark_file_transfer_cancelled(id(0));
  // Forty new ids evict the forty oldest, ids 1 through 40. Id 0 survives as the newest re-entry,
  // and ids 41 onward remain.
  for (std::size_t i = n; i < n + 40; ++i) {
    rd::cache_file_result(id(i), true, std::nullopt);
    rd::mark_file_transfer_cancelled(id(i));
  }
  const auto sizes = rd::file_transfer_memory_sizes_for_tests();
  EXPECT_EQ(sizes.results, n);
  EXPECT_EQ(sizes.cancel_marks, n);
  ASSERT_TRUE(rd::get_cached_file_result(id(0)).has_value());
  EXPECT_EQ(rd::get_cached_file_result(id(0))->error, "again");
  EXPECT_TRUE(rd::is_file_transfer_cancelled(id(0)));
  for (std::size_t i : {std::size_t(1), std::size_t(40)}) {
    EXPECT_FALSE(rd::get_cached_file_result(id(i)).has_value()) << i;
    EXPECT_FALSE(rd::is_file_transfer_cancelled(id(i))) << i;
  }
  for (std::size_t i : {std::size_t(41), std::size_t(42), n + 39}) {
    ASSERT_TRUE(rd::get_cached_file_result(id(i)).has_value()) << i;
    // Originals were ok for even ids, and every later id was cached ok.
    EXPECT_EQ(rd::get_cached_file_result(id(i))->ok, i % 2 == 0 || i >= n) << i;
    EXPECT_TRUE(rd::is_file_transfer_cancelled(id(i))) << i;
  }
  // Time still ends entries as before, the table full or not.
  rd::advance_fake_clock(60s);
  EXPECT_EQ(rd::file_transfer_memory_sizes_for_tests().cancel_marks, 0u);
  EXPECT_EQ(rd::file_transfer_memory_sizes_for_tests().results, n);
  rd::use_real_clock();
  rd::clear_file_transfer_memory_for_tests();
}

TEST(SelectedFiles, LimitsTruncatesAndReadsFileUrls) {
  std::vector<std::string> chosen;
  for (int i = 0; i < 12; ++i) chosen.push_back("/home/u/f" + std::to_string(i) + ".txt");
  // Twelve paths with a limit of 10 keep the first 10 and flag truncation. Exactly 3 with a limit
  // of 3 is not truncated. Names are the last path component.
  auto out = rd::selected_files(chosen, 10);
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(out->files.size(), 10u);
  EXPECT_TRUE(out->truncated);
  EXPECT_EQ(out->files[0].name, "f0.txt");
  out = rd::selected_files({"/a", "/b", "/c"}, 3);
  ASSERT_TRUE(out.ok());
  EXPECT_FALSE(out->truncated);
  EXPECT_EQ(sjson::to_string(out->files[0]), R"({"name":"a","path":"/a"})");
  // Percent escapes are decoded, and an empty host or "localhost" is accepted. Any other host or
  // scheme gets the same error.
  out = rd::selected_files({"file:///tmp/a%20b.txt", "file://localhost/tmp/c"}, 10);
  ASSERT_TRUE(out.ok()) << out.error();
  EXPECT_EQ(out->files[0].path, "/tmp/a b.txt");
  EXPECT_EQ(out->files[1].path, "/tmp/c");
  EXPECT_EQ(rd::selected_files({"file://server/share/x"}, 10).error(), "URL is not a valid path");
  EXPECT_EQ(rd::selected_files({"https://example.invalid/x"}, 10).error(), "URL is not a valid path");
  // An invalid byte is replaced in the path, and the name comes back empty.
  out = rd::selected_files({"/tmp/bad\xff.txt"}, 10);
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(out->files[0].name, "");
  EXPECT_EQ(out->files[0].path, "/tmp/bad\xef\xbf\xbd.txt");
}

}  // namespace
