// The automatic-connection setting.
#include <cerrno>
#include <thread>

#include "commands/rdp_settings_store.h"
#include "test_support.h"
#include "unit/commands/read_faults.h"

namespace {

using namespace cmdtest;

constexpr const char* kId = "67e55044-10b1-426f-9247-bb680e5fe0c8";

// Only the store's lock is reset in TearDown, so a test that poisons it leaves later tests
// unaffected.
class RdpSettings : public DataDirTest {
 protected:
  void TearDown() override {
    commands::rdp_settings::reset_lock_for_tests();
    DataDirTest::TearDown();
  }
  fs::path file() const { return data() / "rdp_settings.json"; }
  // The id is quoted and escaped with sjson::dump, so any text, the empty text included, can be
  // sent.
  static std::string write_args(const std::string& id) {
    return std::string(R"({"deviceId":)") + sjson::dump(sjson::OJson(id)) + "}";
  }
};

TEST_F(RdpSettings, RoundTrip) {
  // With no file present, read answers null.
  EXPECT_ANSWER(call("read_rdp_automatic_connection_device"), "null");
  EXPECT_ANSWER(call("write_rdp_automatic_connection_device", write_args(kId)), "null");
  // The file holds a single pretty-printed key and is created with mode 0600.
  EXPECT_EQ(read_all(file()), std::string("{\n  \"automatic_connection_device_id\": \"") + kId + "\"\n}");
  EXPECT_EQ(mode_of(file()), 0600u);
  EXPECT_ANSWER(call("read_rdp_automatic_connection_device"), std::string("\"") + kId + "\"");
  // The empty text means no device; it is stored and answered as the empty text.
  EXPECT_ANSWER(call("write_rdp_automatic_connection_device", write_args("")), "null");
  EXPECT_EQ(read_all(file()), "{\n  \"automatic_connection_device_id\": \"\"\n}");
  EXPECT_ANSWER(call("read_rdp_automatic_connection_device"), "\"\"");
}

TEST_F(RdpSettings, UuidFormsAreStoredAsWritten) {
  // Upper case, no hyphens, braced, and a lower-case URN prefix are all accepted and read back
  // unchanged.
  for (std::string id : {"67E55044-10B1-426F-9247-BB680E5FE0C8", "67e5504410b1426f9247bb680e5fe0c8",
                         "{67e55044-10b1-426f-9247-bb680e5fe0c8}", "urn:uuid:67e55044-10b1-426f-9247-bb680e5fe0c8"}) {
    EXPECT_ANSWER(call("write_rdp_automatic_connection_device", write_args(id)), "null");
    EXPECT_ANSWER(call("read_rdp_automatic_connection_device"), sjson::dump(sjson::OJson(id)));
  }
}

TEST_F(RdpSettings, InvalidIdsLeaveTheSettingInPlace) {
  EXPECT_ANSWER(call("write_rdp_automatic_connection_device", write_args(kId)), "null");
  // Rejected here: text that is not a UUID, a leading space, one hex digit short, an upper-case
  // URN prefix, and a non-hex digit.
  for (std::string id : {"abc", " 67e55044-10b1-426f-9247-bb680e5fe0c8", "67e55044-10b1-426f-9247-bb680e5fe0c",
                         "URN:UUID:67e55044-10b1-426f-9247-bb680e5fe0c8", "67e55044-10b1-426f-9247-bb680e5fe0cg"}) {
    EXPECT_REJECTED(call("write_rdp_automatic_connection_device", write_args(id)),
                    "Invalid automatic connection device id");
  }
  // The earlier setting survives every rejected write.
  EXPECT_ANSWER(call("read_rdp_automatic_connection_device"), std::string("\"") + kId + "\"");
}

TEST_F(RdpSettings, UnreadableFilesFailUntilTheNextWrite) {
  // A missing key, a null value, a list, non-JSON text, trailing text, an empty file and a number
  // all fail, and none is answered as null, so a damaged file is never taken to mean that no
  // device is set.
  for (const char* content :
       {"{}", R"({"automatic_connection_device_id": null})", "[]", "not json",
        R"({"automatic_connection_device_id": "x"} trailing)", "", R"({"automatic_connection_device_id": 5})"}) {
    write_all(file(), content);
    auto r = call("read_rdp_automatic_connection_device");
    EXPECT_FALSE(r.ok) << content;
    EXPECT_NE(r.body, "null");
  }
  write_all(file(), "{}");
  EXPECT_REJECTED(call("read_rdp_automatic_connection_device"), "missing field `automatic_connection_device_id`");
  write_all(file(), "\xfe");
  EXPECT_REJECTED(call("read_rdp_automatic_connection_device"), "stream did not contain valid UTF-8");
  // A write succeeds over the damaged file, and the read after it works again.
  EXPECT_ANSWER(call("write_rdp_automatic_connection_device", write_args(kId)), "null");
  EXPECT_ANSWER(call("read_rdp_automatic_connection_device"), std::string("\"") + kId + "\"");
}

// A stat that fails for a moment (a soft-mounted network home) is no missing setting: the read
// says so instead of answering that no device connects automatically.
TEST_F(RdpSettings, AStatThatFailsForAMomentIsNoMissingSetting) {
  const read_faults::Mended mended;
  EXPECT_ANSWER(call("write_rdp_automatic_connection_device", write_args(kId)), "null");
  read_faults::fail_stat(file(), ETIMEDOUT);
  // The ETIMEDOUT text is passed on instead of null.
  EXPECT_REJECTED(call("read_rdp_automatic_connection_device"), "Connection timed out (os error 110)");
  read_faults::clear();
  EXPECT_ANSWER(call("read_rdp_automatic_connection_device"), std::string("\"") + kId + "\"");
}

TEST_F(RdpSettings, OtherMembersAreReadAndDroppedByTheNextWrite) {
  // Whitespace around the object and an extra member x are both accepted.
  write_all(file(), std::string(" {\"x\": [1], \"automatic_connection_device_id\": \"abc\"}\n "));
  EXPECT_ANSWER(call("read_rdp_automatic_connection_device"), "\"abc\"");  // not validated again
  EXPECT_ANSWER(call("write_rdp_automatic_connection_device", write_args(kId)), "null");
  // The write keeps only the one key and drops x.
  EXPECT_EQ(read_all(file()), std::string("{\n  \"automatic_connection_device_id\": \"") + kId + "\"\n}");
}

TEST_F(RdpSettings, ABrokenLockRefusesEveryLaterCall) {
  EXPECT_ANSWER(call("write_rdp_automatic_connection_device", write_args(kId)), "null");
  EXPECT_THROW(commands::rdp_settings::run_locked_for_tests([] { throw std::runtime_error("holder failed"); }),
               std::runtime_error);
  // This store's poisoned-lock message differs from the history store's.
  EXPECT_REJECTED(call("read_rdp_automatic_connection_device"), "Failed to lock RDP settings");
  EXPECT_REJECTED(call("write_rdp_automatic_connection_device", write_args("")), "Failed to lock RDP settings");
  // The id is checked before the lock is taken.
  EXPECT_REJECTED(call("write_rdp_automatic_connection_device", write_args("abc")),
                  "Invalid automatic connection device id");
  // Every refused write left the file unchanged.
  EXPECT_EQ(read_all(file()), std::string("{\n  \"automatic_connection_device_id\": \"") + kId + "\"\n}");
}

TEST_F(RdpSettings, ConcurrentWritersAndReadersSeeWholeFiles) {
  std::vector<std::string> ids;
  for (int i = 0; i < 8; ++i) ids.push_back(global::new_uuid_v4());
  std::vector<std::thread> threads;
  // Counted atomically, since all eight threads add to it.
  std::atomic<int> failures{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 25; ++i) {
        // Each of the 8 threads writes its own id and then reads, 25 times; a failure of either
        // call is counted.
        if (!call("write_rdp_automatic_connection_device", write_args(ids[t])).ok) ++failures;
        auto r = call("read_rdp_automatic_connection_device");
        if (!r.ok) ++failures;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  auto r = call("read_rdp_automatic_connection_device");
  ASSERT_TRUE(r.ok);
  auto id = sjson::from_text<std::string>(r.body);
  // The final value is one of the ids written, from whichever thread wrote last.
  EXPECT_NE(std::find(ids.begin(), ids.end(), id), ids.end());
}

}  // namespace
