#pragma once
// Shared set-up for the session tests: a fresh session with a recording sender, a recording
// discovery switch (nothing reaches the network), a recording shell and screen locker.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "commands/dispatcher.h"
#include "commands/rdp_history_store.h"
#include "global/globals.h"
#include "platform/fake/fake_app_handle.h"
#include "platform/fake/fake_screen_locker.h"
#include "service/remote_desk/session/clock.h"
#include "service/remote_desk/session/discovery.h"
#include "service/remote_desk/session/event_loop.h"
#include "service/remote_desk/session/liveness.h"
#include "service/remote_desk/session/pairing.h"
#include "service/remote_desk/session/reset.h"
#include "service/remote_desk/session/session.h"
#include "service/remote_desk/session/session_commands.h"
#include "service/remote_desk/session/state.h"
#include "utils/sjson.h"

namespace sessions_test {

// A pairing request as a peer sends it (the address it claims is not the one used).
inline const char* kPairRequest =
    R"({"evt_type":"RequestPair","evt_data":{"monitors":[],"os_info":"Linux 6","addr":"1.2.3.4","name":"peer",)"
    R"("device_id":"d-1","session_id":"s-1","dir":"Right","trust_uuid":"t-9","automatic":false}})";

// Polls (real time, a generous bound for a busy machine) until the predicate holds.
inline bool eventually(const std::function<bool()>& pred) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return pred();
}

// One session message as its JSON text.
inline std::string msg(const std::string& kind, const std::string& payload_json = "\"\"") {
  return R"({"evt_type":")" + kind + R"(","evt_data":)" + payload_json + "}";
}

struct Sent {
  std::string dest;
  std::string datagram;
  sjson::Json message() const { return sjson::parse_untyped(datagram)["evt_data"]; }
};

struct Recorder {
  std::mutex m;
  std::vector<Sent> sent;      // both ways of sending, in order
  std::vector<Sent> sent_now;  // of them, those sent without waiting
  std::vector<Sent> answers;   // of them, the answers to computers that are not the peer
  std::vector<bool> discovery;
  bool fail_sends = false;
  // Runs inside each awaited send, after it was recorded: what arrives while a send is out.
  std::function<void(const Sent&)> during_send;
};

// Each test gets a fresh session (recording sender, discovery stop through the recording switch,
// no pauses), a fresh shell, a fresh screen locker, no reset hooks and an empty data folder of its
// own (the connection history the pairing commands read).
class SessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    using namespace service::remote_desk;
    std::string tmpl = (std::filesystem::temp_directory_path() / "sessions-test-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    data_root_ = tmpl;
    global::set_data_dir_for_tests(data_root_ / "data");
    install_session(make_session(recorder_));
    set_discovery_override([rec = recorder_](bool on) {
      std::lock_guard lk(rec->m);
      rec->discovery.push_back(on);
    });
    clear_reset_hooks_for_tests();
    platform::set_app_handle(app_);
    platform::set_screen_locker(locker_);
  }
  void TearDown() override {
    platform::set_app_handle(nullptr);
    platform::set_screen_locker(nullptr);
    commands::rdp_history::reset_lock_for_tests();
    std::error_code ec;
    std::filesystem::remove_all(data_root_, ec);
  }

  // A connection-history record, as the page writes it: `type` "active" holds the credential the
  // other computer issued to this one, stored with the address of the session that made it.
  static void record_history(const std::string& device_id, const std::string& addr, const std::string& token,
                             const std::string& type = "active") {
    commands::rdp_history::ConnectionHistoryDevice device;
    device.device_id = device_id;
    device.name = "peer";
    device.addr = addr;
    device.os_info = "Linux 6";
    device.trusted = type == "passive";
    device.trust_uuid = token;
    device.connection_type = type;
    ASSERT_TRUE(commands::rdp_history::record_connection(device).ok);
  }
  const std::filesystem::path& data_root() const { return data_root_; }

  // A session whose sends are recorded in `rec` (no pauses, discovery stopped through the switch).
  // Two of them, installed in turn (install_session), are two computers' back ends in one process.
  static std::shared_ptr<service::remote_desk::SessionState> make_session(std::shared_ptr<Recorder> rec) {
    using namespace service::remote_desk;
    SessionSeams seams;
    seams.sender = [rec](std::string dest, std::string datagram) -> boost::asio::awaitable<lib::Status> {
      std::function<void(const Sent&)> during;
      bool fail = false;
      {
        std::lock_guard lk(rec->m);
        rec->sent.push_back({dest, datagram});
        during = rec->during_send;
        fail = rec->fail_sends;
      }
      if (during) during(Sent{dest, datagram});
      co_return fail ? lib::fail("send failed") : lib::Status{};
    };
    seams.send_now = [rec](std::string_view dest, std::string_view datagram) -> lib::Status {
      std::lock_guard lk(rec->m);
      rec->sent.push_back({std::string(dest), std::string(datagram)});
      rec->sent_now.push_back(rec->sent.back());
      return rec->fail_sends ? lib::fail("send failed") : lib::Status{};
    };
    seams.answer = [rec](std::string_view dest, std::string_view datagram) -> lib::Status {
      std::lock_guard lk(rec->m);
      rec->sent.push_back({std::string(dest), std::string(datagram)});
      rec->answers.push_back(rec->sent.back());
      return rec->fail_sends ? lib::fail("send failed") : lib::Status{};
    };
    seams.stop_discovery = []() -> boost::asio::awaitable<void> {
      broadcast(false);
      co_return;
    };
    seams.pauses = {std::chrono::milliseconds(0), std::chrono::milliseconds(0)};
    return std::make_shared<SessionState>(std::move(seams));
  }

  const std::shared_ptr<platform::fake::FakeAppHandle>& app() const { return app_; }
  int screen_locks() const { return locker_->locks(); }

  static void set_peer(const std::string& addr) {
    service::remote_desk::RDP_CONF().write([&](service::remote_desk::RdpConf& c) { c.peer.addr = addr; });
  }
  void fail_sends(bool f) {
    std::lock_guard lk(recorder_->m);
    recorder_->fail_sends = f;
  }
  std::vector<Sent> sent() const {
    std::lock_guard lk(recorder_->m);
    return recorder_->sent;
  }
  std::vector<Sent> stranger_answers() const {
    std::lock_guard lk(recorder_->m);
    return recorder_->answers;
  }
  std::vector<Sent> sent_now() const {
    std::lock_guard lk(recorder_->m);
    return recorder_->sent_now;
  }
  void during_send(std::function<void(const Sent&)> f) {
    std::lock_guard lk(recorder_->m);
    recorder_->during_send = std::move(f);
  }
  // What was sent, as "<kind> <dest> <payload text>" lines (payload shown only when it is a text).
  static std::vector<std::string> described(const std::vector<Sent>& sent) {
    std::vector<std::string> out;
    for (const auto& s : sent) {
      const auto m = s.message();
      std::string line = m["evt_type"].get<std::string>() + " " + s.dest;
      if (m["evt_data"].is_string()) line += " " + m["evt_data"].get<std::string>();
      out.push_back(line);
    }
    return out;
  }
  std::vector<bool> discovery_switches() const {
    std::lock_guard lk(recorder_->m);
    return recorder_->discovery;
  }
  // RDP notify payloads emitted during the test: each {"evt_type": kind, "evt_data": ...}.
  std::vector<sjson::Json> rdp_reports() const { return notify_of_type("RDP"); }
  std::vector<sjson::Json> notify_of_type(const std::string& type) const {
    std::vector<sjson::Json> out;
    for (const auto& e : app_->emitted()) {
      auto j = sjson::parse_untyped(e.payload);
      if (j["evt_type"] == type) out.push_back(j["evt_data"]);
    }
    return out;
  }
  std::vector<std::string> window_calls() const { return app_->calls(); }

  // The watchdog looks once a period while the session clock moves `d` on (the last step shorter),
  // as it does when this computer runs; stops at the first look that ends the session. True when
  // one did.
  static bool watchdog_runs_for(std::chrono::nanoseconds d) {
    using namespace service::remote_desk;
    while (d > std::chrono::nanoseconds::zero()) {
      const auto step = std::min<std::chrono::nanoseconds>(d, kWatchdogPeriod);
      advance_fake_clock(step);
      d -= step;
      if (watchdog_tick()) return true;
    }
    return false;
  }

  // Runs one datagram through the loop's handler to its end.
  static void deliver(const std::string& source, const std::string& message_json) {
    types::GlobalUdpEvent ev;
    ev.evt_data = sjson::parse_untyped(message_json);
    ev.source_addr = source;
    boost::asio::io_context io;
    boost::asio::co_spawn(io, service::remote_desk::handle_udp_event(ev), boost::asio::detached);
    io.run();
  }

  // The interface's commands, as the page calls them (the session commands registered once).
  static commands::CommandResult call(const std::string& name, const std::string& args_json = "{}") {
    static const bool registered = [] {
      service::remote_desk::register_session_commands();
      return true;
    }();
    (void)registered;
    auto r = commands::invoke_blocking(name, sjson::parse_raw(args_json));
    if (!r) throw std::runtime_error("not handled: " + name);
    return *r;
  }

  std::filesystem::path data_root_;
  std::shared_ptr<Recorder> recorder_ = std::make_shared<Recorder>();
  std::shared_ptr<platform::fake::FakeAppHandle> app_ = std::make_shared<platform::fake::FakeAppHandle>();
  std::shared_ptr<platform::fake::FakeScreenLocker> locker_ = std::make_shared<platform::fake::FakeScreenLocker>();
};

}  // namespace sessions_test
