// Kills the stores' writer with SIGKILL at random points, a few hundred times over one data
// folder; after each kill the next start must find every file whole (the old or the new
// generation) and no temporary file left.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;

pid_t spawn(const std::vector<std::string>& args, int out_fd = -1) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (out_fd >= 0)
    posix_spawn_file_actions_adddup2(&actions, out_fd, STDOUT_FILENO);
  else
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

// Runs the checker; its output and whether it found everything whole.
std::pair<std::string, bool> run_check(const fs::path& dir) {
  int fds[2];
  if (::pipe(fds) != 0) return {"pipe failed", false};
  pid_t pid = spawn({CRASH_WRITER, "check", dir.string()}, fds[1]);
  ::close(fds[1]);
  std::string out;
  char buf[512];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return {out, pid > 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0};
}

// Waits for the writer's sign that its writes begin; false when none came within `limit`.
bool wait_for_start(int fd, std::chrono::seconds limit) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(std::chrono::milliseconds(limit).count())) <= 0) return false;
  char c = 0;
  return ::read(fd, &c, 1) == 1 && c == 'w';
}

TEST(CrashConsistency, KilledWhileRewritingTheStoresLeavesWholeFilesAndNoTemporaries) {
  const char* env_runs = std::getenv("CRASH_RUNS");
  const int runs = env_runs ? std::atoi(env_runs) : 300;
  // The test proves something only when kills land inside writes (a temporary left behind): it
  // goes on past `runs` until that happened `needed` times, at most `cap` kills in all.
  const int needed = std::max(1, runs / 30);
  const int cap = std::max(runs, 1) * 10;
  char tmpl[] = "/tmp/crash-consistency-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const fs::path dir = fs::path(tmpl) / ".Orvantis_Screen";

  std::mt19937 rng(std::random_device{}());
  std::uniform_int_distribution<int> delay_us(0, 25000);
  int with_leftovers = 0;
  int run = 0;
  for (; (run < runs || with_leftovers < needed) && run < cap; ++run) {
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    pid_t writer = spawn({CRASH_WRITER, "write", dir.string(), std::to_string(1 + run * 1000000LL)}, fds[1]);
    ::close(fds[1]);
    ASSERT_GT(writer, 0);
    const bool started = wait_for_start(fds[0], std::chrono::seconds(120));
    ::close(fds[0]);
    if (started) std::this_thread::sleep_for(std::chrono::microseconds(delay_us(rng)));
    ::kill(writer, SIGKILL);
    int status = 0;
    ::waitpid(writer, &status, 0);
    ASSERT_TRUE(started) << "the writer never began its writes in run " << run;
    ASSERT_TRUE(WIFSIGNALED(status)) << "the writer ended by itself in run " << run;

    auto [out, whole] = run_check(dir);
    ASSERT_TRUE(whole) << "run " << run << ": " << out;
    unsigned long found = 0;
    if (std::sscanf(out.c_str(), "temporaries %lu", &found) == 1 && found > 0) ++with_leftovers;
  }
  std::printf("%d runs, %d left temporaries behind\n", run, with_leftovers);
  EXPECT_GE(with_leftovers, needed) << "too few kills landed inside a write for the test to prove anything";
  std::error_code ec;
  fs::remove_all(tmpl, ec);
}

}  // namespace
