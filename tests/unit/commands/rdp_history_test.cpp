// The connection-history store.
#include <cerrno>
#include <thread>

#include "commands/rdp_history_store.h"
#include "test_support.h"
#include "unit/commands/read_faults.h"
#include "utils/fsutil.h"

namespace {

using namespace cmdtest;
using commands::rdp_history::ConnectionHistoryRecord;
using Records = std::vector<ConnectionHistoryRecord>;

// Two distinct device ids in the canonical hyphenated form, used as the ordinary valid ids
// throughout these tests.
constexpr const char* kA = "67e55044-10b1-426f-9247-bb680e5fe0c8";
constexpr const char* kB = "0d0a2bd3-1f0e-4c56-9c4a-5d7b2a0f1e11";

// Each test gets its own data folder from DataDirTest and a frozen store clock that it moves by
// changing now_.
class RdpHistory : public DataDirTest {
 protected:
  void SetUp() override {
    DataDirTest::SetUp();
    // The store's clock reads now_ on every call, so a test fixes last_time exactly by assigning
    // or advancing now_ before a record.
    commands::rdp_history::set_clock_for_tests([this] { return std::chrono::system_clock::time_point(now_); });
  }
  void TearDown() override {
    // Both the clock and the store's lock are put back here; without the lock reset, a test that
    // poisons the lock would make every later test's calls fail.
    commands::rdp_history::set_clock_for_tests(nullptr);
    commands::rdp_history::reset_lock_for_tests();
    DataDirTest::TearDown();
  }
  fs::path file() const { return data() / "rdp_history.json"; }

  // Builds the JSON arguments of a record call; the id goes through sjson::dump so it is quoted
  // and escaped, and `extra` is spliced in after os_info, so it must start with a comma.
  static std::string device(const std::string& id, const std::string& extra = "") {
    return std::string(R"({"device":{"device_id":)") + sjson::dump(sjson::OJson(id)) +
           R"(,"name":"pc","addr":"10.0.0.2","os_info":"Linux 6")" + extra + "}}";
  }
  // Answers the list that a successful record returns, or an empty list after a reported failure,
  // so callers that ignore the result still fail the test on a rejected call.
  Records record(const std::string& id, const std::string& extra = "") {
    auto r = call("record_rdp_connection_history", device(id, extra));
    EXPECT_TRUE(r.ok) << r.body;
    return r.ok ? sjson::from_text<Records>(r.body) : Records{};
  }
  // Parses the file straight from disk, bypassing the store's commands and its lock.
  Records stored() { return sjson::from_text<Records>(read_all(file())); }

  // 1700000000123 ms after the epoch; each test starts from this value.
  std::chrono::system_clock::duration now_ = std::chrono::milliseconds(1700000000123);
};

// With no history file, get answers an empty list and clear answers null, and neither call creates
// the data folder.
TEST_F(RdpHistory, EmptyWithoutAFile) {
  EXPECT_ANSWER(call("get_rdp_connection_history"), "[]");
  EXPECT_ANSWER(call("clear_rdp_connection_history"), "null");
  EXPECT_FALSE(fs::exists(data()));
  // A file in the data folder's place: nothing can be at the history's path (ENOTDIR).
  write_all(data(), "a file");
  EXPECT_ANSWER(call("get_rdp_connection_history"), "[]");
  EXPECT_ANSWER(call("clear_rdp_connection_history"), "null");
}

TEST_F(RdpHistory, RecordWritesEveryKeyWithDefaults) {
  // 1700000000123999999 ns truncates to 1700000000123 ms, which is the last_time expected below.
  now_ = std::chrono::nanoseconds(1700000000123999999);  // milliseconds rounded down
  auto list = record(kA);
  ASSERT_EQ(list.size(), 1u);
  const std::string expected =
      std::string("[\n  {\n    \"device_id\": \"") + kA +
      "\",\n    \"name\": \"pc\",\n    \"addr\": \"10.0.0.2\",\n    \"os_info\": \"Linux 6\",\n"
      "    \"screen_resolution\": null,\n    \"last_time\": 1700000000123,\n    \"trusted\": false,\n"
      "    \"trust_uuid\": null,\n    \"remember\": false,\n    \"connection_type\": \"active\"\n  }\n]";
  // The file is pretty-printed with two-space indents and keys in a fixed order; absent optional
  // keys are written as null, absent flags as false, and connection_type as "active".
  EXPECT_EQ(read_all(file()), expected);
  EXPECT_EQ(mode_of(file()), 0600u);
  // Get answers the same entries in compact form, so the expected text is reparsed and dumped
  // without its layout.
  EXPECT_ANSWER(call("get_rdp_connection_history"), sjson::dump(sjson::parse_raw(expected)));
}

TEST_F(RdpHistory, RecordKeepsGivenValues) {
  // An unknown key is ignored, and every given optional value is kept.
  auto list = record(kA, R"(,"screen_resolution":{"width":2560,"height":1440},"trusted":true,)"
                         R"("trust_uuid":"t-1","remember":true,"connection_type":"passive","unknown":1)");
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].screen_resolution->width, 2560u);
  EXPECT_TRUE(list[0].trusted);
  EXPECT_EQ(list[0].trust_uuid, "t-1");
  EXPECT_TRUE(list[0].remember);
  EXPECT_EQ(list[0].connection_type, "passive");
  EXPECT_EQ(stored().size(), 1u);
}

TEST_F(RdpHistory, InvalidDeviceIdsLeaveTheFileAlone) {
  record(kA);
  auto before = read_all(file());
  // Rejected here: text that is not a UUID, the empty text, an upper-case URN prefix, and an
  // opening brace without its closing one.
  for (std::string id :
       {"abc", "", "URN:UUID:67e55044-10b1-426f-9247-bb680e5fe0c8", "{67e55044-10b1-426f-9247-bb680e5fe0c8"})
    EXPECT_REJECTED(call("record_rdp_connection_history", device(id)), "Invalid device id");
  // A rejected record writes nothing; the file is byte-for-byte as before.
  EXPECT_EQ(read_all(file()), before);
  // Braced, plain and URN forms are accepted and stored as given.
  record("{67E55044-10B1-426F-9247-BB680E5FE0C8}");
  record("67e5504410b1426f9247bb680e5fe0c8");
  auto list = record("urn:uuid:67e55044-10b1-426f-9247-bb680e5fe0c8");
  // Newest first: the URN form, the plain form, the braced form, then the kA entry from the start
  // of the test.
  ASSERT_EQ(list.size(), 4u);
  EXPECT_EQ(list[0].device_id, "urn:uuid:67e55044-10b1-426f-9247-bb680e5fe0c8");
  EXPECT_EQ(list[1].device_id, "67e5504410b1426f9247bb680e5fe0c8");
  EXPECT_EQ(list[2].device_id, "{67E55044-10B1-426F-9247-BB680E5FE0C8}");
}

// Each of these rejections comes before any write: a missing device key, a missing required field,
// a repeated key, a wrong value type, and null where the field has a default.
TEST_F(RdpHistory, DeviceArgumentErrors) {
  EXPECT_REJECTED(call("record_rdp_connection_history", "{}"),
                  "invalid args `device` for command `record_rdp_connection_history`: command "
                  "record_rdp_connection_history missing required key device");
  EXPECT_REJECTED(call("record_rdp_connection_history", R"({"device":{"device_id":"x","name":"n","addr":"a"}})"),
                  "invalid args `device` for command `record_rdp_connection_history`: missing field `os_info`");
  auto dup = call("record_rdp_connection_history", std::string(R"({"device":{"device_id":")") + kA +
                                                       R"(","device_id":"x","name":"n","addr":"a","os_info":"o"}})");
  EXPECT_FALSE(dup.ok);
  EXPECT_NE(dup.body.find("duplicate field"), std::string::npos) << dup.body;
  auto bad_type = call("record_rdp_connection_history", device(kA, R"(,"trusted":"yes")"));
  EXPECT_FALSE(bad_type.ok);
  auto null_default = call("record_rdp_connection_history", device(kA, R"(,"connection_type":null)"));
  EXPECT_FALSE(null_default.ok);
  // None of the rejected calls created the history file.
  EXPECT_FALSE(fs::exists(file()));
}

TEST_F(RdpHistory, EntriesAreIdentifiedByDeviceAndConnectionType) {
  // kA active at t, kA passive at t+1 s, kB at t+2 s, then kA passive again at t+3 s.
  record(kA, R"(,"connection_type":"active")");
  now_ += std::chrono::seconds(1);
  record(kA, R"(,"connection_type":"passive","remember":true)");
  now_ += std::chrono::seconds(1);
  record(kB);
  now_ += std::chrono::seconds(1);
  auto list = record(kA, R"(,"connection_type":"passive","trusted":true)");
  // The second kA passive record replaces the first one instead of adding an entry, so 3 remain,
  // newest first: kA passive (t+3 s), kB (t+2 s), kA active (t).
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].device_id, kA);
  EXPECT_EQ(list[0].connection_type, "passive");
  EXPECT_TRUE(list[0].trusted);
  // 1700000000123 + 3 × 1000 ms = 1700000003123.
  EXPECT_EQ(list[0].last_time, 1700000003123u);
  EXPECT_EQ(list[1].device_id, kB);
  EXPECT_EQ(list[2].device_id, kA);
  EXPECT_EQ(list[2].connection_type, "active");
}

TEST_F(RdpHistory, AtMostTwentyEntries) {
  std::vector<std::string> ids;
  // Each id is new and recorded 1 ms later than the one before, so ordering by last_time matches
  // the order of ids.
  for (int i = 0; i < 21; ++i) {
    ids.push_back(global::new_uuid_v4());
    now_ += std::chrono::milliseconds(1);
    auto list = record(ids.back());
    // The list grows by one up to 20 and then stays there: the 21st record (i = 20) drops the
    // oldest entry.
    EXPECT_EQ(list.size(), std::min(i + 1, 20));
  }
  auto list = stored();
  ASSERT_EQ(list.size(), 20u);
  // Newest first, so ids[20] leads and ids[1] is last, because ids[0] has been dropped.
  EXPECT_EQ(list.front().device_id, ids[20]);
  EXPECT_EQ(list.back().device_id, ids[1]);  // the oldest one is gone
}

TEST_F(RdpHistory, UnreadableFilesAreReportedByGetAndReplacedByRecord) {
  // The contents are not a list, a cut-off list, empty, two lists one after the other, and a byte
  // that is not UTF-8.
  for (const char* content : {"{}", "[{broken", "", "[] []", "\xff"}) {
    write_all(file(), content);
    auto r = call("get_rdp_connection_history");
    EXPECT_FALSE(r.ok) << content;
  }
  write_all(file(), "{}");
  // The parser's own text is passed on as the error.
  EXPECT_REJECTED(call("get_rdp_connection_history"), "invalid type: map, expected a sequence");
  // Record does not fail on the damaged file; it replaces it with a one-entry list.
  auto list = record(kA);
  EXPECT_EQ(list.size(), 1u);
  EXPECT_EQ(stored().size(), 1u);
  // A folder in the file's place: an I/O text from get and from record's write.
  fs::remove(file());
  fs::create_directory(file());
  EXPECT_REJECTED(call("get_rdp_connection_history"), "Is a directory (os error 21)");
  EXPECT_FALSE(call("record_rdp_connection_history", device(kA)).ok);
  EXPECT_REJECTED(call("clear_rdp_connection_history"), "Is a directory (os error 21)");
}

// A look at or an opening of the history that fails for a moment (a stat failing with EIO or
// ETIMEDOUT on a soft-mounted network home, or ENOMEM; an open failing with EMFILE or EIO) is neither
// a missing file nor damage: a record and a remove fail with the system's text and leave every
// entry, trust tokens included, as it was; a get and the credential check say so too. A clear
// deletes the file all the same (it needs no stat) and says done only when it did.
TEST_F(RdpHistory, AReadThatFailsForAMomentChangesNothing) {
  // Resets every fault when the test ends, even after a failed ASSERT.
  const read_faults::Mended mended;
  record(kA, R"(,"trusted":true,"trust_uuid":"token-a")");
  record(kB, R"(,"connection_type":"passive","trusted":true)");
  const std::string text = read_all(file());
  const struct Case {
    void (*fail)(const fs::path&, int);
    int error;
  } cases[] = {{read_faults::fail_stat, EIO},
               {read_faults::fail_stat, ETIMEDOUT},
               {read_faults::fail_stat, ENOMEM},
               {read_faults::fail_open, EMFILE},
               {read_faults::fail_open, EIO}};
  for (const auto& c : cases) {
    // The expected message comes from the same error code through utils::io_error_text, so the
    // test follows the platform's wording.
    const std::string os_text = utils::io_error_text(std::error_code(c.error, std::generic_category()));
    SCOPED_TRACE(os_text);
    c.fail(file(), c.error);
    EXPECT_REJECTED(call("record_rdp_connection_history", device(kB)), os_text);
    // Remove takes a deviceId key, not the device object that record takes.
    EXPECT_REJECTED(call("remove_rdp_trusted_device", std::string(R"({"deviceId":")") + kB + "\"}"), os_text);
    EXPECT_REJECTED(call("get_rdp_connection_history"), os_text);
    const auto stored_for = commands::rdp_history::credential_stored_for("token-a", "10.0.0.2");
    ASSERT_FALSE(stored_for.ok());
    EXPECT_EQ(stored_for.error(), os_text);
    // The fault is cleared first because read_all would otherwise hit the same failing stat or
    // open.
    read_faults::clear();
    EXPECT_EQ(read_all(file()), text);
  }
  // With no fault set, the same check succeeds and answers true for the token and address that kA
  // was recorded with.
  EXPECT_TRUE(*commands::rdp_history::credential_stored_for("token-a", "10.0.0.2"));
  read_faults::fail_stat(file(), EIO);
  // Clear still answers null while the stat fails, since it does not stat the file.
  EXPECT_ANSWER(call("clear_rdp_connection_history"), "null");
  read_faults::clear();
  // fs::exists is called only after clear(), so its answer does not come from the fault.
  EXPECT_FALSE(fs::exists(file()));
}

TEST_F(RdpHistory, HandWrittenEntriesWithOtherIdsAreRead) {
  // A hand-written entry with a non-UUID id, no optional keys and an unknown key x is read; the
  // missing keys take their defaults.
  write_all(file(), R"([{"device_id":"not-a-uuid","name":"n","addr":"a","os_info":"o","last_time":5,"x":1}])");
  auto r = call("get_rdp_connection_history");
  EXPECT_ANSWER(r, R"([{"device_id":"not-a-uuid","name":"n","addr":"a","os_info":"o","screen_resolution":null,)"
                   R"("last_time":5,"trusted":false,"trust_uuid":null,"remember":false,"connection_type":"active"}])");
  write_all(file(), R"([{"device_id":"d","name":"n","addr":"a","os_info":"o","last_time":-5}])");
  // A negative last_time makes the whole get fail.
  EXPECT_FALSE(call("get_rdp_connection_history").ok);
}

TEST_F(RdpHistory, RemoveTrustedDevice) {
  // kA active with trusted set, kA passive without it, and kB passive with it.
  record(kA, R"(,"connection_type":"active","trusted":true)");
  record(kA, R"(,"connection_type":"passive","trusted":false)");
  record(kB, R"(,"connection_type":"passive","trusted":true)");
  // A passive entry that is not trusted stays; the file is written back unchanged.
  auto r = call("remove_rdp_trusted_device", std::string(R"({"deviceId":")") + kA + "\"}");
  ASSERT_TRUE(r.ok) << r.body;
  // Nothing is dropped for kA, not even its active entry that has trusted set.
  EXPECT_EQ(sjson::from_text<Records>(r.body).size(), 3u);
  r = call("remove_rdp_trusted_device", std::string(R"({"deviceId":")") + kB + "\"}");
  ASSERT_TRUE(r.ok);
  auto list = sjson::from_text<Records>(r.body);
  // Only kB's passive entry goes, taking the list from 3 entries to 2.
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(stored().size(), 2u);
  // deviceId is not checked to be a UUID.
  EXPECT_ANSWER(call("remove_rdp_trusted_device", R"({"deviceId":"abc"})"), sjson::to_string(list));
}

// Who a computer is, as the back end decides it for a session's peer (the page decides by the same
// rule): every kind of stored records of the device against the address the computer is at and the
// token it presented. Without this computer's trust in the device there is nothing to prove, whatever
// credential of it is stored; with it, the token or an address of its records proves it.
TEST(ProvedDevice, EveryStoredRecordAgainstEveryAddressAndToken) {
  // Builds a bare record; trust_uuid stays unset when token is null.
  const auto rec = [](const char* id, const char* addr, const char* type, const char* token, bool trusted) {
    ConnectionHistoryRecord r;
    r.device_id = id;
    r.addr = addr;
    r.connection_type = type;
    r.trusted = trusted;
    if (token) r.trust_uuid = token;
    return r;
  };
  // trust is a passive record of this computer's trust, with token ours; credential is an active
  // record with token theirs and trusted unset.
  const auto trust = [&](const char* addr) { return rec(kA, addr, "passive", "ours", true); };
  const auto credential = [&](const char* addr) { return rec(kA, addr, "active", "theirs", false); };
  const char* addrs[] = {"10.0.0.2", "10.0.0.3", "10.0.0.9"};
  const std::optional<std::string> tokens[] = {std::nullopt, "ours", "theirs", "wrong"};
  // Per records: for each address above, 'T' (proved) or '.' per token (none, ours, theirs, wrong).
  const struct Case {
    const char* name;
    Records records;
    std::vector<std::string> expected;
  } cases[] = {
      {"none", {}, {"TTTT", "TTTT", "TTTT"}},
      {"trust only", {trust("10.0.0.2")}, {"TTTT", ".T..", ".T.."}},
      {"credential only", {credential("10.0.0.2")}, {"TTTT", "TTTT", "TTTT"}},
      {"both, one address", {trust("10.0.0.2"), credential("10.0.0.2")}, {"TTTT", ".T..", ".T.."}},
      {"both, two addresses", {trust("10.0.0.2"), credential("10.0.0.3")}, {"TTTT", "TTTT", ".T.."}},
      {"trust withdrawn, credential",
       {rec(kA, "10.0.0.2", "passive", "ours", false), credential("10.0.0.3")},
       {"TTTT", "TTTT", "TTTT"}},
      {"trusted without a token, credential",
       {rec(kA, "10.0.0.2", "passive", nullptr, true), credential("10.0.0.3")},
       {"TTTT", "TTTT", "TTTT"}},
      {"a credential without a token, trust",
       {trust("10.0.0.2"), rec(kA, "10.0.0.3", "active", nullptr, false)},
       {"TTTT", ".T..", ".T.."}},
      {"another device's records",
       {rec(kB, "10.0.0.9", "passive", "ours", true), rec(kB, "10.0.0.9", "active", "theirs", false)},
       {"TTTT", "TTTT", "TTTT"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> seen;
    for (const char* addr : addrs) {
      std::string row;
      for (const auto& token : tokens)
        row += commands::rdp_history::proved_device(c.records, kA, addr, token) ? 'T' : '.';
      seen.push_back(row);
    }
    EXPECT_EQ(seen, c.expected) << c.name;
  }
}

// After "Remove trusted device", nothing stored keeps the user from trusting the device again,
// wherever it is: its credential stays (it is the device's trust in this computer) and proves nothing.
TEST_F(RdpHistory, AfterRemovingTheTrustAComputerAnywhereIsTheDevice) {
  // Stores an entry directly through record_connection; only passive entries get trusted set.
  const auto keep = [](const char* addr, const char* type, const char* token) {
    commands::rdp_history::ConnectionHistoryDevice d;
    d.device_id = kA;
    d.name = "pc";
    d.addr = addr;
    d.trusted = std::string(type) == "passive";
    d.trust_uuid = token;
    d.connection_type = type;
    ASSERT_TRUE(commands::rdp_history::record_connection(d).ok);
  };
  keep("10.0.0.2", "passive", "ours");
  keep("10.0.0.3", "active", "theirs");
  EXPECT_FALSE(commands::rdp_history::device_proved_at(kA, "10.0.0.9", std::nullopt));
  ASSERT_TRUE(call("remove_rdp_trusted_device", std::string(R"({"deviceId":")") + kA + "\"}").ok);
  // Only the active credential entry is left.
  EXPECT_EQ(stored().size(), 1u);
  for (const char* addr : {"10.0.0.2", "10.0.0.3", "10.0.0.9"}) {
    // With no trust record left, every address proves kA without a token.
    EXPECT_TRUE(commands::rdp_history::device_proved_at(kA, addr, std::nullopt)) << addr;
  }
}

TEST_F(RdpHistory, RemovingTheLastEntryDeletesTheFile) {
  record(kB, R"(,"connection_type":"passive","trusted":true)");
  // Removing the only entry deletes the file and answers an empty list; the repeated call finds no
  // file and answers the same.
  EXPECT_ANSWER(call("remove_rdp_trusted_device", std::string(R"({"deviceId":")") + kB + "\"}"), "[]");
  EXPECT_FALSE(fs::exists(file()));
  EXPECT_ANSWER(call("remove_rdp_trusted_device", std::string(R"({"deviceId":")") + kB + "\"}"), "[]");
  // A broken file is deleted.
  write_all(file(), "garbage");
  // An unreadable file is answered with an empty list and deleted instead of being reported.
  EXPECT_ANSWER(call("remove_rdp_trusted_device", R"({"deviceId":"x"})"), "[]");
  EXPECT_FALSE(fs::exists(file()));
}

TEST_F(RdpHistory, ClearDeletesTheFile) {
  record(kA);
  EXPECT_ANSWER(call("clear_rdp_connection_history"), "null");
  EXPECT_FALSE(fs::exists(file()));
  EXPECT_ANSWER(call("get_rdp_connection_history"), "[]");
}

TEST_F(RdpHistory, ClockBeforeTheEpochFails) {
  // Five seconds before the epoch: the record fails with kClockText and no file is written.
  now_ = -std::chrono::seconds(5);
  EXPECT_REJECTED(call("record_rdp_connection_history", device(kA)), commands::rdp_history::kClockText);
  EXPECT_FALSE(fs::exists(file()));
}

TEST_F(RdpHistory, ABrokenLockRefusesEveryLaterCall) {
  record(kA);
  // Throwing while holding the store's lock poisons it; reset_lock_for_tests in TearDown undoes
  // this.
  EXPECT_THROW(commands::rdp_history::run_locked_for_tests([] { throw std::runtime_error("holder failed"); }),
               std::runtime_error);
  const char* poisoned = "poisoned lock: another task failed inside";
  EXPECT_REJECTED(call("get_rdp_connection_history"), poisoned);
  EXPECT_REJECTED(call("record_rdp_connection_history", device(kB)), poisoned);
  EXPECT_REJECTED(call("remove_rdp_trusted_device", R"({"deviceId":"x"})"), poisoned);
  EXPECT_REJECTED(call("clear_rdp_connection_history"), poisoned);
  EXPECT_EQ(commands::rdp_history::credential_stored_for("token", "10.0.0.2").error(), poisoned);
  // The id check runs before the lock is taken, so a bad id still gets its own message.
  EXPECT_REJECTED(call("record_rdp_connection_history", device("abc")), "Invalid device id");
  // stored() reads the file without the lock, which shows that the entry from before is intact.
  EXPECT_EQ(stored().size(), 1u);
}

TEST_F(RdpHistory, ConcurrentWritersLoseNothing) {
  commands::rdp_history::set_clock_for_tests(nullptr);
  std::vector<std::string> ids;
  for (int i = 0; i < 20; ++i) ids.push_back(global::new_uuid_v4());
  std::vector<std::thread> threads;
  // 4 threads × 5 new ids = 20 records, exactly the cap, so every id must survive if no write is
  // lost; the gets between them run alongside the writes.
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 5; ++i) {
        auto r = call("record_rdp_connection_history", device(ids[t * 5 + i]));
        EXPECT_TRUE(r.ok) << r.body;
        (void)call("get_rdp_connection_history");
      }
    });
  }
  for (auto& t : threads) t.join();
  auto list = stored();
  ASSERT_EQ(list.size(), 20u);
  std::set<std::string> seen;
  for (const auto& r : list) seen.insert(r.device_id);
  // The lists are compared as sets, since the order of interleaved records is not fixed.
  EXPECT_EQ(seen, std::set<std::string>(ids.begin(), ids.end()));
}

}  // namespace
