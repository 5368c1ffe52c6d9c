// File-transfer history under a burst of failures: a peer repeats FileStart (with a 60 KB name)
// and a chunk that is not Base64 as fast as the session loop takes them, 5,000 times, while the
// history is written to a folder on the build's disk. The page reloads the history on every final
// report (get_file_transfer_history on the blocking pool, as the page's bridge runs it), in two
// rounds: once per report (what the page did), then as the page does now (one read in flight, at
// most one after it). Meanwhile the page asks for a command every 25 ms (get_plat: what it
// measures is the wait for the pool, not the command's own work) until the burst and its reloads
// are over, and the user cancels an incoming transfer every 150 ms. Printed per round: the burst's
// rate, how long the page command and the cancel took to be answered / shown (goals: under 100 ms
// and 200 ms), the reloads made and how long they took, and what the history writer's queue held
// at most.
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

// The page's reloads of the history on final reports: one per report, or coalesced as the page
// makes them (one read in flight, and one more after it whatever number of reports came).
class Reloader {
 public:
  enum class Mode { Off, EachReport, Coalesced };

  void set_mode(Mode m) {
    std::lock_guard lk(m_);
    mode_ = m;
  }
  void on_payload(const std::string& payload) {
    if (payload.find("FileTransfer") == std::string::npos) return;
    bool final = false;
    try {
      auto j = sjson::parse_untyped(payload);
      if (j["evt_type"] != "FileTransfer") return;
      const auto status = j["evt_data"]["status"].get<std::string>();
      final = status == "completed" || status == "failed" || status == "cancelled";
    } catch (const std::exception&) {
      return;  // not a transfer report
    }
    if (!final) return;
    std::lock_guard lk(m_);
    if (mode_ == Mode::Off) return;
    if (mode_ == Mode::Coalesced && in_flight_ > 0) {
      again_ = true;
      return;
    }
    start_locked();
  }
  // Waits until every reload made has been answered.
  bool wait_quiet(std::chrono::seconds limit) {
    std::unique_lock lk(m_);
    return cv_.wait_for(lk, limit, [&] { return in_flight_ == 0 && !again_; });
  }
  bool quiet() {
    std::lock_guard lk(m_);
    return in_flight_ == 0 && !again_;
  }
  // The reloads made since the last call and how long each took to be answered.
  std::pair<int, std::vector<double>> take() {
    std::lock_guard lk(m_);
    auto out = std::make_pair(made_, std::move(answered_ms_));
    made_ = 0;
    answered_ms_.clear();
    return out;
  }

 private:
  void start_locked() {
    ++in_flight_;
    ++made_;
    const auto t0 = Clock::now();
    boost::asio::post(lib::Runtime::global().blocking_pool(), [this, t0] {
      auto once = std::make_shared<std::once_flag>();
      const bool handled = commands::command_dispatcher(
          "get_file_transfer_history", {{"deviceId", kPeerDevice}},
          [this, t0, once](commands::CommandResult) { std::call_once(*once, [&] { answered(t0); }); });
      if (!handled) std::call_once(*once, [&] { answered(t0); });
    });
  }
  void answered(Clock::time_point t0) {
    std::lock_guard lk(m_);
    answered_ms_.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    --in_flight_;
    if (mode_ == Mode::Coalesced && again_ && in_flight_ == 0) {
      again_ = false;
      start_locked();
    }
    cv_.notify_all();
  }

  std::mutex m_;
  std::condition_variable cv_;
  Mode mode_ = Mode::Off;
  int in_flight_ = 0;
  bool again_ = false;
  int made_ = 0;
  std::vector<double> answered_ms_;
};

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
  if (goal <= 0) {
    std::printf("  %-28s n=%zu p50 %.1f ms, p99 %.1f ms, max %.1f ms\n", what, v.size(), v[v.size() / 2],
                v[v.size() * 99 / 100], v.back());
    return;
  }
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
  auto reloads = std::make_shared<Reloader>();
  platform::fake::FakeAppHandle::Observer observer;
  observer.on_emit = [cancels, reloads](const platform::fake::FakeAppHandle::Emitted& e) {
    cancels->note(e.payload);
    reloads->on_payload(e.payload);
  };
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

  std::mutex loop_mutex;  // the loop handles one message at a time
  boost::asio::io_context loop_io;
  const std::string name(60'000, 'n');

  struct Round {
    const char* what;
    Reloader::Mode mode;
    const char* prefix;
  } rounds[] = {
      {"a reload per final report", Reloader::Mode::EachReport, "each"},
      {"reloads as the page makes them (one in flight, one after)", Reloader::Mode::Coalesced, "coalesced"},
  };
  std::printf("file history under %d peer failures (60 KB names), history on %s:\n", kFailures, dir.c_str());
  for (const auto& round : rounds) {
    Figures f;
    std::atomic<bool> burst_done{false};
    std::atomic<bool> round_done{false};
    std::atomic<int> cancel_index{0};
    // The transfers the user cancels: started before the burst.
    constexpr int kCancels = 12;
    const std::string cancel_prefix = std::string("cancel-") + round.prefix + "-";
    {
      std::lock_guard lk(loop_mutex);
      for (int i = 0; i < kCancels; ++i) {
        const std::string id = cancel_prefix + std::to_string(i);
        peer_says(loop_io, rd::RdpNotifyType::FileStart, rd::FileStartMsg{id, id + ".bin", 100, 100 * 1152, id});
      }
    }
    reloads->set_mode(round.mode);
    (void)reloads->take();

    const auto burst_start = Clock::now();
    std::thread peer([&] {
      for (int i = 0; i < kFailures; ++i) {
        const std::string id = std::string("burst-") + round.prefix + "-" + std::to_string(i);
        std::lock_guard lk(loop_mutex);
        peer_says(loop_io, rd::RdpNotifyType::FileStart, rd::FileStartMsg{id, name, 1, 3, id});
        peer_says(loop_io, rd::RdpNotifyType::FileData, rd::FileDataMsg{id, 0, "ABCDE"});
      }
      f.burst_ms = ms_since(burst_start);
      burst_done = true;
    });
    // Until the burst and the reloads it caused are over (at most two minutes after the burst).
    std::thread page([&] {
      while (!round_done) {
        const auto t0 = Clock::now();
        auto a = page_command("get_plat", sjson::OJson::object());
        if (auto at = wait_answer(*a, std::chrono::seconds(120))) {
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
        const std::string id = cancel_prefix + std::to_string(cancel_index++);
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
    const auto drain_start = Clock::now();
    const bool reloads_done = reloads->wait_quiet(std::chrono::seconds(120));
    const double reloads_after_ms = ms_since(drain_start);
    round_done = true;
    page.join();
    user.join();
    reloads->set_mode(Reloader::Mode::Off);
    rd::wait_for_file_transfer_history_writer_idle();
    const double drain_ms = ms_since(drain_start);
    auto [made, reload_ms] = reloads->take();

    std::printf("round: %s\n", round.what);
    std::printf("  burst                        %.0f ms (%.0f failures/s)\n", f.burst_ms,
                kFailures * 1000.0 / std::max(f.burst_ms, 1.0));
    print_spread("page command answered in", f.page_ms, f.page_unanswered, 100);
    print_spread("user's cancel shown in", f.cancel_ms, f.cancel_unseen, 200);
    std::printf("  reloads made                 %d; all answered %.0f ms after the burst%s\n", made, reloads_after_ms,
                reloads_done ? "" : " (gave up waiting)");
    print_spread("a reload answered in", reload_ms, 0, 0);
    std::printf("  history queue at most        %zu records, %.0f KB; written %.0f ms after the burst\n",
                f.queue_peak_records, f.queue_peak_bytes / 1024.0, drain_ms);
    std::fflush(stdout);
  }
  rd::stop_file_transfer_history_writer();
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  std::_Exit(0);
}
