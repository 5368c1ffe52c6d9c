// Temporaries that atomic_write leaves behind when its process is killed between creating and
// renaming them: removed when the data folder is next prepared, a live writer's left alone.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "support/temp_dir.h"
#include "utils/fsutil.h"

namespace {

namespace fs = std::filesystem;

pid_t dead_pid() {
  pid_t pid = ::fork();
  if (pid == 0) ::_exit(0);
  ::waitpid(pid, nullptr, 0);
  return pid;
}

void touch(const fs::path& p, std::chrono::seconds age = std::chrono::seconds(0)) {
  std::ofstream(p) << "{\"trust_uuid\":\"secret\"}";
  if (age.count() > 0) {
    struct timespec times[2];
    ::clock_gettime(CLOCK_REALTIME, &times[0]);
    times[0].tv_sec -= age.count();
    times[1] = times[0];
    ::utimensat(AT_FDCWD, p.c_str(), times, 0);
  }
}

std::string tmp_name(const std::string& file, long pid, int n) {
  return "." + file + ".tmp-" + std::to_string(pid) + "-" + std::to_string(n);
}

TEST(StaleTemporaries, NamesAsAtomicWriteGivesThem) {
  long pid = 0;
  EXPECT_TRUE(utils::is_temporary_name(".rdp_history.json.tmp-4242-7", &pid));
  EXPECT_EQ(pid, 4242);
  EXPECT_TRUE(utils::is_temporary_name("..hidden.tmp-1-0"));
  const char* others[] = {"rdp_history.json", ".rdp_history.json", ".a.tmp-",  ".a.tmp-12",      ".a.tmp-12-",
                          ".a.tmp-x-1",       ".a.tmp-1-2x",       ".tmp-1-2", "a.json.tmp-1-2", ".a.tmp-1234567890-1"};
  for (const char* n : others) EXPECT_FALSE(utils::is_temporary_name(n)) << n;
}

TEST(StaleTemporaries, DeadWritersTemporariesGoLiveOnesStay) {
  testsupport::TempDir dir;
  const fs::path root = dir.path();
  fs::create_directories(root / "file_transfer_history");
  fs::create_directories(root / "a" / "b" / "c");
  const pid_t dead = dead_pid();
  const pid_t self = ::getpid();
  const pid_t parent = ::getppid();

  const fs::path gone[] = {
      root / tmp_name("rdp_history.json", dead, 0),
      root / "file_transfer_history" / tmp_name("dev.json", dead, 3),
      // Our own number, but written long before this process started: an earlier process's.
      root / tmp_name("rdp_settings.json", self, 9),
  };
  const fs::path kept[] = {
      root / tmp_name("settings.json", self, 1),    // this process may be writing it right now
      root / tmp_name("settings.json", parent, 0),  // so may a live parent
      root / "rdp_history.json",
      root / ".rdp_history.json.tmp-x-1",
      root / "a" / "b" / "c" / tmp_name("deep.json", dead, 0),  // deeper than any store folder
  };
  touch(gone[0]);
  touch(gone[1]);
  touch(gone[2], std::chrono::hours(24 * 400));
  for (const auto& p : kept) touch(p);
  fs::create_symlink(root / "rdp_history.json", root / tmp_name("link.json", dead, 0));
  fs::create_directory(root / tmp_name("folder", dead, 0));

  EXPECT_EQ(utils::remove_stale_temporaries(root), 3u);
  for (const auto& p : gone) EXPECT_FALSE(fs::exists(p)) << p;
  for (const auto& p : kept) EXPECT_TRUE(fs::exists(p)) << p;
  EXPECT_TRUE(fs::is_symlink(root / tmp_name("link.json", dead, 0)));
  EXPECT_TRUE(fs::is_directory(root / tmp_name("folder", dead, 0)));
  EXPECT_EQ(utils::remove_stale_temporaries(root), 0u);
  EXPECT_EQ(utils::remove_stale_temporaries(root / "missing"), 0u);
}

}  // namespace
