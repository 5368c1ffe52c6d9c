// Cross-screen sessions:
//  1. from a RequestPair datagram sent to a loopback endpoint until the session loop's RDP notify
//     reaches the shell (p50, p99). The requests are marked automatic: the confirmation window and
//     its 300 ms pause would otherwise dominate the figure.
//  2. heartbeat-only CPU of two paired agents over 60 s, measured by the two-computer rig in
//     network namespaces (needs root; skipped otherwise). BENCH_HEARTBEAT_SECONDS shortens it.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "global/globals.h"
#include "lib/runtime.h"
#include "platform/fake/fake_app_handle.h"
#include "service/remote_desk/session/discovery.h"
#include "service/remote_desk/session/event_loop.h"
#include "service/remote_desk/session/pairing.h"
#include "service/remote_desk/session/state.h"
#include "service/tcp/udp_server.h"

// Handed to posix_spawn below so the rig runs with this process's environment.
extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

// Notes when the next "notify" reaches the shell (the shared fake handle's observer).
class EmitClock {
 public:
  // Called from the fake handle's observer on every emit; the count and the time are changed under
  // the mutex and all waiters are woken.
  void note() {
    std::lock_guard lk(m_);
    ++count_;
    at_ = Clock::now();
    cv_.notify_all();
  }
  // Waits up to 5 s for the count to pass `seen` and returns the time of the latest emit even on a
  // timeout, so the caller must check count() afterwards.
  Clock::time_point wait_next(int seen) {
    std::unique_lock lk(m_);
    cv_.wait_for(lk, std::chrono::seconds(5), [&] { return count_ > seen; });
    return at_;
  }
  int count() {
    std::lock_guard lk(m_);
    return count_;
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  int count_ = 0;
  Clock::time_point at_;
};

// Every emit of the fake app handle is timed, and discovery and the session sender are replaced by
// lambdas that do nothing, the sender returning a default Status.
int pair_request_latency() {
  using namespace service::remote_desk;
  auto handle = std::make_shared<EmitClock>();
  platform::fake::FakeAppHandle::Observer observer;
  observer.on_emit = [handle](const platform::fake::FakeAppHandle::Emitted&) { handle->note(); };
  observer.on_call = [](const std::string&) {};
  platform::set_app_handle(std::make_shared<platform::fake::FakeAppHandle>(std::move(observer)));
  set_discovery_override([](bool) {});
  set_session_sender([](std::string, std::string) -> boost::asio::awaitable<lib::Status> { co_return lib::Status{}; });

  service::tcp::UdpServer server("127.0.0.1:0", lib::Runtime::global().executor(), {});
  if (auto err = server.run(); !err.ok()) {
    std::printf("pair request latency: cannot bind loopback endpoint: %s\n", err.error().c_str());
    return 1;
  }
  // The session loop reads the server's peer events and its strangers' intake, as it does in the
  // agent.
  lib::Runtime::global().spawn(watch_udp_evt(server.subscribe_peer(), server.strangers_intake()), "bench loop");

  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The server was bound to port 0, so the port the datagrams go to is read back from its
  // endpoint.
  to.sin_port = htons(server.local_endpoint()->port());
  const std::string datagram =
      R"({"evt_type":"RemoteDesk","evt_data":{"evt_type":"RequestPair","evt_data":{"monitors":[{"width":1920,"height":1080,"is_primary":true,"index":0}],)"
      R"("os_info":"Linux 6","screen_resolution":{"width":1920,"height":1080},"addr":"","name":"bench","device_id":"0b6f5a52-1f7e-4a61-9a43-5d3f1f0e0c11",)"
      R"("session_id":"1-1","dir":"Right","automatic":true}},"source_addr":""})";

  // The first 200 rounds are sent and awaited but never recorded.
  const int warmup = 200, rounds = 5000;
  std::vector<double> us;
  us.reserve(rounds);
  for (int i = 0; i < warmup + rounds; ++i) {
    // The pairing state is cleared each round so every request meets the same starting state.
    clear_pairing();
    // The count is taken before the send, so wait_next waits only for an emit that follows this
    // datagram.
    const int seen = handle->count();
    const auto t0 = Clock::now();
    ::sendto(fd, datagram.data(), datagram.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    const auto t1 = handle->wait_next(seen);
    // The count did not move, so wait_next timed out and t1 is stale.
    if (handle->count() <= seen) {
      std::printf("pair request latency: no report within 5 s\n");
      ::close(fd);
      return 1;
    }
    if (i >= warmup) us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
  }
  ::close(fd);
  // With 5,000 samples, p50 is the value at index 2,500 and p99 the one at index 4,950 of the
  // sorted list.
  std::sort(us.begin(), us.end());
  std::printf("pair request -> RDP notify: %d rounds, p50 %.1f us, p99 %.1f us\n", rounds, us[us.size() / 2],
              us[us.size() * 99 / 100]);
  server.stop();
  return 0;
}

int heartbeat_cpu() {
  // The build directory is the grandparent of this binary's own path, so the rig and the agent are
  // found beside it.
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe");
  const auto build = self.parent_path().parent_path();
  const auto rig = build / "tests" / "twohost" / "twohost_test";
  const auto agent = build / "tests" / "agent" / "session_agent";
  if (!std::filesystem::exists(rig) || !std::filesystem::exists(agent)) {
    std::printf("heartbeat CPU: skipped (build twohost_test and session_agent first)\n");
    return 0;
  }
  const char* secs = std::getenv("BENCH_HEARTBEAT_SECONDS");
  std::string seconds = secs ? secs : "60";
  std::vector<std::string> argv = {rig.string(), "--heartbeat-cpu", seconds, agent.string()};
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  pid_t pid;
  if (posix_spawn(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) return 1;
  int status = 0;
  waitpid(pid, &status, 0);
  // A child killed by a signal counts as exit code 1.
  const int rc = WIFEXITED(status) ? WEXITSTATUS(status) : 1;
  // A rig exit of 77 is taken as 0, so a skipped run does not fail the bench.
  return rc == 77 ? 0 : rc;
}

}  // namespace

int main() {
  int rc = pair_request_latency();
  // Flushed before the child starts, so this output comes ahead of anything the rig prints to the
  // same stdout.
  std::fflush(stdout);
  rc |= heartbeat_cpu();
  // Ends the process at once, without static destructors or atexit handlers, while the global
  // runtime is still up.
  std::_Exit(rc);
}
