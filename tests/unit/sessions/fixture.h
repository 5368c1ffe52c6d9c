#pragma once
// Shared set-up for the session tests: a recording shell, a recording session sender, a recording
// discovery switch (nothing reaches the network), and a clean session record before each test.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "global/globals.h"
#include "platform/fake/fake_app_handle.h"
#include "service/remote_desk/clock.h"
#include "service/remote_desk/discovery.h"
#include "service/remote_desk/event_loop.h"
#include "service/remote_desk/pairing.h"
#include "service/remote_desk/reset.h"
#include "service/remote_desk/state.h"
#include "utils/sjson.h"

namespace sessions_test {

struct Sent {
  std::string dest;
  std::string datagram;
  sjson::Json message() const { return sjson::parse_untyped(datagram)["evt_data"]; }
};

struct Recorder {
  std::mutex m;
  std::vector<Sent> sent;
  std::vector<bool> discovery;
  bool fail_sends = false;
};

inline Recorder& recorder() {
  static Recorder r;
  return r;
}

inline std::shared_ptr<platform::fake::FakeAppHandle> app() {
  static std::shared_ptr<platform::fake::FakeAppHandle> handle = [] {
    auto h = std::make_shared<platform::fake::FakeAppHandle>();
    global::set_GLOBAL_APP_HANDLE(h);
    return h;
  }();
  return handle;
}

class SessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    using namespace service::remote_desk;
    app();
    set_session_sender([](std::string dest, std::string datagram) -> boost::asio::awaitable<SendOutcome> {
      auto& r = recorder();
      std::lock_guard lk(r.m);
      r.sent.push_back({dest, datagram});
      co_return r.fail_sends ? SendOutcome{false, "send failed"} : SendOutcome{true, ""};
    });
    set_stop_discovery_hook([]() -> boost::asio::awaitable<void> {
      broadcast(false);
      co_return;
    });
    set_discovery_override([](bool on) {
      auto& r = recorder();
      std::lock_guard lk(r.m);
      r.discovery.push_back(on);
    });
    set_event_loop_pauses({std::chrono::milliseconds(0), std::chrono::milliseconds(0)});
    clear_reset_hooks_for_tests();
    use_real_clock();
    reset_rdp_state("test_setup");
    RDP_CONF().write([](RdpConf& c) { c.dir = RdpDir::Left; });
    {
      auto& r = recorder();
      std::lock_guard lk(r.m);
      r.sent.clear();
      r.discovery.clear();
      r.fail_sends = false;
    }
    emitted_mark_ = app()->emitted().size();
    calls_mark_ = app()->calls().size();
  }
  void TearDown() override { service::remote_desk::use_real_clock(); }

  static void set_peer(const std::string& addr) {
    service::remote_desk::RDP_CONF().write([&](service::remote_desk::RdpConf& c) { c.peer.addr = addr; });
  }
  static void fail_sends(bool f) {
    std::lock_guard lk(recorder().m);
    recorder().fail_sends = f;
  }
  static std::vector<Sent> sent() {
    std::lock_guard lk(recorder().m);
    return recorder().sent;
  }
  static std::vector<bool> discovery_switches() {
    std::lock_guard lk(recorder().m);
    return recorder().discovery;
  }
  // RDP notify payloads emitted since the test began: each {"evt_type": kind, "evt_data": ...}.
  std::vector<sjson::Json> rdp_reports() const {
    std::vector<sjson::Json> out;
    auto all = app()->emitted();
    for (size_t i = emitted_mark_; i < all.size(); ++i) {
      auto j = sjson::parse_untyped(all[i].payload);
      if (j["evt_type"] == "RDP") out.push_back(j["evt_data"]);
    }
    return out;
  }
  std::vector<sjson::Json> notify_of_type(const std::string& type) const {
    std::vector<sjson::Json> out;
    auto all = app()->emitted();
    for (size_t i = emitted_mark_; i < all.size(); ++i) {
      auto j = sjson::parse_untyped(all[i].payload);
      if (j["evt_type"] == type) out.push_back(j["evt_data"]);
    }
    return out;
  }
  std::vector<std::string> window_calls() const {
    auto all = app()->calls();
    return std::vector<std::string>(all.begin() + static_cast<long>(calls_mark_), all.end());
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

  size_t emitted_mark_ = 0;
  size_t calls_mark_ = 0;
};

}  // namespace sessions_test
