// The settings refresher's looks: when a look of the file makes it read again, on a file system that
// keeps whole seconds (as FAT: the change time is the modification time), with the clock in the
// test's hands.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <functional>
#include <string>
#include <vector>

#include "global/globals.h"
#include "service/installed/settings.h"
#include "service/installed/settings_refresh.h"
#include "support/files.h"
#include "support/settings_faults.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using namespace service::installed;
using namespace std::chrono_literals;

// 2026-01-01 00:00:00 UTC, whole seconds.
constexpr std::int64_t kT0 = 1767225600;

std::string with_key(const std::string& key) {
  return R"({"quick_start":{"ignored":{},"custom":[],"keys":{"9":{")" + key +
         R"(":[]}}},"mos":{"speed":2,"step":1.5,"duration":10,"enable":true,"reverse_key":[1],"speed_key":[]}})";
}

class SettingsRefreshLooks : public ::testing::Test {
 protected:
  void SetUp() override {
    global::set_data_dir_for_tests(tmp_.path() / ".Orvantis_Screen");
    file_ = *settings_path();
  }

  // The system's look at the file, its times as a FAT file system keeps them: `stamp_`, the whole
  // second the test's file system gave its last write, for both times; the modification time is
  // `kept_mtime_` instead where a copy put it back.
  std::optional<SettingsLook> look(const fs::path& path) {
    if (look_fails_) return std::nullopt;
    auto l = look_at_settings_file(path);
    if (l && l->present) {
      l->modified = l->changed = timespec{static_cast<time_t>(stamp_), 0};
      if (kept_mtime_) l->modified = timespec{static_cast<time_t>(*kept_mtime_), 0};
    }
    return l;
  }
  std::chrono::system_clock::time_point at(std::chrono::milliseconds since_t0) const {
    return std::chrono::system_clock::time_point(std::chrono::seconds(kT0)) + since_t0;
  }
  // The file rewritten in place, as `cp` does, at second kT0 + `second`.
  void rewrite(const std::string& key, std::int64_t second) {
    testsupport::write_all(file_, with_key(key));
    stamp_ = kT0 + second;
  }
  static std::vector<std::string> bound() {
    std::vector<std::string> keys;
    const auto settings = published_settings();
    if (auto it = settings->quick_start.keys.find(9); it != settings->quick_start.keys.end())
      for (const auto& [k, binds] : it->second) keys.push_back(k);
    return keys;
  }

  testsupport::TempDir tmp_;
  fs::path file_;
  std::int64_t stamp_ = kT0;
  std::optional<std::int64_t> kept_mtime_;
  bool look_fails_ = false;
  std::chrono::system_clock::time_point now_;
};

TEST_F(SettingsRefreshLooks, ReadsWhenTheLookCannotTellTheFileUnchanged) {
  testsupport::SettingsFileFaults faults;
  SettingsRefresh refresh([this](const fs::path& p) { return look(p); }, [this] { return now_; });
  struct Step {
    const char* what;
    std::function<void()> change;
    std::chrono::milliseconds clock;
    bool reads;
    std::vector<std::string> bound;
  };
  const std::vector<Step> steps = {
      {"the first look", [&] { rewrite("aaaa", 0); }, 300ms, true, {"aaaa"}},
      {"rewritten in place within the same second, the same size: its looks are the same",
       [&] { rewrite("bbbb", 0); },
       600ms,
       true,
       {"bbbb"}},
      {"unchanged, but the last read could not tell a rewrite in its second from none", [] {}, 3000ms, true, {"bbbb"}},
      {"unchanged, the last read as unsure: its times were kSettingsTimesUnsureFor old", [] {}, 3001ms, true, {"bbbb"}},
      {"unchanged, read after its times settled", [] {}, 3500ms, false, {"bbbb"}},
      {"replaced through a rename: another inode, the same size and times",
       [&] {
         testsupport::write_all(file_.string() + ".tmp", with_key("cccc"));
         fs::rename(file_.string() + ".tmp", file_);
       },
       4000ms,
       true,
       {"cccc"}},
      {"a larger file, the same times",
       [&] { testsupport::write_all(file_, with_key("dddddd")); },
       4500ms,
       true,
       {"dddddd"}},
      {"unchanged and settled", [] {}, 5000ms, false, {"dddddd"}},
      {"rewritten a second later: the read fails, nothing is published",
       [&] {
         rewrite("eeee", 5);
         faults.read_error = EIO;
       },
       9000ms,
       true,
       {"dddddd"}},
      {"unchanged since: read again while the last read published nothing", [] {}, 9500ms, true, {"dddddd"}},
      {"the file can be read again", [&] { faults.read_error = 0; }, 10000ms, true, {"eeee"}},
      {"unchanged and settled, just short of the longest time without a read", [] {}, 19999ms, false, {"eeee"}},
      {"unchanged and settled, the longest time without a read gone",
       [&] { rewrite("ffff", 5); },
       20000ms,
       true,
       {"ffff"}},
      {"the clock went back", [&] { rewrite("gggg", 5); }, 15000ms, true, {"gggg"}},
      {"unchanged and settled at the clock's new time", [] {}, 15500ms, false, {"gggg"}},
      {"the file removed: the new configuration", [&] { fs::remove(file_); }, 16000ms, true, {}},
      {"still missing", [] {}, 16500ms, false, {}},
      {"a look that fails", [&] { look_fails_ = true; }, 17000ms, true, {}},
      {"a look that fails again", [&] { rewrite("iiii", 17); }, 17500ms, true, {"iiii"}},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.what);
    s.change();
    now_ = at(s.clock);
    const int reads_before = faults.reads.load();
    EXPECT_EQ(refresh.step(), s.reads);
    if (!s.reads) {
      EXPECT_EQ(faults.reads.load(), reads_before);
    }
    EXPECT_EQ(bound(), s.bound);
  }
}

// A time the clock has not reached yet (a file server ahead, a copy that kept
// a future time) is never taken for settled.
TEST_F(SettingsRefreshLooks, TimesAheadOfTheClockAreNeverSettled) {
  SettingsRefresh refresh([this](const fs::path& p) { return look(p); }, [this] { return now_; });
  rewrite("aaaa", 60);
  for (const auto clock : {0ms, 30000ms, 62000ms}) {
    now_ = at(clock);
    EXPECT_TRUE(refresh.step()) << clock.count();
  }
  now_ = at(63001ms);
  EXPECT_TRUE(refresh.step()) << "read at 62 s: the times were still within the margin";
  now_ = at(63500ms);
  EXPECT_FALSE(refresh.step());
}

// A backup restored with its modification time kept (`cp -p`, `rsync -t`): the same file, the same
// size and modification time; only the status-change time moves. The system's look sees that, and
// the next look reads the file, long after the times settled.
TEST_F(SettingsRefreshLooks, ARestoreThatKeepsTheModificationTimeIsReadAtTheNextLook) {
  testsupport::write_all(file_, with_key("aaaa"));
  struct stat before {};
  ASSERT_EQ(::stat(file_.c_str(), &before), 0);
  const auto later = std::chrono::system_clock::now() + 1h;  // the file's times long settled
  SettingsRefresh refresh(look_at_settings_file, [&] { return later; });
  ASSERT_TRUE(refresh.step());
  ASSERT_FALSE(refresh.step()) << "unchanged and settled: no read";
  ASSERT_EQ(bound(), std::vector<std::string>{"aaaa"});

  // Rewritten in place and its modification time put back, as the copy does; again until the change
  // time moved (it counts in the clock's coarse steps).
  struct stat after {};
  const auto end = std::chrono::steady_clock::now() + 30s;
  do {
    testsupport::write_all(file_, with_key("bbbb"));
    const timespec times[2] = {before.st_atim, before.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, file_.c_str(), times, 0), 0);
    ASSERT_EQ(::stat(file_.c_str(), &after), 0);
  } while (after.st_ctim.tv_sec == before.st_ctim.tv_sec && after.st_ctim.tv_nsec == before.st_ctim.tv_nsec &&
           std::chrono::steady_clock::now() < end);
  ASSERT_EQ(after.st_ino, before.st_ino);
  ASSERT_EQ(after.st_size, before.st_size);
  ASSERT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
  ASSERT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
  EXPECT_TRUE(refresh.step());
  EXPECT_EQ(bound(), std::vector<std::string>{"bbbb"});
}

// Restores that keep the modification time (`cp -p`) where times have whole seconds: the change
// time alone is recent. Two restores of the same size within one second leave the same look, so the
// read after the first cannot tell the second from none until its change time settles: the second
// is read at the next look, not kSettingsReadAtLeastEvery later.
TEST_F(SettingsRefreshLooks, TwoSameSizeRestoresKeepingTheModificationTimeWithinASecondAreBothRead) {
  SettingsRefresh refresh([this](const fs::path& p) { return look(p); }, [this] { return now_; });
  kept_mtime_ = kT0 - 86400;  // the backup's time, a day back
  rewrite("aaaa", -86400);
  now_ = at(100s);
  ASSERT_TRUE(refresh.step());
  ASSERT_FALSE(refresh.step()) << "unchanged and settled: no read";

  rewrite("bbbb", 100);  // restored: only the change time moved
  now_ = at(100200ms);
  EXPECT_TRUE(refresh.step());
  EXPECT_EQ(bound(), std::vector<std::string>{"bbbb"});
  rewrite("cccc", 100);  // restored again within the same second: the same look
  now_ = at(100700ms);
  EXPECT_TRUE(refresh.step()) << "the change time was within the margin at the last read";
  EXPECT_EQ(bound(), std::vector<std::string>{"cccc"});

  now_ = at(103701ms);
  EXPECT_TRUE(refresh.step()) << "read at 100.7 s: the change time was still within the margin";
  now_ = at(104s);
  EXPECT_FALSE(refresh.step()) << "settled";
}

// The system's look: identity, size and times of the file itself; a missing file is a look, a
// file that cannot be opened none.
TEST_F(SettingsRefreshLooks, TheSystemLookSeesTheFileItself) {
  auto missing = look_at_settings_file(file_);
  ASSERT_TRUE(missing);
  EXPECT_FALSE(missing->present);
  testsupport::write_all(file_, with_key("aaaa"));
  struct stat st {};
  ASSERT_EQ(::stat(file_.c_str(), &st), 0);
  const auto seen = look_at_settings_file(file_);
  ASSERT_TRUE(seen && seen->present);
  EXPECT_EQ(seen->path, file_);
  EXPECT_EQ(seen->inode, st.st_ino);
  EXPECT_EQ(seen->device, st.st_dev);
  EXPECT_EQ(seen->size, st.st_size);
  EXPECT_EQ(seen->modified.tv_nsec, st.st_mtim.tv_nsec);
  EXPECT_EQ(seen->changed.tv_sec, st.st_ctim.tv_sec);
  const auto below = look_at_settings_file(file_ / "below-a-file");  // ENOTDIR: missing, as the read takes it
  ASSERT_TRUE(below);
  EXPECT_FALSE(below->present);
  auto other = *seen;
  other.changed.tv_nsec += 1;
  EXPECT_FALSE(other == *seen);
  other = *seen;
  other.path = file_.string() + "x";
  EXPECT_FALSE(other == *seen);
}

}  // namespace
