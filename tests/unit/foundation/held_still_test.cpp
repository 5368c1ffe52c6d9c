// Content a store cannot read as its own is damage only once it holds still: the same bytes of the
// same file, described the same way, read whole at reads at least 10 s apart.
#include "utils/held_still.h"

#include <gtest/gtest.h>

#include <functional>

#include "support/files.h"
#include "support/other_writers.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
namespace hs = utils::held_still;
using namespace std::chrono_literals;
using Instant = hs::DamageWatch::Instant;

const Instant kT0 = Instant(std::chrono::hours(1000));

hs::Look look() {
  hs::Look l;
  l.dev = 8;
  l.ino = 1234;
  l.size = 5;
  l.mtime = {1700000000, 500};
  l.ctime = {1700000001, 700};
  return l;
}

TEST(HeldStill, DamageIsWhatHoldsStillForTenSeconds) {
  hs::DamageWatch watch;
  const fs::path p = "/data/mervid.json";
  EXPECT_FALSE(watch.held_still(p, look(), "{\"a\"", kT0));
  EXPECT_FALSE(watch.held_still(p, look(), "{\"a\"", kT0 + 4s));
  EXPECT_FALSE(watch.held_still(p, look(), "{\"a\"", kT0 + hs::kHoldStill - 1ns));
  EXPECT_FALSE(watch.held_still("/data/other.json", look(), "{\"a\"", kT0 + hs::kHoldStill)) << "another path";
  EXPECT_TRUE(watch.held_still(p, look(), "{\"a\"", kT0 + hs::kHoldStill));
  // Decided: what is there next is watched afresh.
  EXPECT_FALSE(watch.held_still(p, look(), "{\"a\"", kT0 + 2 * hs::kHoldStill));
}

// Anything that tells the file apart starts its watch again: other bytes, or any field of its
// description (a write within the second where times have whole seconds changes only the bytes; a
// write that keeps the size changes only the times, perhaps only their nanoseconds; a rename or a
// swapped disk only the inode or the device).
TEST(HeldStill, AnyChangeStartsTheWatchAgain) {
  const fs::path p = "/data/mervid.json";
  struct Case {
    const char* what;
    std::function<void(hs::Look&, std::string&)> change;
  } cases[] = {
      {"bytes", [](hs::Look&, std::string& b) { b[1] = 'b'; }},
      {"device", [](hs::Look& l, std::string&) { ++l.dev; }},
      {"inode", [](hs::Look& l, std::string&) { ++l.ino; }},
      {"size", [](hs::Look& l, std::string&) { ++l.size; }},
      {"modification seconds", [](hs::Look& l, std::string&) { ++l.mtime.tv_sec; }},
      {"modification nanoseconds", [](hs::Look& l, std::string&) { ++l.mtime.tv_nsec; }},
      {"status-change seconds", [](hs::Look& l, std::string&) { ++l.ctime.tv_sec; }},
      {"status-change nanoseconds", [](hs::Look& l, std::string&) { ++l.ctime.tv_nsec; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    hs::DamageWatch watch;
    hs::Look changed = look();
    std::string bytes = "{\"a\"";
    ASSERT_FALSE(watch.held_still(p, look(), bytes, kT0));
    c.change(changed, bytes);
    EXPECT_FALSE(watch.held_still(p, changed, bytes, kT0 + hs::kHoldStill));
    EXPECT_FALSE(watch.held_still(p, changed, bytes, kT0 + 2 * hs::kHoldStill - 1ns));
    EXPECT_TRUE(watch.held_still(p, changed, bytes, kT0 + 2 * hs::kHoldStill));
  }
}

// Beyond kWatchedFiles the file met first is forgotten, which only puts its decision off.
TEST(HeldStill, TheWatchIsBoundedInFiles) {
  hs::DamageWatch watch;
  const auto path = [](std::size_t i) { return fs::path("/data/f" + std::to_string(1000 + i)); };
  for (std::size_t i = 0; i <= hs::kWatchedFiles; ++i) ASSERT_FALSE(watch.held_still(path(i), look(), "x", kT0));
  EXPECT_FALSE(watch.held_still(path(0), look(), "x", kT0 + hs::kHoldStill)) << "forgotten: seen afresh";
  EXPECT_TRUE(watch.held_still(path(hs::kWatchedFiles), look(), "x", kT0 + hs::kHoldStill));
}

// A read is whole when it got as many bytes as the file's description said, and the file there
// afterwards is described as before: not when it was cut short or went on growing, replaced, gone, or
// (where times have whole seconds) rewritten to another size within the second.
TEST(HeldStill, AReadIsWholeOnlyWhenTheFileStayedAsDescribed) {
  testsupport::TempDir tmp;
  const fs::path p = tmp.path() / "f.json";
  const testsupport::WholeSecondTimes vfat;
  const auto time = fs::file_time_type::clock::now() - std::chrono::hours(1);
  testsupport::write_all(p, "[1,2]");
  fs::last_write_time(p, time);
  const auto before = hs::look_at(p);
  ASSERT_TRUE(before);
  EXPECT_EQ(before->size, 5);
  EXPECT_TRUE(hs::read_whole(p, *before, 5));
  EXPECT_FALSE(hs::read_whole(p, *before, 4)) << "cut short";
  EXPECT_FALSE(hs::read_whole(p, *before, 6)) << "grown meanwhile";

  testsupport::write_all(p, "[1,2,3]");
  fs::last_write_time(p, time);
  EXPECT_FALSE(hs::read_whole(p, *before, 5)) << "another size, the times as they were";

  testsupport::write_all(tmp.path() / "g.json", "[1,2]");
  fs::last_write_time(tmp.path() / "g.json", time);
  fs::rename(tmp.path() / "g.json", p);
  EXPECT_FALSE(hs::read_whole(p, *before, 5)) << "another file in its place";
  const auto after = hs::look_at(p);
  ASSERT_TRUE(after);
  EXPECT_TRUE(hs::read_whole(p, *after, 5));

  fs::remove(p);
  EXPECT_FALSE(hs::look_at(p));
  EXPECT_FALSE(hs::read_whole(p, *after, 5)) << "gone";
}

}  // namespace
