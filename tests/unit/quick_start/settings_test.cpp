// The settings file: its reading rules, defaults, writing, the read-modify-write under one lock,
// the unusable file kept aside, the file that cannot be read left in place, the keys of a newer
// version kept, the migration of the older bindings file and the start-up step.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "global/globals.h"
#include "service/installed/receiver_map.h"
#include "service/installed/settings.h"
#include "support/files.h"
#include "support/other_writers.h"
#include "support/settings_faults.h"
#include "support/stat_faults.h"
#include "support/temp_dir.h"
#include "unit/endpoints/open_faults.h"
#include "utils/held_still.h"
#include "utils/log.h"
#include "utils/usage_key_mapper.h"

namespace {

namespace fs = std::filesystem;
using namespace service::installed;
using testsupport::read_all;
using testsupport::write_all;

const char* const kMos = R"("mos":{"speed":2,"step":1.5,"duration":10,"enable":true,"reverse_key":[1],"speed_key":[]})";

class Settings : public ::testing::Test {
 protected:
  void SetUp() override {
    data_ = tmp_.path() / ".Orvantis_Screen";
    global::set_data_dir_for_tests(data_);
    set_settings_clock_for_tests([this] { return Instant(std::chrono::nanoseconds(now_ns_.load())); });
  }
  void TearDown() override { set_settings_clock_for_tests(nullptr); }
  using Instant = std::chrono::steady_clock::time_point;
  // The store's clock moves only here.
  void advance(std::chrono::nanoseconds by) { now_ns_ += by.count(); }
  fs::path file() const { return data_ / "mervid.json"; }
  std::vector<fs::path> bad_copies() const {
    std::vector<fs::path> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(data_, ec))
      if (e.path().extension() == ".bad") out.push_back(e.path());
    return out;
  }
  static MervidKeyBind app_bind(std::string path) {
    return {MervidOptType::App, types::Installed{"A", std::move(path), "", "Unknown"}};
  }

  testsupport::TempDir tmp_;
  fs::path data_;
  std::atomic<std::int64_t> now_ns_{std::chrono::nanoseconds(std::chrono::hours(1000)).count()};
};

TEST_F(Settings, MissingFileReadsAsNewConfigurationAndCreatesNothing) {
  GlobalJson g = GlobalJson::read_from_file();
  EXPECT_TRUE(g.quick_start.ignored.empty());
  EXPECT_TRUE(g.quick_start.custom.empty());
  EXPECT_TRUE(g.quick_start.keys.empty());
  EXPECT_EQ(g.mos.speed, 1.0);
  EXPECT_EQ(g.mos.step, 1.0);
  EXPECT_EQ(g.mos.duration, 1000.0);
  EXPECT_FALSE(g.mos.enable);
  EXPECT_FALSE(g.mos.auto_enable);
  EXPECT_EQ(g.mos.detect_distance, 3);
  EXPECT_EQ(g.mos.interval, 500);
  EXPECT_EQ(g.mos.reverse_key, (std::vector<std::int64_t>{-1, -1}));
  EXPECT_EQ(g.mos.speed_key, (std::vector<std::int64_t>{-1, -1}));
  EXPECT_TRUE(g.ai_key.list.empty());
  EXPECT_EQ(g.version, 1);
  EXPECT_FALSE(fs::exists(file()));
}

TEST_F(Settings, FirstSaveWritesTheDefaultsAroundTheSectionPrettyAndPrivate) {
  MervidKeyJsonConf conf;
  conf.keys[7]["0x00e9"] = {app_bind("/x")};
  ASSERT_TRUE(MervidKeyJsonConf::save_to_file(conf));
  const std::string text = read_all(file());
  EXPECT_EQ(text,
            "{\n"
            "  \"quick_start\": {\n"
            "    \"ignored\": {},\n"
            "    \"custom\": [],\n"
            "    \"keys\": {\n"
            "      \"7\": {\n"
            "        \"0x00e9\": [\n"
            "          {\n"
            "            \"opt_type\": \"App\",\n"
            "            \"opt_data\": {\n"
            "              \"name\": \"A\",\n"
            "              \"path\": \"/x\",\n"
            "              \"icon\": \"\",\n"
            "              \"icon_path\": \"Unknown\"\n"
            "            }\n"
            "          }\n"
            "        ]\n"
            "      }\n"
            "    }\n"
            "  },\n"
            "  \"mos\": {\n"
            "    \"speed\": 1.0,\n"
            "    \"step\": 1.0,\n"
            "    \"duration\": 1000.0,\n"
            "    \"enable\": false,\n"
            "    \"auto_enable\": false,\n"
            "    \"detect_distance\": 3,\n"
            "    \"interval\": 500,\n"
            "    \"reverse_key\": [\n      -1,\n      -1\n    ],\n"
            "    \"speed_key\": [\n      -1,\n      -1\n    ]\n"
            "  },\n"
            "  \"ai_key\": {\n    \"list\": []\n  },\n"
            "  \"version\": 1\n"
            "}");
  struct stat st {};
  ASSERT_EQ(::stat(file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(data_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(Settings, ReadingRulesOfTheFile) {
  // Keys with a value when missing, and the round trip of what was read.
  auto g = parse_global_json(std::string(R"({"quick_start":{"ignored":{},"custom":[],"keys":{}},)") + kMos +
                             R"(,"extra":[1,2]})");
  EXPECT_EQ(g.version, 0);
  EXPECT_TRUE(g.ai_key.list.empty());
  EXPECT_EQ(g.mos.detect_distance, 0);
  EXPECT_EQ(g.mos.interval, 0);
  EXPECT_FALSE(g.mos.auto_enable);
  EXPECT_EQ(g.mos.speed, 2.0);
  auto again = parse_global_json(settings_text(g));
  EXPECT_EQ(settings_text(again), settings_text(g));
  EXPECT_NE(settings_text(g).find("\"version\": 0"), std::string::npos);

  auto ai = parse_global_json(std::string(R"({"quick_start":{"ignored":{},"custom":[],"keys":{}},)") + kMos +
                              R"(,"ai_key":{"list":[{"key":"k","template":"t"}]}})");
  ASSERT_EQ(ai.ai_key.list.size(), 1u);
  EXPECT_EQ(ai.ai_key.list[0].window, ReVuvActionType::New);
  EXPECT_EQ(ai.ai_key.list[0].dialog, ReVuvActionType::New);
  EXPECT_EQ(ai.ai_key.list[0].model, 0);
  EXPECT_EQ(ai.ai_key.list[0].vp_id, 0u);

  const std::string qs = R"({"quick_start":{"ignored":{},"custom":[],"keys":{}},)";
  const std::vector<std::string> invalid = {
      qs + kMos + R"(,"version":null})",
      qs + kMos + R"(,"ai_key":null})",
      qs + R"("mos":{"step":1,"duration":1,"enable":true,"reverse_key":[],"speed_key":[]}})",  // no speed
      qs + R"("mos":{"speed":1,"step":1,"duration":1,"enable":true,"reverse_key":[],"speed_key":[],"interval":null}})",
      std::string(R"({"mos":{}})"),
      qs + kMos + R"(,"version":1,"version":2})",
      qs + kMos + R"(} x)",
      qs + kMos + R"(,"ai_key":{"list":[{"key":"k","template":"t","vp_id":-1}]}})",
      qs + kMos + R"(,"ai_key":{"list":[{"key":"k","template":"t","model":2147483648}]}})",
      R"({"quick_start":{"ignored":{},"custom":[],"keys":{"7":{"a":[{"opt_type":"app","opt_data":["a","b","c","d"]}]}}},)" +
          std::string(kMos) + "}",
      R"({"quick_start":{"ignored":{},"custom":[],"keys":{"x7":{}}},)" + std::string(kMos) + "}",
      R"({"quick_start":{"ignored":{},"custom":[]},)" + std::string(kMos) + "}",
  };
  for (const auto& text : invalid) EXPECT_THROW(parse_global_json(text), sjson::Error) << text;
}

// Content that is not the settings (an empty file too) is kept aside once it has held still for
// 10 s, never overwritten; until then it is a read that failed for a moment: the last settings read
// answer and saves are refused.
TEST_F(Settings, ContentThatIsNotTheSettingsIsKeptAsideOnceItHoldsStill) {
  const std::string qs = R"({"quick_start": {"ignored": {}, "custom": [], "keys": {"5": {}}})";
  const std::vector<std::string> damaged = {
      qs + R"(, "mos": null})",  // a wrong type
      qs + "}",                  // a key missing
      qs + R"(, "mos": )",       // no JSON
      "",                        // empty
  };
  for (const auto& content : damaged) {
    SCOPED_TRACE(content);
    write_all(file(), content);
    const auto kept_before = bad_copies().size();
    const bool first = kept_before == 0;  // nothing read before: the defaults answer
    EXPECT_EQ(MervidKeyJsonConf::read_from_file().ignored.count("X"), first ? 0u : 1u);
    advance(utils::held_still::kHoldStill - std::chrono::nanoseconds(1));
    EXPECT_FALSE(MervidKeyJsonConf::save_to_file(MervidKeyJsonConf{}));
    EXPECT_EQ(bad_copies().size(), kept_before) << "not yet held still";
    EXPECT_EQ(read_all(file()), content);

    advance(std::chrono::nanoseconds(1));
    GlobalJson g = GlobalJson::read_from_file();
    EXPECT_EQ(g.version, 1);  // defaults apply
    EXPECT_TRUE(g.quick_start.keys.empty());
    EXPECT_TRUE(g.quick_start.ignored.empty());
    auto bad = bad_copies();
    ASSERT_EQ(bad.size(), kept_before + 1);
    EXPECT_FALSE(fs::exists(file()));
    // The next save starts afresh; the kept copy stays.
    MervidKeyJsonConf conf;
    conf.ignored["X"] = "";
    ASSERT_TRUE(MervidKeyJsonConf::save_to_file(conf));
    EXPECT_EQ(MervidKeyJsonConf::read_from_file().ignored.count("X"), 1u);
    std::set<std::string> kept;
    for (const auto& b : bad) kept.insert(read_all(b));
    EXPECT_EQ(kept.count(content), 1u);
  }
}

// `cp backup mervid.json` while the backup is slow to read: the file is empty, then cut short, for
// as long as the copy takes (more than 10 s in all here), read every 500 ms as the button blocker's
// refresh reads it. None of it is taken for damage: the last settings answer, saves are refused, and
// the read after the copy takes the backup.
TEST_F(Settings, ACopyRestoringABackupIsNeverTakenForDamage) {
  MervidKeyJsonConf conf;
  conf.keys[9]["k"] = {};
  ASSERT_TRUE(MervidKeyJsonConf::save_to_file(conf));
  const std::string backup =
      std::string(R"({"quick_start":{"ignored":{},"custom":[],"keys":{"9":{"b":[]}}},)") + kMos + R"(,"version":3})";
  const auto reads_for = [&](std::chrono::milliseconds span) {
    int reads = 0, answered = 0;
    for (auto t = std::chrono::milliseconds(0); t < span; t += std::chrono::milliseconds(500), ++reads) {
      answered += MervidKeyJsonConf::check_if_key_exist("k", 9) ? 1 : 0;
      advance(std::chrono::milliseconds(500));
    }
    EXPECT_EQ(answered, reads) << "the last settings read answer";
    EXPECT_EQ(update_quick_start([](MervidKeyJsonConf& c) {
                c.keys[9]["saved"] = {};
                return true;
              }),
              UpdateResult::Failed);
    EXPECT_TRUE(bad_copies().empty());
  };
  testsupport::SlowCopy copy(file());
  ASSERT_TRUE(copy.opened());
  reads_for(std::chrono::milliseconds(9500));  // emptied
  ASSERT_TRUE(copy.write(backup.substr(0, 60)));
  reads_for(std::chrono::milliseconds(9500));  // cut short
  ASSERT_TRUE(copy.finish(backup.substr(60)));
  EXPECT_TRUE(MervidKeyJsonConf::check_if_key_exist("b", 9)) << "the backup restored";
  EXPECT_TRUE(bad_copies().empty());
  ASSERT_EQ(update_quick_start([](MervidKeyJsonConf& c) {
              c.keys[9]["saved"] = {};
              return true;
            }),
            UpdateResult::Saved);
  EXPECT_TRUE(MervidKeyJsonConf::check_if_key_exist("b", 9));
}

// A file that is there but cannot be read just now stays where it is; readers get the settings of
// the last good read (none yet: the defaults), saves are refused, and the next read tries again.
TEST_F(Settings, FileThatCannotBeReadStaysAndSavesWaitForIt) {
  const std::string with_binding =
      std::string(R"({"quick_start":{"ignored":{},"custom":[],"keys":{"9":{"k":[]}}},)") + kMos + R"(,"version":3})";
  for (const int err : {EMFILE, ENFILE, EIO, EACCES}) {
    SCOPED_TRACE(err);
    write_all(file(), with_binding);
    {
      testsupport::SettingsFileFaults faults;
      faults.read_error = err;
      if (err == EMFILE) {  // nothing read from this file yet
        GlobalJson first = GlobalJson::read_from_file();
        EXPECT_EQ(first.version, 1);
        EXPECT_TRUE(first.quick_start.keys.empty());
      }
      faults.read_error = 0;
      ASSERT_TRUE(MervidKeyJsonConf::check_if_key_exist("k", 9));
      faults.read_error = err;
      EXPECT_TRUE(MervidKeyJsonConf::check_if_key_exist("k", 9));  // the last good read
      EXPECT_EQ(GlobalJson::read_from_file().version, 3);
      EXPECT_EQ(update_quick_start([](MervidKeyJsonConf& c) {
                  c.keys.clear();
                  return true;
                }),
                UpdateResult::Failed);
      EXPECT_FALSE(MervidKeyJsonConf::save_to_file(MervidKeyJsonConf{}));
      EXPECT_FALSE(GlobalJson::save_to_file(GlobalJson::new_config()));
      EXPECT_EQ(faults.writes.load(), 0);
      EXPECT_EQ(read_all(file()), with_binding);
      EXPECT_TRUE(bad_copies().empty());
      // Readable again: read, and saved over, as usual.
      faults.read_error = 0;
      EXPECT_EQ(GlobalJson::read_from_file().version, 3);
      ASSERT_EQ(update_quick_start([](MervidKeyJsonConf& c) {
                  c.keys[9]["j"] = {};
                  return true;
                }),
                UpdateResult::Saved);
    }
    EXPECT_TRUE(MervidKeyJsonConf::check_if_key_exist("j", 9));
    EXPECT_TRUE(MervidKeyJsonConf::check_if_key_exist("k", 9));
  }
  // A path that cannot even be examined (a link that loops) is no missing file either.
  fs::remove(file());
  fs::create_symlink("mervid.json", file());
  EXPECT_TRUE(MervidKeyJsonConf::check_if_key_exist("j", 9));
  EXPECT_FALSE(MervidKeyJsonConf::save_to_file(MervidKeyJsonConf{}));
  EXPECT_TRUE(fs::is_symlink(file()));
  EXPECT_TRUE(bad_copies().empty());
}

// A save that succeeded is what the file holds: it is the answer while the file cannot be read.
TEST_F(Settings, TheLastSaveAnswersWhileTheFileCannotBeRead) {
  MervidKeyJsonConf conf;
  conf.keys[4]["a"] = {app_bind("/a")};
  ASSERT_TRUE(MervidKeyJsonConf::save_to_file(conf));
  conf.keys[4]["b"] = {app_bind("/b")};
  ASSERT_TRUE(MervidKeyJsonConf::save_to_file(conf));
  testsupport::SettingsFileFaults faults;
  faults.read_error = EIO;
  EXPECT_EQ(MervidKeyJsonConf::read_from_file().keys[4].size(), 2u);
  // Another settings folder: nothing of the first is answered for it.
  global::set_data_dir_for_tests(tmp_.path() / "other");
  write_all(tmp_.path() / "other" / "mervid.json", read_all(file()));
  EXPECT_TRUE(MervidKeyJsonConf::read_from_file().keys.empty());
}

// The process out of descriptors, for real: the open is refused with EMFILE.
TEST_F(Settings, OutOfDescriptorsTheFileStays) {
  MervidKeyJsonConf conf;
  conf.keys[4]["a"] = {app_bind("/a")};
  ASSERT_TRUE(MervidKeyJsonConf::save_to_file(conf));
  const std::string before = read_all(file());
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
  const int lowest_free = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(lowest_free, 0);
  ::close(lowest_free);
  rlimit low = old;
  low.rlim_cur = static_cast<rlim_t>(lowest_free);  // no descriptor left to open
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  const MervidKeyJsonConf read = MervidKeyJsonConf::read_from_file();
  const bool saved = MervidKeyJsonConf::save_to_file(MervidKeyJsonConf{});
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &old), 0);
  EXPECT_EQ(read.keys.count(4), 1u);
  EXPECT_FALSE(saved);
  EXPECT_EQ(read_all(file()), before);
  EXPECT_TRUE(bad_copies().empty());
}

// Another program rewriting the file in place (a copy restoring a backup, an editor saving in
// place) is read in the middle, at reads 10 s apart, where times have whole seconds and the
// status-change time is the modification time (vfat), so a same-size rewrite within the second
// leaves the file described as it was: what each read gets does not parse, but it is never the same
// twice. That is a read that failed for a moment: the file stays with that program (never kept aside
// as damage), reads answer the last settings read, saves are refused, and the read after the rewrite
// takes what it wrote. Damage that then holds still is kept aside as ever.
TEST_F(Settings, AFileRewrittenInPlaceWhileItIsReadIsNoDamage) {
  const auto settings_with = [](const char* key) {
    return std::string(R"({"quick_start":{"ignored":{},"custom":[],"keys":{"9":{")") + key + R"(":[]}}},)" + kMos +
           R"(,"version":3})";
  };
  const std::string old_text = settings_with("k");
  const std::string backup = settings_with("b");  // the same size
  const auto old_time = fs::file_time_type::clock::now() - std::chrono::hours(1);
  const testsupport::WholeSecondTimes vfat;
  struct Case {
    const char* what;
    // The other program's work at the `n`th read (from 1), between the read's look at the file and
    // the read itself.
    std::function<void(int n)> mid_read;
    bool finishes;  // it ends writing the backup whole; else what it wrote stays
  } cases[] = {
      {"a copy: emptied, then written piece by piece", [&](int n) { write_all(file(), backup.substr(0, 40 * n)); },
       true},
      {"overwritten in place within the second, the size unchanged",
       [&](int n) {
         std::fstream f(file(), std::ios::in | std::ios::out | std::ios::binary);
         f.seekp(static_cast<std::streamoff>(backup.size() / 2 + 8 * n));
         f << std::string(8, '#');
         f.close();
         fs::last_write_time(file(), old_time);  // within the same second: as it was
       },
       true},
      {"damage written whole meanwhile", [&](int n) { write_all(file(), R"({"quick_start": )" + std::string(n, ' ')); },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    write_all(file(), old_text);
    fs::last_write_time(file(), old_time);
    ASSERT_TRUE(MervidKeyJsonConf::check_if_key_exist("k", 9));  // the last settings read
    std::atomic<bool> writing{true};
    std::atomic<int> reads{0}, writes{0};
    struct HookRemoved {  // before this case's locals go
      ~HookRemoved() { set_settings_file_hook_for_tests(nullptr); }
    } removed;
    set_settings_file_hook_for_tests([&](SettingsFileStep step) {
      if (step == SettingsFileStep::Write) {
        ++writes;
      } else if (step == SettingsFileStep::Read && writing) {
        c.mid_read(++reads);
      }
    });
    const GlobalJson mid = GlobalJson::read_from_file();
    EXPECT_EQ(mid.version, 3);
    EXPECT_TRUE(mid.quick_start.keys.count(9) && mid.quick_start.keys.at(9).count("k"));
    advance(utils::held_still::kHoldStill);
    EXPECT_EQ(update_quick_start([](MervidKeyJsonConf& conf) {
                conf.keys[9]["saved"] = {};
                return true;
              }),
              UpdateResult::Failed);
    EXPECT_EQ(reads.load(), 2);
    EXPECT_EQ(writes.load(), 0);
    EXPECT_TRUE(bad_copies().empty());
    EXPECT_TRUE(fs::exists(file()));
    writing = false;
    advance(utils::held_still::kHoldStill);
    if (c.finishes) {
      write_all(file(), backup);
      EXPECT_TRUE(MervidKeyJsonConf::check_if_key_exist("b", 9)) << "the backup restored is read";
      EXPECT_TRUE(bad_copies().empty());
    } else {
      EXPECT_TRUE(MervidKeyJsonConf::check_if_key_exist("k", 9)) << "damage first read whole: not yet";
      EXPECT_TRUE(bad_copies().empty());
      advance(utils::held_still::kHoldStill);
      EXPECT_FALSE(MervidKeyJsonConf::check_if_key_exist("k", 9)) << "damage that held still: the defaults";
      EXPECT_EQ(bad_copies().size(), 1u);
    }
    for (const auto& b : bad_copies()) fs::remove(b);
  }
}

// The same damaged bytes, but no longer the same file: another file renamed into its place (an
// editor's save), or the same inode number on another device (a stick swapped). Its watch starts
// afresh, and it is kept aside once it has held still itself.
TEST_F(Settings, DamageInAnotherFileIsWatchedAfresh) {
  const std::string damage = R"({"quick_start": )";
  const auto time = fs::file_time_type::clock::now() - std::chrono::hours(1);
  const testsupport::WholeSecondTimes vfat;  // nothing but the file itself tells them apart
  struct Case {
    const char* what;
    std::function<void()> swap;
  } cases[] = {
      {"another file renamed into its place",
       [&] {
         write_all(data_ / "other", damage);
         fs::last_write_time(data_ / "other", time);
         fs::rename(data_ / "other", file());
       }},
      {"another device",
       [] {
         utils::held_still::set_look_hook_for_tests([](utils::held_still::Look& look) {
           look.mtime.tv_nsec = 0;
           look.ctime = look.mtime;
           look.dev += 1;
         });
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    write_all(file(), damage);
    fs::last_write_time(file(), time);
    EXPECT_TRUE(MervidKeyJsonConf::read_from_file().keys.empty());
    c.swap();
    advance(utils::held_still::kHoldStill);
    EXPECT_FALSE(MervidKeyJsonConf::save_to_file(MervidKeyJsonConf{}));
    EXPECT_TRUE(bad_copies().empty()) << "seen once";
    advance(utils::held_still::kHoldStill);
    EXPECT_TRUE(MervidKeyJsonConf::read_from_file().keys.empty());
    EXPECT_EQ(bad_copies().size(), 1u);
    for (const auto& b : bad_copies()) fs::remove(b);
  }
}

// Damage that has held still, taken up by another program just as the read that would keep it aside
// has read it: replaced (gone from its place), or a copy restoring a backup begins (the file
// emptied). That read changed under it: no damage, the last settings read answer, the file is left
// to that program and what it leaves is read next.
TEST_F(Settings, DamageTakenUpByAnotherProgramAsItIsReadIsLeftToIt) {
  const std::string damage = R"({"quick_start": )";
  const std::string backup =
      std::string(R"({"quick_start":{"ignored":{},"custom":[],"keys":{"9":{"b":[]}}},)") + kMos + "}";
  std::optional<testsupport::SlowCopy> copy;
  struct Case {
    const char* what;
    std::function<void()> after_read;
  } cases[] = {
      {"gone", [&] { fs::remove(file()); }},
      {"a copy begins", [&] { copy.emplace(file()); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    write_all(file(), std::string(R"({"quick_start":{"ignored":{},"custom":[],"keys":{"9":{"k":[]}}},)") + kMos + "}");
    ASSERT_TRUE(MervidKeyJsonConf::check_if_key_exist("k", 9));
    write_all(file(), damage);
    ASSERT_TRUE(MervidKeyJsonConf::check_if_key_exist("k", 9));
    advance(utils::held_still::kHoldStill);
    {
      std::atomic<bool> armed{true};
      struct HookRemoved {  // before `armed` goes
        ~HookRemoved() { set_settings_file_hook_for_tests(nullptr); }
      } removed;
      set_settings_file_hook_for_tests([&](SettingsFileStep step) {
        if (step == SettingsFileStep::Parse && armed.exchange(false)) c.after_read();
      });
      EXPECT_TRUE(MervidKeyJsonConf::check_if_key_exist("k", 9)) << "the last settings read";
    }
    EXPECT_TRUE(bad_copies().empty());
    if (copy) {
      ASSERT_TRUE(copy->finish(backup));
      copy.reset();
      EXPECT_TRUE(MervidKeyJsonConf::check_if_key_exist("b", 9)) << "the backup restored";
    } else {
      EXPECT_FALSE(MervidKeyJsonConf::check_if_key_exist("k", 9)) << "no file: the new configuration";
    }
    EXPECT_TRUE(bad_copies().empty());
  }
}

// Keys a newer version wrote at the top level survive every save, as they were read; inside their
// values a repeated key reads as its last occurrence, at the top level it is damage.
TEST_F(Settings, SaveKeepsTheTopLevelKeysOfANewerVersion) {
  write_all(file(), std::string(R"({"zeta":"z","quick_start":{"ignored":{},"custom":[],"keys":{}},)") + kMos +
                        R"(,"newer":{"b":[1,2.5,null],"a":{"x":1,"x":2}},"version":2})");
  ASSERT_EQ(update_quick_start([](MervidKeyJsonConf& c) {
              c.ignored["X"] = "";
              return true;
            }),
            UpdateResult::Saved);
  const std::string text = read_all(file());
  const sjson::OJson raw = sjson::parse_raw(text);
  std::vector<std::string> keys;
  for (const auto& [k, v] : raw.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"quick_start", "mos", "ai_key", "version", "newer", "zeta"}));
  EXPECT_EQ(sjson::dump(raw.at("newer")), R"({"a":{"x":2},"b":[1,2.5,null]})");
  EXPECT_EQ(raw.at("zeta"), "z");
  EXPECT_EQ(raw.at("version"), 2);
  GlobalJson g = GlobalJson::read_from_file();
  EXPECT_EQ(g.quick_start.ignored.count("X"), 1u);
  EXPECT_EQ(g.others.size(), 2u);
  // A kept key never takes the place of one this version writes.
  g.others["version"] = 9;
  EXPECT_EQ(parse_global_json(settings_text(g)).version, 2);

  write_all(file(),
            std::string(R"({"quick_start":{"ignored":{},"custom":[],"keys":{}},)") + kMos + R"(,"newer":1,"newer":2})");
  EXPECT_EQ(GlobalJson::read_from_file().others.size(), 2u) << "the last settings read, until it holds still";
  advance(utils::held_still::kHoldStill);
  EXPECT_TRUE(GlobalJson::read_from_file().others.empty());
  EXPECT_EQ(bad_copies().size(), 1u);
}

TEST_F(Settings, SaveKeepsTheRestOfTheFileAndDropsDeviceZero) {
  write_all(file(), std::string(R"({"quick_start":{"ignored":{},"custom":[],"keys":{}},)") + kMos +
                        R"(,"ai_key":{"list":[{"key":"K","template":"t","vp_id":9}]},"version":4})");
  MervidKeyJsonConf conf;
  conf.keys[0]["a"] = {app_bind("/zero")};
  conf.keys[9]["b"] = {};
  ASSERT_TRUE(MervidKeyJsonConf::save_to_file(conf));
  EXPECT_EQ(conf.keys.count(0), 1u);  // the caller's copy is untouched
  GlobalJson g = GlobalJson::read_from_file();
  EXPECT_EQ(g.version, 4);
  EXPECT_EQ(g.mos.speed, 2.0);
  EXPECT_EQ(g.quick_start.keys.count(0), 0u);
  ASSERT_EQ(g.ai_key.list.size(), 1u);

  // Key checks: an empty list counts; case and device matter; AI keys count for their device only.
  EXPECT_TRUE(MervidKeyJsonConf::check_if_key_exist("b", 9));
  EXPECT_FALSE(MervidKeyJsonConf::check_if_key_exist("B", 9));
  EXPECT_FALSE(MervidKeyJsonConf::check_if_key_exist("b", 8));
  EXPECT_TRUE(GlobalJson::check_key_exist("K", 9));
  EXPECT_FALSE(GlobalJson::check_key_exist("K", 8));
  EXPECT_FALSE(GlobalJson::check_key_exist("k", 9));
}

// What key presses look their bindings up in: the settings of the last read or save that succeeded
// for this data folder, read at start-up already; a read or a save that fails leaves them as they
// were.
TEST_F(Settings, PressesReadTheSettingsOfTheLastReadOrSaveThatSucceeded) {
  const auto bound = [](const char* key) { return holds_key(published_settings()->quick_start, key, 9); };
  const auto with_key = [](const char* key) {
    return std::string(R"({"quick_start":{"ignored":{},"custom":[],"keys":{"9":{")") + key + R"(":[]}}},)" + kMos + "}";
  };
  write_all(file(), with_key("disk"));
  EXPECT_FALSE(bound("disk")) << "not read yet";
  ASSERT_TRUE(init_mervid_config().ok());
  EXPECT_TRUE(bound("disk")) << "read at start-up";
  ASSERT_EQ(update_quick_start([](MervidKeyJsonConf& c) {
              c.keys[9]["saved"] = {};
              return true;
            }),
            UpdateResult::Saved);
  EXPECT_TRUE(bound("saved"));
  {
    testsupport::SettingsFileFaults faults;
    faults.write_error = ENOSPC;
    EXPECT_EQ(update_quick_start([](MervidKeyJsonConf& c) {
                c.keys[9]["lost"] = {};
                return true;
              }),
              UpdateResult::Failed);
    faults.write_error = 0;
    write_all(file(), with_key("outside"));
    faults.read_error = EIO;
    EXPECT_FALSE(GlobalJson::read_from_file().quick_start.keys.at(9).count("outside"));
    EXPECT_TRUE(bound("saved")) << "neither the failed save nor the failed read published";
    EXPECT_FALSE(bound("lost"));
  }
  EXPECT_TRUE(GlobalJson::read_from_file().quick_start.keys.at(9).count("outside"));
  EXPECT_TRUE(bound("outside"));
  EXPECT_FALSE(bound("saved"));
  global::set_data_dir_for_tests(tmp_.path() / "elsewhere");
  EXPECT_FALSE(bound("outside")) << "another folder's file: the new configuration";
  EXPECT_TRUE(published_settings()->quick_start.keys.empty());
}

TEST_F(Settings, ConcurrentUpdatesLoseNothing) {
  constexpr int kThreads = 4, kEach = 10;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([t] {
      for (int i = 0; i < kEach; ++i)
        update_quick_start([&](MervidKeyJsonConf& c) {
          c.ignored["app-" + std::to_string(t) + "-" + std::to_string(i)] = "";
          return true;
        });
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(MervidKeyJsonConf::read_from_file().ignored.size(), static_cast<std::size_t>(kThreads * kEach));
}

TEST_F(Settings, MigrationIntoAnExistingFileReplacesOnlyTheSection) {
  write_all(file(), std::string(R"({"quick_start":{"ignored":{"Old":""},"custom":[],"keys":{"3":{}}},)") + kMos +
                        R"(,"ai_key":{"list":[{"key":"K","template":"t"}]},"version":7})");
  write_all(data_ / "mervid_key.json",
            R"({"ignored":{"Hidden":""},"custom":[],"keys":{"0":{"a":[]},"12":{"0x01cc":[]}}})");
  ASSERT_TRUE(init_mervid_config().ok());
  EXPECT_TRUE(fs::is_directory(data_ / "ffmpeg"));
  EXPECT_FALSE(fs::exists(data_ / "mervid_key.json"));
  GlobalJson g = GlobalJson::read_from_file();
  EXPECT_EQ(g.version, 7);
  EXPECT_EQ(g.mos.speed, 2.0);
  EXPECT_EQ(g.ai_key.list.size(), 1u);
  EXPECT_EQ(g.quick_start.ignored.count("Old"), 0u);
  EXPECT_EQ(g.quick_start.ignored.count("Hidden"), 1u);
  EXPECT_EQ(g.quick_start.keys.count(0), 1u);  // carried over; the next section save drops it
  EXPECT_EQ(g.quick_start.keys.count(12), 1u);
  EXPECT_EQ(g.quick_start.keys.count(3), 0u);
}

TEST_F(Settings, MigrationWithoutSettingsFileUsesTheDefaults) {
  write_all(data_ / "mervid_key.json", R"({"ignored":{},"custom":[],"keys":{"12":{"x":[]}}})");
  ASSERT_TRUE(init_mervid_config().ok());
  GlobalJson g = GlobalJson::read_from_file();
  EXPECT_EQ(g.version, 1);
  EXPECT_EQ(g.mos.interval, 500);
  EXPECT_TRUE(g.ai_key.list.empty());
  EXPECT_TRUE(MervidKeyJsonConf::check_if_key_exist("x", 12));
  EXPECT_FALSE(fs::exists(data_ / "mervid_key.json"));
}

TEST_F(Settings, UnreadableOldFileIsLeftAndSettingsUntouched) {
  write_all(file(), std::string(R"({"quick_start":{"ignored":{"Keep":""},"custom":[],"keys":{}},)") + kMos + "}");
  const std::string before = read_all(file());
  write_all(data_ / "mervid_key.json", R"({"ignored":{},"custom":[]})");
  ASSERT_TRUE(init_mervid_config().ok());
  EXPECT_TRUE(fs::exists(data_ / "mervid_key.json"));
  EXPECT_EQ(read_all(file()), before);
}

TEST_F(Settings, MigrationWaitsForASettingsFileThatCannotBeRead) {
  write_all(file(), std::string(R"({"quick_start":{"ignored":{"Keep":""},"custom":[],"keys":{}},)") + kMos + "}");
  const std::string before = read_all(file());
  write_all(data_ / "mervid_key.json", R"({"ignored":{},"custom":[],"keys":{"12":{"x":[]}}})");
  {
    testsupport::SettingsFileFaults faults;
    faults.read_error = EIO;
    ASSERT_TRUE(init_mervid_config().ok());
  }
  EXPECT_EQ(read_all(file()), before);
  EXPECT_TRUE(fs::exists(data_ / "mervid_key.json"));  // moved in at the next start
  ASSERT_TRUE(init_mervid_config().ok());
  EXPECT_TRUE(MervidKeyJsonConf::check_if_key_exist("x", 12));
}

// The settings cannot be read at start, whether cut short by a copy and not yet held still or by an
// I/O error (or the migration's write fails): the migration waits. The first save of that run takes the old file in,
// merged: the key bound then, and every binding the settings held, survive the next start; the old file's bindings are
// added where the settings had none for that device and key; the old file is gone once saved. An old file that cannot
// be read at that save refuses it, and is kept.
TEST_F(Settings, BindingsSavedAfterAMigrationThatWaitedSurviveTheNextStart) {
  const std::string settings =
      std::string(R"({"quick_start":{"ignored":{},"custom":[],"keys":{"12":{"mine":[]}}},)") + kMos + "}";
  const fs::path old = data_ / "mervid_key.json";
  const std::string old_text = R"({"ignored":{"Hidden":""},"custom":[],"keys":{"12":{"mine":[{"opt_type":"Url",)"
                               R"("opt_data":{"name":"o","path":"https://example.org/old","icon":"","icon_path":""}}],)"
                               R"("old":[]},"13":{"x":[]}}})";
  testsupport::SettingsFileFaults faults;
  struct Case {
    const char* what;
    std::function<void()> spoil;
    std::function<void()> mend;
  } cases[] = {
      {"cut short, not yet held still", [&] { write_all(file(), settings.substr(0, settings.size() / 2)); },
       [&] { write_all(file(), settings); }},
      {"an I/O error",
       [&] {
         write_all(file(), settings);
         faults.read_error = EIO;
       },
       [&] { faults.read_error = 0; }},
      {"read, but the disk full for the migration's write",
       [&] {
         write_all(file(), settings);
         faults.write_error = ENOSPC;
       },
       [&] { faults.write_error = 0; }},
  };
  auto bind_new = [](MervidKeyJsonConf& c) {
    c.keys[12]["new"] = {app_bind("/usr/bin/new")};
    return true;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    write_all(old, old_text);
    c.spoil();
    ASSERT_TRUE(init_mervid_config().ok());
    EXPECT_TRUE(fs::exists(old)) << "the migration waits";
    c.mend();
    ASSERT_EQ(update_quick_start(bind_new), UpdateResult::Saved);
    EXPECT_FALSE(fs::exists(old)) << "taken in by the save";

    ASSERT_TRUE(init_mervid_config().ok());  // the next start
    auto conf = MervidKeyJsonConf::read_from_file();
    // The settings' own "mine" kept, the key bound since, the old file's "old" and device 13 added.
    const KeyBinds expected = {{"mine", {}}, {"new", {app_bind("/usr/bin/new")}}, {"old", {}}};
    EXPECT_EQ(sjson::to_string(conf.keys[12]), sjson::to_string(expected));
    EXPECT_TRUE(holds_key(conf, "x", 13));
    EXPECT_TRUE(conf.ignored.count("Hidden"));
  }

  // An old file that cannot be read just now at that save refuses it; one that cannot be read until
  // the user acts (here a folder in its place) lets it go, and the start that can read it again adds
  // its bindings to those saved meanwhile.
  write_all(file(), settings);
  write_all(old, old_text);
  faults.read_error = EIO;
  ASSERT_TRUE(init_mervid_config().ok());
  faults.read_error = 0;
  {
    testsupport::StatMended mended;
    testsupport::fail_stat(old, ETIMEDOUT);
    EXPECT_EQ(update_quick_start(bind_new), UpdateResult::Failed);
  }
  EXPECT_EQ(read_all(file()), settings);
  fs::rename(old, data_ / "aside");
  fs::create_directory(old);
  EXPECT_EQ(update_quick_start(bind_new), UpdateResult::Saved);
  EXPECT_TRUE(fs::is_directory(old)) << "left where it is";
  fs::remove(old);
  fs::rename(data_ / "aside", old);
  ASSERT_TRUE(init_mervid_config().ok());
  EXPECT_FALSE(fs::exists(old));
  const auto conf = MervidKeyJsonConf::read_from_file();
  EXPECT_TRUE(holds_key(conf, "old", 12) && holds_key(conf, "x", 13));
  EXPECT_TRUE(holds_key(conf, "mine", 12) && holds_key(conf, "new", 12)) << "saved meanwhile, kept";
}

// The older file cannot be looked at for a moment at start (a network home timing out, the kernel
// short of memory): the migration waits, as it does for a settings file that cannot be read. A save
// while it still cannot be read is refused (the next start would replace what it holds); the first
// save once it can takes it in, merged, so the keys bound in that run survive the next start.
TEST_F(Settings, AnOlderFileThatCannotBeLookedAtForAMomentWaitsAndNoBindingIsLost) {
  const std::string settings =
      std::string(R"({"quick_start":{"ignored":{},"custom":[],"keys":{"12":{"mine":[]}}},)") + kMos + "}";
  const fs::path old = data_ / "mervid_key.json";
  auto bind_new = [](MervidKeyJsonConf& c) {
    c.keys[12]["new"] = {app_bind("/usr/bin/new")};
    return true;
  };
  for (const int error : {EIO, ETIMEDOUT, ENOMEM}) {
    SCOPED_TRACE(error);
    testsupport::StatMended mended;
    write_all(file(), settings);
    write_all(old, R"({"ignored":{},"custom":[],"keys":{"12":{"old":[]},"13":{"x":[]}}})");
    testsupport::fail_stat(old, error);
    ASSERT_TRUE(init_mervid_config().ok());
    EXPECT_EQ(read_all(file()), settings) << "nothing replaced";
    EXPECT_EQ(update_quick_start(bind_new), UpdateResult::Failed) << "it still cannot be read";
    EXPECT_EQ(read_all(file()), settings);

    testsupport::fail_stat({}, 0);
    EXPECT_TRUE(fs::exists(old));
    ASSERT_EQ(update_quick_start(bind_new), UpdateResult::Saved);
    EXPECT_FALSE(fs::exists(old)) << "taken in by the save";
    ASSERT_TRUE(init_mervid_config().ok());  // the next start
    const auto conf = MervidKeyJsonConf::read_from_file();
    EXPECT_TRUE(holds_key(conf, "new", 12)) << "the key bound in that run";
    EXPECT_TRUE(holds_key(conf, "mine", 12));
    EXPECT_TRUE(holds_key(conf, "old", 12));
    EXPECT_TRUE(holds_key(conf, "x", 13));
  }
}

// An older file met while another program writes it (it changed while it was read) waits as one
// that cannot be read for a moment: nothing is replaced at start, and the first save takes it in,
// merged. One whose content is no quick-start section is left alone, by the start and by the save
// that waited for it, which goes.
TEST_F(Settings, AnOlderFileBeingWrittenWaitsAndOneThatIsNoSectionIsLeftAlone) {
  const std::string settings =
      std::string(R"({"quick_start":{"ignored":{},"custom":[],"keys":{"12":{"mine":[]}}},)") + kMos + "}";
  const fs::path old = data_ / "mervid_key.json";
  write_all(file(), settings);
  write_all(old, R"({"ignored":{},"custom":[],"keys":{"12":{"old":[]}}})");
  int looks = 0;
  // The older file is the first read at start: its second look (after the read) sees it changed.
  utils::held_still::set_look_hook_for_tests([&](utils::held_still::Look& l) {
    if (++looks == 2) l.mtime.tv_nsec += 1;
  });
  ASSERT_TRUE(init_mervid_config().ok());
  utils::held_still::set_look_hook_for_tests(nullptr);
  EXPECT_EQ(read_all(file()), settings) << "nothing replaced";
  ASSERT_EQ(update_quick_start([](MervidKeyJsonConf& c) {
              c.keys[12]["new"] = {};
              return true;
            }),
            UpdateResult::Saved);
  auto conf = MervidKeyJsonConf::read_from_file();
  EXPECT_TRUE(holds_key(conf, "mine", 12) && holds_key(conf, "new", 12) && holds_key(conf, "old", 12));
  EXPECT_FALSE(fs::exists(old));

  // No section: the settings cannot be read at start, so the migration waits; the save goes.
  const std::string not_a_section = R"({"ignored":{},"custom":[]})";
  write_all(old, R"({"ignored":{},"custom":[],"keys":{}})");
  {
    testsupport::SettingsFileFaults faults;
    faults.read_error = EIO;
    ASSERT_TRUE(init_mervid_config().ok());
  }
  write_all(old, not_a_section);
  EXPECT_EQ(update_quick_start([](MervidKeyJsonConf& c) {
              c.keys[12]["later"] = {};
              return true;
            }),
            UpdateResult::Saved);
  EXPECT_EQ(read_all(old), not_a_section) << "left alone";
  ASSERT_TRUE(init_mervid_config().ok());
  EXPECT_EQ(read_all(old), not_a_section);
  EXPECT_TRUE(holds_key(MervidKeyJsonConf::read_from_file(), "later", 12));
}

// Whatever keeps the older file from being read at start, only what passes by itself waits. What
// stays until the user acts (a file this user may not read, as a run under sudo leaves it; something
// else at its path; content that is no section) ends the migration: the file stays, the settings are
// not touched, one log line names the file, and bindings are saved and removed as ever, in that run
// and the next. Once it can be read, the next start adds its bindings to those saved meanwhile. A
// failure of a moment waits: saves are refused while it lasts, and the first save after it takes the
// file in, merged.
TEST_F(Settings, AnOlderFileUnreadableForGoodEndsTheMigrationAndOnlyAMomentWaits) {
  namespace opens = endpoints_test::open_faults;
  const std::string settings =
      std::string(R"({"quick_start":{"ignored":{},"custom":[],"keys":{"12":{"mine":[]}}},)") + kMos + "}";
  const fs::path old = data_ / "mervid_key.json";
  const fs::path aside = data_ / "aside";
  const std::string old_text = R"({"ignored":{},"custom":[],"keys":{"12":{"old":[]},"13":{"x":[]}}})";
  const std::string another_old_text = R"({"ignored":{},"custom":[],"keys":{"14":{"other":[]}}})";
  const auto put_aside = [&] { fs::rename(old, aside); };
  const auto put_back = [&] {
    fs::remove(old);
    fs::rename(aside, old);
  };
  const auto opens_fail = [&](int error) { return [&, error] { opens::fail_opens(old, error, 1 << 20); }; };
  const auto mend_opens = [] { opens::clear(); };
  const auto stat_fails = [&](int error) { return [&, error] { testsupport::fail_stat(old, error); }; };
  const auto mend_stat = [] { testsupport::fail_stat({}, 0); };
  struct Case {
    const char* what;
    bool for_good;
    std::function<void()> spoil;  // a moment's spoil is made again before each read of the file
    std::function<void()> mend;
  } cases[] = {
      {"this user may not open it (EACCES)", true, opens_fail(EACCES), mend_opens},
      {"this user is not permitted to open it (EPERM)", true, opens_fail(EPERM), mend_opens},
      {"its folder may not be searched (EACCES at the look)", true, stat_fails(EACCES), mend_stat},
      {"a loop of links in its place", true,
       [&] {
         put_aside();
         fs::create_symlink(old.filename(), old);
       },
       put_back},
      {"a folder in its place", true,
       [&] {
         put_aside();
         fs::create_directory(old);
       },
       put_back},
      {"a socket in its place", true,
       [&] {
         put_aside();
         const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
         sockaddr_un addr{};
         addr.sun_family = AF_UNIX;
         ASSERT_LT(old.string().size(), sizeof addr.sun_path);
         std::strcpy(addr.sun_path, old.c_str());
         ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
         ::close(fd);
       },
       put_back},
      {"a pipe in its place (an open would wait for a writer)", true,
       [&] {
         put_aside();
         ASSERT_EQ(::mkfifo(old.c_str(), 0600), 0);
       },
       put_back},
      {"damaged: no quick-start section", true, [&] { write_all(old, R"({"ignored":{},"custom":[]})"); },
       [&] { write_all(old, old_text); }},
      {"damaged: not UTF-8", true, [&] { write_all(old, "{\"ignored\":{\"\xff\":\"\"},\"custom\":[],\"keys\":{}}"); },
       [&] { write_all(old, old_text); }},
      {"out of descriptors (EMFILE)", false, opens_fail(EMFILE), mend_opens},
      {"the system's file table full (ENFILE)", false, opens_fail(ENFILE), mend_opens},
      {"an open interrupted (EINTR)", false, opens_fail(EINTR), mend_opens},
      {"a disk error in the read (EIO)", false, [&] { opens::fail_reads(old, EIO, 1); }, mend_opens},
      {"a network home timing out (ETIMEDOUT at the look)", false, stat_fails(ETIMEDOUT), mend_stat},
      {"gone between the look and the read (being replaced)", false, opens_fail(ENOENT), mend_opens},
  };
  std::vector<std::string> lines;  // the log lines naming the older file
  std::mutex lines_mutex;
  utils::set_log_write_hook_for_tests([&](std::string_view line) {
    std::lock_guard lk(lines_mutex);
    if (line.find(old.string()) != std::string_view::npos) lines.emplace_back(line);
  });
  const auto lines_naming_it = [&] {
    std::lock_guard lk(lines_mutex);
    return lines.size();
  };
  const auto bind_new = [](MervidKeyJsonConf& c) {
    c.keys[12]["new"] = {app_bind("/usr/bin/new")};
    return true;
  };
  const auto remove_mine = [](MervidKeyJsonConf& c) { return c.keys[12].erase("mine") > 0; };
  // Something at its path, whatever it is and whoever may read it (no lookup this user may fail).
  const auto there = [&] { return ::faccessat(AT_FDCWD, old.c_str(), F_OK, AT_SYMLINK_NOFOLLOW) == 0; };
  struct OpensMended {
    ~OpensMended() { opens::clear(); }
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    testsupport::StatMended stat_mended;
    OpensMended opens_mended;
    write_all(file(), settings);
    write_all(old, old_text);
    c.spoil();
    {
      std::lock_guard lk(lines_mutex);
      lines.clear();
    }
    ASSERT_TRUE(init_mervid_config().ok());
    EXPECT_EQ(read_all(file()), settings) << "the settings are not touched";
    EXPECT_TRUE(there()) << "the older file stays";
    if (c.for_good) {
      EXPECT_EQ(lines_naming_it(), 1u) << "one line names the file";
      EXPECT_EQ(update_quick_start(bind_new), UpdateResult::Saved);
      EXPECT_EQ(update_quick_start(remove_mine), UpdateResult::Saved);
      ASSERT_TRUE(init_mervid_config().ok());  // the next start, the file still as it was
      auto conf = MervidKeyJsonConf::read_from_file();
      EXPECT_TRUE(holds_key(conf, "new", 12));
      EXPECT_FALSE(holds_key(conf, "mine", 12)) << "the removal holds";
      EXPECT_FALSE(holds_key(conf, "old", 12));
      c.mend();
      ASSERT_TRUE(init_mervid_config().ok());  // a start that can read it
      conf = MervidKeyJsonConf::read_from_file();
      EXPECT_TRUE(holds_key(conf, "new", 12)) << "saved meanwhile, kept";
      EXPECT_FALSE(holds_key(conf, "mine", 12));
      EXPECT_TRUE(holds_key(conf, "old", 12) && holds_key(conf, "x", 13)) << "its bindings added";
      // That start ended what the file left unread asked for: another older file found later
      // replaces the section, as ever.
      ASSERT_EQ(update_quick_start(bind_new), UpdateResult::Saved);
      write_all(old, another_old_text);
      ASSERT_TRUE(init_mervid_config().ok());
      conf = MervidKeyJsonConf::read_from_file();
      EXPECT_TRUE(holds_key(conf, "other", 14));
      EXPECT_FALSE(holds_key(conf, "new", 12)) << "replaced whole";
    } else {
      c.spoil();
      EXPECT_EQ(update_quick_start(bind_new), UpdateResult::Failed) << "it waits";
      EXPECT_EQ(read_all(file()), settings);
      c.mend();
      ASSERT_EQ(update_quick_start(bind_new), UpdateResult::Saved);
      const auto conf = MervidKeyJsonConf::read_from_file();
      EXPECT_TRUE(holds_key(conf, "mine", 12) && holds_key(conf, "new", 12));
      EXPECT_TRUE(holds_key(conf, "old", 12) && holds_key(conf, "x", 13)) << "taken in by the save";
      // Only the first save waited for it: an older file found after it is the next start's.
      write_all(old, another_old_text);
      ASSERT_EQ(update_quick_start(remove_mine), UpdateResult::Saved);
      EXPECT_FALSE(holds_key(MervidKeyJsonConf::read_from_file(), "other", 14));
      ASSERT_TRUE(init_mervid_config().ok());
      EXPECT_TRUE(holds_key(MervidKeyJsonConf::read_from_file(), "other", 14));
    }
    EXPECT_FALSE(there()) << "gone once taken in";
  }
  utils::set_log_write_hook_for_tests(nullptr);
}

// An older file taken in and found again (its removal lost) while the migration waits is not merged
// a second time: a binding of it the user removed since stays removed.
TEST_F(Settings, AnOlderFileTakenInIsNotMergedAgainByASaveThatWaited) {
  const fs::path old = data_ / "mervid_key.json";
  const std::string old_text = R"({"ignored":{"Hidden":""},"custom":[],"keys":{"12":{"old":[]}}})";
  write_all(old, old_text);
  ASSERT_TRUE(init_mervid_config().ok());
  ASSERT_EQ(update_quick_start([](MervidKeyJsonConf& c) {
              c.ignored.erase("Hidden");
              return c.keys[12].erase("old") > 0;
            }),
            UpdateResult::Saved);
  write_all(old, old_text);  // put back under its name
  {
    testsupport::SettingsFileFaults faults;
    faults.read_error = EIO;  // the migration waits for the settings
    ASSERT_TRUE(init_mervid_config().ok());
  }
  ASSERT_EQ(update_quick_start([](MervidKeyJsonConf& c) {
              c.keys[12]["new"] = {};
              return true;
            }),
            UpdateResult::Saved);
  const auto conf = MervidKeyJsonConf::read_from_file();
  EXPECT_TRUE(holds_key(conf, "new", 12));
  EXPECT_FALSE(holds_key(conf, "old", 12)) << "removed by the user, not brought back";
  EXPECT_EQ(conf.ignored.count("Hidden"), 0u);
  EXPECT_FALSE(fs::exists(old)) << "removed again";
}

// Once an older file's bindings were taken in, the same file found again under its name (its removal
// lost to a power cut, a file that can be neither removed nor renamed, a copy put back) replaces
// nothing at any later start, whichever way it was taken in and however the settings were saved
// since; it is removed again. Another older file is still moved in, as ever.
TEST_F(Settings, AnOlderFileFoundAgainAfterItsBindingsWereTakenInReplacesNothing) {
  const std::string settings =
      std::string(R"({"quick_start":{"ignored":{},"custom":[],"keys":{"12":{"mine":[]}}},)") + kMos + "}";
  const fs::path old = data_ / "mervid_key.json";
  const std::string old_text = R"({"ignored":{"Hidden":""},"custom":[],"keys":{"12":{"old":[]}}})";
  testsupport::SettingsFileFaults faults;
  struct Case {
    const char* what;
    bool settings_unreadable_at_start;  // taken in by the first save, merged
    std::function<void()> save_since;
  } cases[] = {
      {"moved in at start, a binding saved since", false,
       [] {
         ASSERT_EQ(update_quick_start([](MervidKeyJsonConf& c) {
                     c.keys[12]["new"] = {app_bind("/usr/bin/new")};
                     return true;
                   }),
                   UpdateResult::Saved);
       }},
      {"moved in at start, the whole file saved since from settings made afresh", false,
       [] {
         GlobalJson fresh = GlobalJson::new_config();
         fresh.quick_start.keys[12]["new"] = {app_bind("/usr/bin/new")};
         ASSERT_TRUE(GlobalJson::save_to_file(fresh));
       }},
      {"taken in by the merged save of a migration that waited", true,
       [] {
         ASSERT_EQ(update_quick_start([](MervidKeyJsonConf& c) {
                     c.keys[12]["new"] = {app_bind("/usr/bin/new")};
                     return true;
                   }),
                   UpdateResult::Saved);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    write_all(file(), settings);
    write_all(old, old_text);
    faults.read_error = c.settings_unreadable_at_start ? EIO : 0;
    ASSERT_TRUE(init_mervid_config().ok());
    faults.read_error = 0;
    c.save_since();
    ASSERT_FALSE(fs::exists(old));
    EXPECT_NE(read_all(file()).find(R"("migrated_bindings": [)"), std::string::npos) << read_all(file());

    for (int start = 0; start < 2; ++start) {
      write_all(old, old_text);  // put back under its name
      ASSERT_TRUE(init_mervid_config().ok());
      const auto conf = MervidKeyJsonConf::read_from_file();
      EXPECT_TRUE(holds_key(conf, "new", 12)) << "start " << start;
      EXPECT_FALSE(fs::exists(old)) << "removed again";
    }
  }

  // Another older file replaces the section, as the first one did.
  write_all(old, R"({"ignored":{},"custom":[],"keys":{"14":{"other":[]}}})");
  ASSERT_TRUE(init_mervid_config().ok());
  const auto conf = MervidKeyJsonConf::read_from_file();
  EXPECT_TRUE(holds_key(conf, "other", 14));
  EXPECT_FALSE(holds_key(conf, "new", 12));
}

// The record of older files taken in follows the file's rules: another version's value of another
// form under its key is kept as it is (and records nothing); a file without a migration has no such
// key.
TEST_F(Settings, TheRecordOfOlderFilesTakenInKeepsAValueOfAnotherForm) {
  write_all(file(), std::string(R"({"quick_start":{"ignored":{},"custom":[],"keys":{}},)") + kMos +
                        R"(,"migrated_bindings":{"by":"another version"}})");
  ASSERT_EQ(update_quick_start([](MervidKeyJsonConf& c) {
              c.ignored["A"] = "";
              return true;
            }),
            UpdateResult::Saved);
  EXPECT_NE(read_all(file()).find(R"("migrated_bindings": {)"), std::string::npos) << read_all(file());
  write_all(data_ / "mervid_key.json", R"({"ignored":{},"custom":[],"keys":{"12":{"x":[]}}})");
  ASSERT_TRUE(init_mervid_config().ok());
  EXPECT_TRUE(holds_key(MervidKeyJsonConf::read_from_file(), "x", 12));
  EXPECT_NE(read_all(file()).find(R"("migrated_bindings": [)"), std::string::npos) << read_all(file());
}

// The merge of an older quick-start section: only what the newer one has nothing of is added.
TEST(SettingsMerge, TheOlderSectionFillsOnlyWhatTheNewerHasNothingOf) {
  const types::Installed a{"A", "/a", "", "Unknown"}, a2{"A", "/a2", "", "Unknown"}, b{"B", "/b", "", "Unknown"},
      c{"C", "/c", "", "Unknown"};
  MervidKeyJsonConf newer;
  newer.keys[1]["k"] = {};
  newer.ignored["B"] = "";
  newer.custom = {a};
  MervidKeyJsonConf older;
  older.keys[1]["k"] = {{MervidOptType::Url, a}};
  older.keys[1]["l"] = {{MervidOptType::Url, b}};
  older.keys[2]["m"] = {};
  older.ignored = {{"A", ""}, {"C", ""}};
  older.custom = {a2, b, c};
  merge_older_bindings(newer, older);
  EXPECT_TRUE(newer.keys.at(1).at("k").empty());
  EXPECT_EQ(newer.keys.at(1).at("l").size(), 1u);
  EXPECT_TRUE(holds_key(newer, "m", 2));
  EXPECT_EQ(newer.ignored, (std::map<std::string, std::string>{{"B", ""}, {"C", ""}})) << "A is listed by hand";
  ASSERT_EQ(newer.custom.size(), 2u) << "A is listed already, B is hidden";
  EXPECT_EQ(newer.custom[1].path, "/c");
}

TEST_F(Settings, ExistingFfmpegPathIsLeftAloneAndFolderFailureStopsStartUp) {
  write_all(data_ / "ffmpeg", "a plain file");
  EXPECT_TRUE(init_mervid_config().ok());
  EXPECT_EQ(read_all(data_ / "ffmpeg"), "a plain file");

  // The data folder's place is taken by a file: the folder cannot be created.
  write_all(tmp_.path() / "blocked", "x");
  global::set_data_dir_for_tests(tmp_.path() / "blocked" / ".Orvantis_Screen");
  auto err = init_mervid_config();
  ASSERT_FALSE(err.ok());
  EXPECT_EQ(err.error(), "创建目录失败: Not a directory (os error 20)");
}

TEST(UsageKeyMapper, TranslatesTheFiftyTwoCodesOnly) {
  using utils::usage_key_mapper::keycode_2_usage;
  EXPECT_EQ(keycode_2_usage("0x7f00"), "0x01cc");
  EXPECT_EQ(keycode_2_usage("0x7f1a"), "0x01e6");
  EXPECT_EQ(keycode_2_usage("0x7f33"), "0x01ff");
  EXPECT_EQ(keycode_2_usage("0x7f34"), "0x7f34");
  EXPECT_EQ(keycode_2_usage("0x7F00"), "0x7F00");
  EXPECT_EQ(keycode_2_usage("0x00e9"), "0x00e9");
}

TEST(ReceiverMap, SetReplacesAndRefusesZeroOrSelf) {
  clear_receiver_map_for_tests();
  set_receiver_vpid_map({0, 5, std::nullopt});
  set_receiver_vpid_map({5, 0, std::nullopt});
  set_receiver_vpid_map({5, 5, std::nullopt});
  EXPECT_EQ(mapped_device(5), std::nullopt);
  EXPECT_EQ(mapped_device(0), std::nullopt);
  set_receiver_vpid_map({5, 6, std::nullopt});
  set_receiver_vpid_map({5, 7, "mouse"});
  EXPECT_EQ(mapped_device(5), 7u);
  clear_receiver_vpid_map(5);
  EXPECT_EQ(mapped_device(5), std::nullopt);
}

TEST(DeviceText, DecimalVpIdRule) {
  EXPECT_EQ(parse_u32_text("+42"), 42u);
  EXPECT_EQ(parse_u32_text("0042"), 42u);
  EXPECT_EQ(parse_u32_text("4294967295"), 4294967295u);
  for (const char* bad : {" 42", "42 ", "-1", "+", "", "4294967296", "4.2", "++1"})
    EXPECT_EQ(parse_u32_text(bad), std::nullopt) << bad;
}

}  // namespace
