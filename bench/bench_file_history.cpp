// File-transfer history under a burst of failures: a peer repeats FileStart (with a 60 KB name)
// and a chunk that is not Base64 as fast as the session loop takes them, 5,000 times, while the
// history is written to a folder on the build's disk. Meanwhile the page asks for a command every
// 25 ms (get_plat, answered on the blocking pool as the page's bridge runs it: what it measures is
// the wait for the pool, not the command's own work) and the user cancels an
// incoming transfer every 150 ms. Printed: the burst's rate, how long the page command and the
// cancel took to be answered / shown (goals: under 100 ms and 200 ms), and what the history
// writer's queue held at most.
#include <unistd.h>

#include <boost/asio/detached.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "commands/dispatcher.h"
#include "commands/register.h"
#include "global/globals.h"
#include "lib/runtime.h"
#include "platform/fake/fake_app_handle.h"
#include "service/init/install.h"
#include "service/remote_desk/files/file_msg.h"
#include "service/remote_desk/files/history.h"
#include "service/remote_desk/files/router.h"
#include "service/remote_desk/session/event_loop.h"
#include "service/remote_desk/session/pairing.h"
#include "service/remote_desk/session/protocol.h"
#include "service/remote_desk/session/session.h"
#include "types/udp_fast_path.h"

namespace {

namespace rd = service::remote_desk;
using Clock = std::chrono::steady_clock;

constexpr const char* kPeer = "10.0.0.2";
constexpr const char* kPeerDevice = "5f0e6a4c-8e0b-4a43-9b0c-2d3e4f5a6b7c";
constexpr int kFailures = 5000;

double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

// When each incoming transfer's "cancelled" report reached the shell.
class CancelSeen {
 public:
  void note(const std::string& payload) {
    if (payload.find("cancelled") == std::string::npos) return;
    const auto at = payload.find("\"cancel-");
    if (at == std::string::npos) return;
    const auto end = payload.find('"', at + 1);
    std::lock_guard lk(m_);
    seen_.emplace(payload.substr(at + 1, end - at - 1), Clock::now());
    cv_.notify_all();
  }
  std::optional<Clock::time_point> wait(const std::string& id, std::chrono::seconds limit) {
    std::unique_lock lk(m_);
    cv_.wait_for(lk, limit, [&] { return seen_.count(id) > 0; });
    auto it = seen_.find(id);
    if (it == seen_.end()) return std::nullopt;
    return it->second;
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::map<std::string, Clock::time_point> seen_;
};

// A page command as the page's bridge runs it (on the blocking pool); answers when it was answered.
struct Answer {
  std::mutex m;
  std::condition_variable cv;
  bool done = false;
  Clock::time_point at;
};
std::shared_ptr<Answer> page_command(const std::string& name, sjson::OJson args) {
  auto answer = std::make_shared<Answer>();
  boost::asio::post(lib::Runtime::global().blocking_pool(), [name, args = std::move(args), answer]() mutable {
    (void)commands::command_dispatcher(name, std::move(args), [answer](commands::CommandResult) {
      std::lock_guard lk(answer->m);
      if (answer->done) return;
      answer->done = true;
      answer->at = Clock::now();
      answer->cv.notify_all();
    });
  });
  return answer;
}
std::optional<Clock::time_point> wait_answer(Answer& a, std::chrono::seconds limit) {
  std::unique_lock lk(a.m);
  a.cv.wait_for(lk, limit, [&] { return a.done; });
  if (!a.done) return std::nullopt;
  return a.at;
}

// The session loop: hands each message to the file service as the loop does.
template <class P>
void peer_says(boost::asio::io_context& io, rd::RdpNotifyType type, const P& payload) {
  types::GlobalUdpEvent ev = types::read_udp_datagram(rd::session_datagram_text(rd::rdp_notify_value(type, payload)));
  ev.source_addr = kPeer;
  boost::asio::co_spawn(io, rd::handle_udp_event(ev), boost::asio::detached);
  io.run();
  io.restart();
}

struct Figures {
  double burst_ms = 0;
  std::vector<double> page_ms;
  std::vector<double> cancel_ms;
  int page_unanswered = 0;
  int cancel_unseen = 0;
  std::size_t queue_peak_bytes = 0;
  std::size_t queue_peak_records = 0;
};

void print_spread(const char* what, std::vector<double> v, int missing, double goal) {
  if (v.empty()) {
    std::printf("  %-28s none answered (%d missing)\n", what, missing);
    return;
  }
  std::sort(v.begin(), v.end());
  std::printf("  %-28s n=%zu p50 %.1f ms, p99 %.1f ms, max %.1f ms%s (goal < %.0f ms)%s\n", what, v.size(),
              v[v.size() / 2], v[v.size() * 99 / 100], v.back(), missing ? " + unanswered" : "", goal,
              missing == 0 && v.back() < goal ? "" : "  <-- over the goal");
}

}  // namespace

int main() {
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe");
  const auto dir = self.parent_path() / ("file-history-bench-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir / "in");
  global::set_data_dir_for_tests(dir / "data");
  global::set_RDP_FILE_FOLDER(dir / "in");

  auto cancels = std::make_shared<CancelSeen>();
  platform::fake::FakeAppHandle::Observer observer;
  observer.on_emit = [cancels](const platform::fake::FakeAppHandle::Emitted& e) { cancels->note(e.payload); };
  observer.on_call = [](const std::string&) {};
  platform::set_app_handle(std::make_shared<platform::fake::FakeAppHandle>(std::move(observer)));

  rd::set_session_sender(
      [](std::string, std::string) -> boost::asio::awaitable<lib::Status> { co_return lib::Status{}; });
  rd::set_session_batch_sender(nullptr);
  rd::SessionMessageHandlers handlers;
  handlers.file = rd::handle_file_message;
  handlers.file_data = rd::handle_file_data;
  rd::add_session_message_handlers(std::move(handlers));
  service::init::install_command_bodies();
  commands::register_all_commands();
  rd::RDP_CONF().write([](rd::RdpConf& c) {
    c.peer.addr = kPeer;
    c.peer.device_id = kPeerDevice;
    c.peer.name = "bench-peer";
  });

  Figures f;
  std::atomic<bool> burst_done{false};
  std::atomic<int> cancel_index{0};
  std::mutex loop_mutex;  // the loop handles one message at a time
  boost::asio::io_context loop_io;

  // The transfers the user cancels: started before the burst.
  constexpr int kCancels = 12;
  {
    std::lock_guard lk(loop_mutex);
    for (int i = 0; i < kCancels; ++i) {
      const std::string id = "cancel-" + std::to_string(i);
      peer_says(loop_io, rd::RdpNotifyType::FileStart, rd::FileStartMsg{id, id + ".bin", 100, 100 * 1152, id});
    }
  }

  const std::string name(60'000, 'n');
  const auto burst_start = Clock::now();
  std::thread peer([&] {
    for (int i = 0; i < kFailures; ++i) {
      const std::string id = "burst-" + std::to_string(i);
      std::lock_guard lk(loop_mutex);
      peer_says(loop_io, rd::RdpNotifyType::FileStart, rd::FileStartMsg{id, name, 1, 3, id});
      peer_says(loop_io, rd::RdpNotifyType::FileData, rd::FileDataMsg{id, 0, "ABCDE"});
    }
    f.burst_ms = ms_since(burst_start);
    burst_done = true;
  });
  std::thread page([&] {
    while (!burst_done) {
      const auto t0 = Clock::now();
      auto a = page_command("get_plat", sjson::OJson::object());
      if (auto at = wait_answer(*a, std::chrono::seconds(30))) {
        f.page_ms.push_back(std::chrono::duration<double, std::milli>(*at - t0).count());
      } else {
        ++f.page_unanswered;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
  });
  std::thread user([&] {
    while (!burst_done && cancel_index < kCancels) {
      std::this_thread::sleep_for(std::chrono::milliseconds(150));
      const std::string id = "cancel-" + std::to_string(cancel_index++);
      const auto t0 = Clock::now();
      (void)page_command("cancel_file_transfer", {{"id", id}});
      if (auto at = cancels->wait(id, std::chrono::seconds(30))) {
        f.cancel_ms.push_back(std::chrono::duration<double, std::milli>(*at - t0).count());
      } else {
        ++f.cancel_unseen;
      }
    }
  });
  while (!burst_done) {
    const auto q = rd::file_transfer_history_queue();
    f.queue_peak_bytes = std::max(f.queue_peak_bytes, q.bytes);
    f.queue_peak_records = std::max(f.queue_peak_records, q.records);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  peer.join();
  page.join();
  user.join();
  const auto drain_start = Clock::now();
  rd::wait_for_file_transfer_history_writer_idle();
  const double drain_ms = ms_since(drain_start);

  std::printf("file history under %d peer failures (60 KB names), history on %s:\n", kFailures, dir.c_str());
  std::printf("  burst                        %.0f ms (%.0f failures/s)\n", f.burst_ms,
              kFailures * 1000.0 / std::max(f.burst_ms, 1.0));
  print_spread("page command answered in", f.page_ms, f.page_unanswered, 100);
  print_spread("user's cancel shown in", f.cancel_ms, f.cancel_unseen, 200);
  std::printf("  history queue at most        %zu records, %.0f KB; written %.0f ms after the burst\n",
              f.queue_peak_records, f.queue_peak_bytes / 1024.0, drain_ms);
  std::fflush(stdout);
  rd::stop_file_transfer_history_writer();
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  std::_Exit(0);
}
