// The file-transfer history store, through its commands and directly.
#include <sys/stat.h>

#include <cerrno>
#include <thread>

#include "service/remote_desk/files/history.h"
#include "service/remote_desk/session/clock.h"
#include "test_support.h"
#include "unit/commands/read_faults.h"
#include "utils/fsutil.h"
#include "utils/held_still.h"
#include "utils/store_files.h"

namespace {

using namespace cmdtest;
namespace rd = service::remote_desk;
using Records = std::vector<rd::FileTransferHistoryRecord>;

constexpr const char* kDev = "67e55044-10b1-426f-9247-bb680e5fe0c8";

rd::FileTransferHistoryRecord rec(const std::string& id, std::uint64_t completed_at, const std::string& device = kDev) {
  rd::FileTransferHistoryRecord r;
  r.id = id;
  r.name = "f-" + id + ".txt";
  r.path = "/home/u/Downloads/f-" + id + ".txt";
  r.direction = "send";
  r.status = "sent";
  r.size_bytes = 1000;
  r.transferred_bytes = 1000;
  r.average_speed_bytes_per_second = 500;
  r.started_at = completed_at - 2000;
  r.completed_at = completed_at;
  r.elapsed_ms = 2000;
  r.device_name = "peer";
  r.device_id = device;
  return r;
}

std::vector<std::string> ids_of(const Records& list) {
  std::vector<std::string> out;
  for (const auto& r : list) out.push_back(r.id);
  return out;
}

class FileTransferHistory : public DataDirTest {
 protected:
  void TearDown() override {
    rd::reset_file_transfer_history_lock_for_tests();
    DataDirTest::TearDown();
  }
  fs::path folder() const { return data() / "file_transfer_history"; }
  fs::path file(const std::string& device = kDev) const { return folder() / (device + ".json"); }
  Records record(const rd::FileTransferHistoryRecord& r) {
    auto res = call("record_file_transfer_history", "{\"record\":" + sjson::to_string(r) + "}");
    EXPECT_TRUE(res.ok) << res.body;
    return res.ok ? sjson::from_text<Records>(res.body) : Records{};
  }
  Records get(const std::string& device = kDev) {
    auto res = call("get_file_transfer_history", "{\"deviceId\":" + sjson::dump(sjson::OJson(device)) + "}");
    EXPECT_TRUE(res.ok) << res.body;
    return res.ok ? sjson::from_text<Records>(res.body) : Records{};
  }
  Records stored(const std::string& device = kDev) { return sjson::from_text<Records>(read_all(file(device))); }
  static std::string dev_args(const std::string& device, const std::string& extra = "") {
    return "{\"deviceId\":" + sjson::dump(sjson::OJson(device)) + extra + "}";
  }
};

TEST_F(FileTransferHistory, RoundTripAndFileForm) {
  auto r = rec("1", 1700000000000);
  r.error = "disk full";
  auto list = record(r);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].directory_path, "/home/u/Downloads");
  EXPECT_EQ(mode_of(file()), 0600u);
  EXPECT_EQ(mode_of(folder()), 0700u);
  const std::string expected =
      "[\n  {\n    \"id\": \"1\",\n    \"name\": \"f-1.txt\",\n    \"path\": \"/home/u/Downloads/f-1.txt\",\n"
      "    \"directory_path\": \"/home/u/Downloads\",\n    \"direction\": \"send\",\n    \"status\": \"sent\",\n"
      "    \"size_bytes\": 1000,\n    \"transferred_bytes\": 1000,\n    \"average_speed_bytes_per_second\": 500,\n"
      "    \"started_at\": 1699999998000,\n    \"completed_at\": 1700000000000,\n    \"elapsed_ms\": 2000,\n"
      "    \"device_name\": \"peer\",\n    \"device_id\": \"" +
      std::string(kDev) + "\",\n    \"error\": \"disk full\"\n  }\n]";
  EXPECT_EQ(read_all(file()), expected);
  EXPECT_ANSWER(call("get_file_transfer_history", dev_args(kDev)), sjson::dump(sjson::parse_raw(expected)));
  // A record without error is written without the key.
  record(rec("2", 1700000001000));
  auto written = sjson::parse_raw(read_all(file()));
  EXPECT_EQ(written[0]["id"], "2");
  EXPECT_FALSE(written[0].contains("error"));
  EXPECT_EQ(written[1]["error"], "disk full");
}

TEST_F(FileTransferHistory, KeepsTheFiveNewestPerDevice) {
  for (int i = 1; i <= 6; ++i) record(rec(std::to_string(i), 1000 * i));
  EXPECT_EQ(ids_of(stored()), (std::vector<std::string>{"6", "5", "4", "3", "2"}));
  // An older record than the five stored ones is not kept.
  auto list = record(rec("0", 1));
  EXPECT_EQ(ids_of(list), (std::vector<std::string>{"6", "5", "4", "3", "2"}));
  EXPECT_EQ(ids_of(stored()), ids_of(list));
  // Other devices have their own five.
  const std::string other = "0d0a2bd3-1f0e-4c56-9c4a-5d7b2a0f1e11";
  record(rec("x", 5, other));
  EXPECT_EQ(ids_of(stored(other)), std::vector<std::string>{"x"});
  EXPECT_EQ(stored().size(), 5u);
}

TEST_F(FileTransferHistory, ReplacingAnIdAndTies) {
  record(rec("a", 100));
  record(rec("b", 200));
  record(rec("c", 300));
  auto moved = rec("a", 400);
  moved.status = "failed";
  auto list = record(moved);
  EXPECT_EQ(ids_of(list), (std::vector<std::string>{"a", "c", "b"}));
  EXPECT_EQ(list[0].status, "failed");
  // Same completed_at: the one recorded later comes first.
  list = record(rec("d", 300));
  EXPECT_EQ(ids_of(list), (std::vector<std::string>{"a", "d", "c", "b"}));
}

// A get answers the file's records sorted, one per id, five at most, with the device and folder
// filled; it never writes the file, and reads it only once: later gets answer from memory.
TEST_F(FileTransferHistory, GetSortsAndDeduplicatesAndNeverWrites) {
  auto a_old = rec("a", 100), a_new = rec("a", 500), b = rec("b", 300);
  a_old.device_id = "someone-else";
  b.directory_path = "";
  b.path = "/srv/files/b.bin";
  Records raw = {a_old, b, a_new};
  for (int i = 0; i < 5; ++i) raw.push_back(rec("z" + std::to_string(i), 10 + i));
  const std::string text = sjson::to_pretty(raw);
  write_all(file(), text);
  struct stat before {};
  ASSERT_EQ(::stat(file().c_str(), &before), 0);
  auto list = get();
  EXPECT_EQ(ids_of(list), (std::vector<std::string>{"a", "b", "z4", "z3", "z2"}));
  EXPECT_EQ(list[0].completed_at, 500u);
  for (const auto& r : list) EXPECT_EQ(r.device_id, kDev);
  EXPECT_EQ(list[1].directory_path, "/srv/files");
  EXPECT_EQ(read_all(file()), text) << "a read writes nothing";
  struct stat after {};
  ASSERT_EQ(::stat(file().c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino) << "the file was not replaced";
  // The disk is not read again: a file changed behind the history's back is not seen.
  write_all(file(), sjson::to_pretty(Records{rec("elsewhere", 900)}));
  EXPECT_EQ(ids_of(get()), ids_of(list));
  // A record (a write) merges into what the file holds and is read from then on.
  EXPECT_EQ(ids_of(record(rec("c", 1000))), (std::vector<std::string>{"c", "elsewhere"}));
  EXPECT_EQ(ids_of(get()), (std::vector<std::string>{"c", "elsewhere"}));
}

TEST_F(FileTransferHistory, GetWithoutAFileCreatesNothing) {
  EXPECT_TRUE(get().empty());
  EXPECT_FALSE(fs::exists(folder()));
  EXPECT_FALSE(fs::exists(data()));
}

TEST_F(FileTransferHistory, UnreadableFiles) {
  // get and remove: one fixed text for any UTF-8 that is not a list of records (never the JSON
  // module's own), file left as it was; record: replaced; clear: deleted.
  const std::string whole = sjson::to_pretty(Records{rec("1", 100)});
  auto wrong_type = whole;
  wrong_type.replace(wrong_type.find("\"size_bytes\": 1000"), 18, "\"size_bytes\": \"1000\"");
  auto no_name = whole;
  no_name.erase(no_name.find("\"name\""), no_name.find("\"path\"") - no_name.find("\"name\""));
  for (const std::string& content : {std::string("not json"), std::string("{}"), std::string("[{\"id\":\"1\"}]"),
                                     std::string(""), whole.substr(0, whole.size() / 2), wrong_type, no_name}) {
    write_all(file(), content);
    EXPECT_REJECTED(call("get_file_transfer_history", dev_args(kDev)), "the file-transfer history file is damaged")
        << content;
    EXPECT_EQ(read_all(file()), content);
    auto res = call("remove_file_transfer_history_record", dev_args(kDev, ",\"recordId\":\"1\""));
    EXPECT_FALSE(res.ok) << content;
    EXPECT_EQ(read_all(file()), content);
  }
  write_all(file(), "\xff");
  EXPECT_REJECTED(call("get_file_transfer_history", dev_args(kDev)), "stream did not contain valid UTF-8");
  EXPECT_REJECTED(call("remove_file_transfer_history_record", dev_args(kDev, ",\"recordId\":\"1\"")),
                  "stream did not contain valid UTF-8");
  // A fractional number makes the whole file invalid.
  auto r = rec("1", 100);
  auto text = sjson::to_pretty(Records{r});
  auto pos = text.find("\"average_speed_bytes_per_second\": 500");
  text.replace(pos, std::string("\"average_speed_bytes_per_second\": 500").size(),
               "\"average_speed_bytes_per_second\": 500.5");
  write_all(file(), text);
  EXPECT_REJECTED(call("get_file_transfer_history", dev_args(kDev)), "the file-transfer history file is damaged");
  EXPECT_EQ(read_all(file()), text);
  // A record replaces it once it has held still, not before: another program may be writing it.
  const rd::MonoInstant t0(std::chrono::hours(1000));
  rd::set_fake_clock(t0);
  struct RealClock {
    ~RealClock() { rd::use_real_clock(); }
  } real_clock;
  EXPECT_REJECTED(call("record_file_transfer_history", "{\"record\":" + sjson::to_string(rec("new", 50)) + "}"),
                  "the file-transfer history file is damaged");
  EXPECT_EQ(read_all(file()), text);
  rd::set_fake_clock(t0 + utils::held_still::kHoldStill);
  auto list = record(rec("new", 50));
  EXPECT_EQ(ids_of(list), std::vector<std::string>{"new"});
  EXPECT_EQ(ids_of(stored()), std::vector<std::string>{"new"});
  write_all(file(), "broken");
  EXPECT_ANSWER(call("clear_file_transfer_history", dev_args(kDev)), "null");
  EXPECT_FALSE(fs::exists(file()));
  // A folder in the file's place.
  fs::create_directories(file());
  EXPECT_REJECTED(call("get_file_transfer_history", dev_args(kDev)), "Is a directory (os error 21)");
  EXPECT_REJECTED(call("remove_file_transfer_history_record", dev_args(kDev, ",\"recordId\":\"1\"")),
                  "Is a directory (os error 21)");
  EXPECT_REJECTED(call("clear_file_transfer_history", dev_args(kDev)), "Is a directory (os error 21)");
  EXPECT_FALSE(call("record_file_transfer_history", "{\"record\":" + sjson::to_string(rec("q", 1)) + "}").ok);
}

// A stat of a device's file that fails for a moment (EIO, ETIMEDOUT on a soft-mounted network home,
// ENOMEM) is no missing file: the page's first read, a record and a remove fail with the system's
// text and change nothing, and nothing empty is remembered for the device; once the stat works, the
// five stored records are all there. A clear deletes the file all the same (it needs no stat), and
// says done only when it did.
TEST_F(FileTransferHistory, AStatThatFailsForAMomentIsNoMissingFile) {
  const read_faults::Mended mended;
  for (const int error : {EIO, ETIMEDOUT, ENOMEM}) {
    const std::string os_text = utils::io_error_text(std::error_code(error, std::generic_category()));
    SCOPED_TRACE(os_text);
    const std::string device = global::new_uuid_v4();  // a file memory has never read
    Records five;
    for (int i = 5; i >= 1; --i) five.push_back(rec("stored-" + std::to_string(i), 100 + i, device));
    write_all(file(device), sjson::to_pretty(five));
    const std::string text = read_all(file(device));

    read_faults::fail_stat(file(device), error);
    EXPECT_REJECTED(call("get_file_transfer_history", dev_args(device)), os_text);
    EXPECT_REJECTED(
        call("record_file_transfer_history", "{\"record\":" + sjson::to_string(rec("user", 300, device)) + "}"),
        os_text);
    EXPECT_REJECTED(call("remove_file_transfer_history_record", dev_args(device, ",\"recordId\":\"stored-3\"")),
                    os_text);
    read_faults::clear();
    EXPECT_EQ(read_all(file(device)), text);
    EXPECT_EQ(ids_of(get(device)),
              (std::vector<std::string>{"stored-5", "stored-4", "stored-3", "stored-2", "stored-1"}));

    read_faults::fail_stat(file(device), error);
    EXPECT_ANSWER(call("clear_file_transfer_history", dev_args(device)), "null");
    read_faults::clear();
    EXPECT_FALSE(fs::exists(file(device)));
    EXPECT_TRUE(get(device).empty());
  }
}

TEST_F(FileTransferHistory, RecordReadingRules) {
  auto r = sjson::encode(rec("1", 100));
  auto base = [&] { return r; };
  // Missing required key, null text, negative number, repeated key: the argument is refused.
  auto no_name = base();
  no_name.erase("name");
  EXPECT_REJECTED(call("record_file_transfer_history", "{\"record\":" + sjson::dump(no_name) + "}"),
                  "invalid args `record` for command `record_file_transfer_history`: missing field `name`");
  auto null_name = base();
  null_name["name"] = nullptr;
  EXPECT_FALSE(call("record_file_transfer_history", "{\"record\":" + sjson::dump(null_name) + "}").ok);
  auto negative = base();
  negative["size_bytes"] = -1;
  EXPECT_FALSE(call("record_file_transfer_history", "{\"record\":" + sjson::dump(negative) + "}").ok);
  auto null_dir = base();
  null_dir["directory_path"] = nullptr;
  EXPECT_FALSE(call("record_file_transfer_history", "{\"record\":" + sjson::dump(null_dir) + "}").ok);
  std::string dup = sjson::dump(base());
  dup.insert(1, "\"id\":\"other\",");
  EXPECT_FALSE(call("record_file_transfer_history", "{\"record\":" + dup + "}").ok);
  // Unknown keys are ignored; a missing directory_path is filled; a null error is absent.
  auto extra = base();
  extra["unknown"] = 1;
  extra.erase("directory_path");
  extra["error"] = nullptr;
  auto ok = call("record_file_transfer_history", "{\"record\":" + sjson::dump(extra) + "}");
  ASSERT_TRUE(ok.ok) << ok.body;
  auto list = sjson::from_text<Records>(ok.body);
  EXPECT_EQ(list[0].directory_path, "/home/u/Downloads");
  EXPECT_FALSE(list[0].error);
  EXPECT_EQ(ok.body.find("unknown"), std::string::npos);
}

// The mark of the peer's words (`error_by_peer`) of another type than a boolean, as a hand edit or
// another build may leave it, reads as no mark: it costs neither its record nor the file's others,
// and the next write keeps them all. A boolean mark reads as it is.
TEST_F(FileTransferHistory, AMarkOfAnotherTypeReadsAsNone) {
  for (const char* mark : {"\"yes\"", "1", "[]", "{}", "null"}) {
    SCOPED_TRACE(mark);
    ASSERT_TRUE(rd::clear_file_transfer_history(kDev).ok());  // what memory knew of the file goes
    auto marked = sjson::encode(rec("other", 300));
    marked["error"] = "refused";
    marked["error_by_peer"] = sjson::parse_raw(mark);
    auto peers = sjson::encode(rec("peers", 200));
    peers["error"] = "the peer's words";
    peers["error_by_peer"] = true;
    write_all(file(), sjson::dump(sjson::OJson::array({marked, peers, sjson::encode(rec("plain", 100))})));
    const auto read = get();
    ASSERT_EQ(ids_of(read), (std::vector<std::string>{"other", "peers", "plain"}));
    EXPECT_FALSE(read[0].error_by_peer);
    EXPECT_EQ(read[0].error, "refused");
    EXPECT_EQ(read[1].error_by_peer, std::optional<bool>(true));
    EXPECT_EQ(ids_of(record(rec("new", 400))), (std::vector<std::string>{"new", "other", "peers", "plain"}));
    EXPECT_EQ(stored()[2].error_by_peer, std::optional<bool>(true));
  }
}

TEST_F(FileTransferHistory, DirectoryPathFilling) {
  auto fill = [](std::string path, std::string dir = "") {
    rd::FileTransferHistoryRecord r;
    r.path = std::move(path);
    r.directory_path = std::move(dir);
    rd::populate_file_transfer_directory(r);
    return r.directory_path;
  };
  EXPECT_EQ(fill("/a/b/c.txt"), "/a/b");
  EXPECT_EQ(fill("/c.txt"), "/");
  EXPECT_EQ(fill("c.txt"), "");
  EXPECT_EQ(fill(""), "");
  EXPECT_EQ(fill("/"), "");
  EXPECT_EQ(fill("a/b/"), "a");
  EXPECT_EQ(fill("a//b"), "a");
  EXPECT_EQ(fill("/a/b", "/kept"), "/kept");
}

TEST_F(FileTransferHistory, InvalidDeviceIdsTouchNothing) {
  for (std::string id :
       {"abc", "", "../67e55044-10b1-426f-9247-bb680e5fe0c8", "URN:uuid:67e55044-10b1-426f-9247-bb680e5fe0c8"}) {
    EXPECT_REJECTED(call("get_file_transfer_history", dev_args(id)), "Invalid device id");
    EXPECT_REJECTED(call("clear_file_transfer_history", dev_args(id)), "Invalid device id");
    EXPECT_REJECTED(call("remove_file_transfer_history_record", dev_args(id, ",\"recordId\":\"1\"")),
                    "Invalid device id");
    EXPECT_REJECTED(call("record_file_transfer_history", "{\"record\":" + sjson::to_string(rec("1", 1, id)) + "}"),
                    "Invalid device id");
  }
  EXPECT_FALSE(fs::exists(data()));
}

TEST_F(FileTransferHistory, FileNamesFollowTheIdTextExactly) {
  EXPECT_EQ(rd::file_transfer_history_file_name("{67e55044-10b1-426f-9247-bb680e5fe0c8}"),
            "_67e55044-10b1-426f-9247-bb680e5fe0c8_.json");
  EXPECT_EQ(rd::file_transfer_history_file_name("urn:uuid:67e55044"), "urn_uuid_67e55044.json");
  EXPECT_EQ(rd::file_transfer_history_file_name("a\xC3\xA9"
                                                "b\xE2\x82\xAC"
                                                "c\xF0\x9F\x98\x80"
                                                "d.e_f-g"),
            "a_b_c_d.e_f-g.json");
  const std::string braced = "{67e55044-10b1-426f-9247-bb680e5fe0c8}";
  const std::string upper = "67E55044-10B1-426F-9247-BB680E5FE0C8";
  record(rec("1", 1, braced));
  record(rec("2", 1, upper));
  record(rec("3", 1));
  EXPECT_TRUE(fs::exists(folder() / "_67e55044-10b1-426f-9247-bb680e5fe0c8_.json"));
  EXPECT_TRUE(fs::exists(folder() / (upper + ".json")));
  EXPECT_EQ(ids_of(get(braced)), std::vector<std::string>{"1"});
  EXPECT_EQ(ids_of(get(upper)), std::vector<std::string>{"2"});
  EXPECT_EQ(ids_of(get()), std::vector<std::string>{"3"});
}

TEST_F(FileTransferHistory, RemoveAndClear) {
  EXPECT_ANSWER(call("remove_file_transfer_history_record", dev_args(kDev, ",\"recordId\":\"1\"")), "null");
  EXPECT_ANSWER(call("clear_file_transfer_history", dev_args(kDev)), "null");
  EXPECT_FALSE(fs::exists(folder()));
  record(rec("1", 100));
  record(rec("2", 200));
  // Removing an id that is not stored writes the same records back, in the order read.
  Records reversed = {rec("1", 100), rec("2", 200)};
  for (auto& r : reversed) rd::populate_file_transfer_directory(r);
  write_all(file(), sjson::to_pretty(reversed));
  EXPECT_ANSWER(call("remove_file_transfer_history_record", dev_args(kDev, ",\"recordId\":\"9\"")), "null");
  EXPECT_EQ(ids_of(stored()), (std::vector<std::string>{"1", "2"}));
  EXPECT_ANSWER(call("remove_file_transfer_history_record", dev_args(kDev, ",\"recordId\":\"1\"")), "null");
  EXPECT_EQ(ids_of(stored()), std::vector<std::string>{"2"});
  EXPECT_ANSWER(call("remove_file_transfer_history_record", dev_args(kDev, ",\"recordId\":\"2\"")), "null");
  EXPECT_FALSE(fs::exists(file()));
  record(rec("3", 300));
  EXPECT_ANSWER(call("clear_file_transfer_history", dev_args(kDev)), "null");
  EXPECT_FALSE(fs::exists(file()));
  EXPECT_REJECTED(call("remove_file_transfer_history_record", dev_args(kDev)),
                  "invalid args `recordId` for command `remove_file_transfer_history_record`: command "
                  "remove_file_transfer_history_record missing required key recordId");
}

TEST_F(FileTransferHistory, ABrokenLockRefusesEveryLaterOperation) {
  record(rec("1", 100));
  EXPECT_THROW(rd::run_file_transfer_history_locked_for_tests([] { throw std::runtime_error("holder failed"); }),
               std::runtime_error);
  const char* poisoned = "poisoned lock: another task failed inside";
  EXPECT_REJECTED(call("get_file_transfer_history", dev_args(kDev)), poisoned);
  EXPECT_REJECTED(call("record_file_transfer_history", "{\"record\":" + sjson::to_string(rec("2", 1)) + "}"), poisoned);
  EXPECT_REJECTED(call("remove_file_transfer_history_record", dev_args(kDev, ",\"recordId\":\"1\"")), poisoned);
  EXPECT_REJECTED(call("clear_file_transfer_history", dev_args(kDev)), poisoned);
  EXPECT_REJECTED(call("get_file_transfer_history", dev_args("abc")), "Invalid device id");
  // The back end's callers get the same answer, never an exception.
  auto direct = rd::record_file_transfer_history(rec("3", 1));
  EXPECT_FALSE(direct.ok());
  EXPECT_EQ(direct.error(), poisoned);
  EXPECT_EQ(ids_of(stored()), std::vector<std::string>{"1"});
}

TEST_F(FileTransferHistory, ConcurrentWritersLoseNothing) {
  // 8 writers: each records 10 transfers of its own device and 10 of a shared one. Every device of
  // its own keeps its five newest; the shared one keeps the five newest of all 80.
  const std::string shared = global::new_uuid_v4();
  std::vector<std::string> devices;
  for (int t = 0; t < 8; ++t) devices.push_back(global::new_uuid_v4());
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 10; ++i) {
        auto own = rd::record_file_transfer_history(rec("o" + std::to_string(i), 1000 + i, devices[t]));
        EXPECT_TRUE(own.ok()) << own.error();
        auto sh = rd::record_file_transfer_history(
            rec("s" + std::to_string(t) + "-" + std::to_string(i), 1000 + i * 8 + t, shared));
        EXPECT_TRUE(sh.ok()) << sh.error();
        (void)rd::get_file_transfer_history(shared);
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < 8; ++t)
    EXPECT_EQ(ids_of(stored(devices[t])), (std::vector<std::string>{"o9", "o8", "o7", "o6", "o5"}));
  EXPECT_EQ(ids_of(stored(shared)), (std::vector<std::string>{"s7-9", "s6-9", "s5-9", "s4-9", "s3-9"}));
}

}  // namespace
