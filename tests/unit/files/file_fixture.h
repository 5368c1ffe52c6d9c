#pragma once
// Set-up of the file-transfer tests: the session fixture (recording shell, no network), a private
// data and receive folder, virtual time (pauses and time-outs advance the fake clock), and a wire
// that records every datagram with the fake instant it left at and hands it to a scripted peer or
// back into this process's own receiver (a loopback).
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>

#include "global/globals.h"
#include "lib/runtime.h"
#include "service/remote_desk/files/commands.h"
#include "service/remote_desk/files/events.h"
#include "service/remote_desk/files/file_msg.h"
#include "service/remote_desk/files/history.h"
#include "service/remote_desk/files/receiver.h"
#include "service/remote_desk/files/router.h"
#include "service/remote_desk/files/sender.h"
#include "service/remote_desk/session/inline_reader.h"
#include "support/gate.h"
#include "types/udp_fast_path.h"
#include "unit/sessions/fixture.h"
#include "utils/base64.h"

namespace files_test {

namespace rd = service::remote_desk;

// Reset hooks that only end file transfers, with `terminate` (the file service's own by default).
inline rd::ResetHooks transfer_reset_hooks(
    std::function<void(const std::string&)> terminate = rd::terminate_file_transfers_for_disconnect) {
  rd::ResetHooks hooks;
  hooks.terminate_file_transfers = std::move(terminate);
  return hooks;
}
using namespace std::chrono_literals;

inline constexpr const char* kPeer = "10.0.0.2";
inline constexpr const char* kPeerDevice = "5f0e6a4c-8e0b-4a43-9b0c-2d3e4f5a6b7c";

struct WireRecord {
  sjson::Json msg;  // {"evt_type", "evt_data"}
  rd::MonoInstant at;
  std::string kind() const { return msg["evt_type"].get<std::string>(); }
  const sjson::Json& data() const { return msg["evt_data"]; }
};

struct Wire {
  std::mutex m;
  std::vector<WireRecord> sent;
  // Called for each datagram as it leaves (may answer through the sender's handlers); true: lost.
  std::function<bool(const WireRecord&)> drop;
  std::function<void(const WireRecord&)> peer;
  bool loopback = false;
};

inline Wire& wire() {
  static Wire w;
  return w;
}

// A folder of this process's own, made new: a folder named after the process id may be one an
// earlier process of the same id left, with its history files in it.
inline std::filesystem::path test_root() {
  static const auto root = [] {
    std::string tmpl = (std::filesystem::temp_directory_path() / "files-test-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp: " + std::string(std::strerror(errno)));
    const std::filesystem::path dir = tmpl;
    global::set_data_dir_for_tests(dir / "data");
    return dir;
  }();
  return root;
}

// Holds the history store's lock on a thread of its own until release() (or the end of the scope),
// as a history write stuck on a slow disk would.
class HistoryHeld {
 public:
  HistoryHeld() {
    thread_ = std::thread([this] { rd::run_file_transfer_history_locked_for_tests([this] { gate_.pass(); }); });
    gate_.wait_until_inside();
  }
  ~HistoryHeld() { release(); }
  void release() {
    gate_.release();
    if (thread_.joinable()) thread_.join();
  }

 private:
  testsupport::Gate gate_;
  std::thread thread_;
};

// Runs `fn` on a thread of its own; done() tells whether it returned.
class Background {
 public:
  explicit Background(std::function<void()> fn)
      : thread_([this, fn = std::move(fn)] {
          fn();
          done_.store(true);
        }) {}
  ~Background() { join(); }
  bool done() const { return done_.load(); }
  void join() {
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::atomic<bool> done_{false};
  std::thread thread_;
};

class FileTest : public sessions_test::SessionTest {
 protected:
  void SetUp() override {
    SessionTest::SetUp();
    rd::SessionMessageHandlers handlers;
    handlers.file = rd::handle_file_message;
    handlers.file_data = rd::handle_file_data;
    rd::add_session_message_handlers(std::move(handlers));
    rd::add_reset_hooks(transfer_reset_hooks());
    rd::clear_file_transfer_memory_for_tests();
    rd::set_fake_clock(rd::MonoInstant(std::chrono::hours(1000)));
    rd::set_file_transfer_virtual_time(true);
    rd::reopen_file_transfer_history_writer_for_tests();  // the last test's end stopped it
    folder_ = test_root() / ::testing::UnitTest::GetInstance()->current_test_info()->name();
    std::filesystem::remove_all(folder_);
    global::set_RDP_FILE_FOLDER(folder_ / "in");
    {
      auto& w = wire();
      std::lock_guard lk(w.m);
      w.sent.clear();
      w.drop = nullptr;
      w.peer = nullptr;
      w.loopback = false;
    }
    rd::set_session_batch_sender(nullptr);  // every datagram goes through the recording sender
    rd::set_session_sender([](std::string dest, std::string datagram) -> boost::asio::awaitable<lib::Status> {
      WireRecord rec{sjson::parse_untyped(datagram)["evt_data"], rd::mono_now()};
      auto& w = wire();
      std::function<bool(const WireRecord&)> drop;
      std::function<void(const WireRecord&)> peer;
      bool loopback;
      {
        std::lock_guard lk(w.m);
        w.sent.push_back(rec);
        drop = w.drop;
        peer = w.peer;
        loopback = w.loopback;
      }
      if (drop && drop(rec)) co_return lib::Status{};
      if (peer) peer(rec);
      if (loopback) {
        const rd::RdpNotify n = rd::read_rdp_notify(rec.msg);
        const std::string source = kPeer;
        co_await rd::handle_file_message(n, source);
      }
      co_return lib::Status{};
    });
    rd::RDP_CONF().write([](rd::RdpConf& c) {
      c.peer.addr = kPeer;
      c.peer.device_id = kPeerDevice;
      c.peer.name = "peer-pc";
    });
  }
  void TearDown() override {
    rd::reset_session_for_tests("test_teardown");
    // Nothing of this test may still run into the next one (it would move the fake clock).
    EXPECT_TRUE(eventually([] { return rd::running_file_tasks() == 0; })) << "file tasks left running";
    rd::hold_file_writer_for_tests(false);
    rd::set_file_writer_queue_limit_for_tests(rd::kWriterQueueBytes);
    rd::wait_for_file_writer_idle();
    // The history writer ends with each test (writing what waits) and is opened again by the
    // next: no thread of a test outlives it.
    rd::hold_file_transfer_history_writer_for_tests(false);
    rd::stop_file_transfer_history_writer(std::chrono::seconds(30));
    rd::set_file_transfer_virtual_time(false);
    SessionTest::TearDown();
  }

  static std::vector<WireRecord> sent_records() {
    std::lock_guard lk(wire().m);
    return wire().sent;
  }
  static std::vector<WireRecord> sent_of(const std::string& kind) {
    std::vector<WireRecord> out;
    for (auto& r : sent_records())
      if (r.kind() == kind) out.push_back(r);
    return out;
  }
  static void set_peer_script(std::function<void(const WireRecord&)> peer) {
    std::lock_guard lk(wire().m);
    wire().peer = std::move(peer);
  }
  static void set_drop(std::function<bool(const WireRecord&)> drop) {
    std::lock_guard lk(wire().m);
    wire().drop = std::move(drop);
  }
  static void set_loopback(bool on) {
    std::lock_guard lk(wire().m);
    wire().loopback = on;
  }

  std::vector<sjson::Json> transfer_events(const std::string& direction = "") const {
    std::vector<sjson::Json> out;
    for (auto& e : notify_of_type("FileTransfer"))
      if (direction.empty() || e["direction"] == direction) out.push_back(e);
    return out;
  }
  std::optional<sjson::Json> final_event(const std::string& direction) const {
    for (auto& e : transfer_events(direction)) {
      const auto s = e["status"].get<std::string>();
      if (s == "completed" || s == "failed" || s == "cancelled") return e;
    }
    return std::nullopt;
  }
  // Waits (real time) until the predicate holds.
  static bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds limit = 30s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      if (pred()) return true;
      std::this_thread::sleep_for(2ms);
    }
    return pred();
  }
  // Waits (real time) for the final report of transfer `id` in `direction`; none when it never came.
  std::optional<sjson::Json> wait_final_of(const std::string& direction, const std::string& id) const {
    std::optional<sjson::Json> fin;
    eventually([&] {
      for (auto& e : transfer_events(direction)) {
        const auto s = e["status"].get<std::string>();
        if (e["id"] == id && (s == "completed" || s == "failed" || s == "cancelled")) fin = e;
      }
      return fin.has_value();
    });
    return fin;
  }
  // Waits for the final report of `direction`, then for the transfer's tasks to end (the sender
  // may still be repeating FileEnd when the result arrives).
  bool wait_final(const std::string& direction) const {
    const bool seen = eventually([&] { return final_event(direction).has_value(); });
    eventually([] { return rd::running_file_tasks() == 0; });
    return seen;
  }

  std::filesystem::path write_source(const std::string& name, const std::string& bytes) const {
    std::filesystem::create_directories(folder_ / "out");
    const auto p = folder_ / "out" / name;
    std::ofstream(p, std::ios::binary) << bytes;
    return p;
  }
  static std::string random_bytes(std::size_t n, unsigned seed = 7) {
    std::mt19937 gen(seed);
    std::string s(n, '\0');
    for (auto& c : s) c = static_cast<char>(gen() & 0xff);
    return s;
  }
  static std::string read_all(const std::filesystem::path& p) {
    std::ifstream f(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
  }
  std::vector<std::string> folder_entries() const {
    std::vector<std::string> out;
    std::error_code ec;
    for (auto& e : std::filesystem::directory_iterator(folder_ / "in", ec)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }

  // Delivers one file message to the receiver from the peer as the endpoint reads it (FileData of
  // the written shape by the fast reader) and the session loop hands it on.
  template <class P>
  void peer_says(rd::RdpNotifyType type, const P& payload) {
    says_from(kPeer, type, payload);
  }
  // The same from any address; answers whether the fast reader took it.
  template <class P>
  bool says_from(const std::string& source, rd::RdpNotifyType type, const P& payload) {
    types::GlobalUdpEvent ev = types::read_udp_datagram(rd::session_datagram_text(rd::rdp_notify_value(type, payload)));
    ev.source_addr = source;
    boost::asio::io_context io;
    boost::asio::co_spawn(io, rd::handle_udp_event(ev), boost::asio::detached);
    io.run();
    return ev.file_data.has_value();
  }

  std::filesystem::path folder_;
};

// A peer that acknowledges every batch as complete and answers FileEnd with a success when
// `answer_result`.
inline std::function<void(const WireRecord&)> willing_peer(bool answer_result = true) {
  return [answer_result](const WireRecord& r) {
    if (r.kind() == "FileBatchEnd") {
      auto m = rd::read_file_payload<rd::FileBatchEndMsg>(r.data());
      rd::on_file_batch_ack(rd::FileBatchAckMsg{m.id, m.start, m.end, {}});
    } else if (r.kind() == "FileEnd" && answer_result) {
      rd::on_file_result(rd::FileResultMsg{r.data().get<std::string>(), true, std::nullopt});
    }
  };
}

// A received file's history record as the history tests write them; `name_bytes` makes its name
// that long.
inline rd::FileTransferHistoryRecord history_record(const std::string& id, std::uint64_t completed_at,
                                                    const std::string& device = kPeerDevice,
                                                    std::size_t name_bytes = 0) {
  rd::FileTransferHistoryRecord r;
  r.id = id;
  r.name = name_bytes ? std::string(name_bytes, 'n') : id + ".bin";
  r.path = "/tmp/" + id + ".bin";
  r.direction = "receive";
  r.status = "received";
  r.completed_at = completed_at;
  r.device_id = device;
  r.device_name = "peer-pc";
  return r;
}

// The ids of a device's history as the page reads it, newest first.
inline std::vector<std::string> history_ids(const std::string& device = kPeerDevice) {
  auto read = rd::get_file_transfer_history(device);
  EXPECT_TRUE(read.ok()) << read.error();
  std::vector<std::string> out;
  if (read.ok())
    for (auto& r : *read) out.push_back(r.id);
  return out;
}

}  // namespace files_test
