// The UDP endpoint's read of what waits in its socket, which the session's watchdog asks for
// before a verdict of silence.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "lib/runtime.h"
#include "service/tcp/udp_server.h"
#include "support/gate.h"
#include "types/udp_event.h"
#include "unit/endpoints/support.h"

namespace {

using endpoints_test::RawUdp;
using service::tcp::UdpServer;
using namespace std::chrono_literals;

constexpr const char* kDatagram = R"({"evt_type":"RemoteDesk","evt_data":{"evt_type":"Heartbeat","evt_data":""}})";

// The receive loop is held (busy, or this computer stood still) while the peer's datagrams wait:
// the read answers only once every one of them went through the receive hook.
TEST(UdpReadWaiting, AnswersOnceWhatWaitedWentThroughTheHook) {
  endpoints_test::temp_data_dir();
  UdpServer server("127.0.0.1:0", lib::Runtime::global().executor(), {});
  EXPECT_TRUE(server.read_waiting(0ms));                            // nothing listens, so nothing can wait
  server.set_peer_source([] { return std::string("127.0.0.1"); });  // the watchdog waits for the peer's
  ASSERT_TRUE(server.run().ok());
  testsupport::Gate held;
  std::atomic<int> hooked{0};
  server.set_receive_hook([&](types::GlobalUdpEvent&) {
    if (hooked.load() == 0) held.pass();
    std::this_thread::sleep_for(10ms);  // a loaded machine: each datagram takes a while
    hooked.fetch_add(1);
  });
  RawUdp peer;
  const auto port = server.local_endpoint()->port();
  ASSERT_TRUE(peer.send_to(port, kDatagram));
  ASSERT_TRUE(held.wait_until_inside());
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(peer.send_to(port, kDatagram));

  EXPECT_FALSE(server.read_waiting(50ms));
  auto answered = std::async(std::launch::async, [&] { return server.read_waiting(30s); });
  held.release();
  EXPECT_TRUE(answered.get());
  EXPECT_EQ(hooked.load(), 4);
  // Nothing waits: the loop, idle, answers at once.
  EXPECT_TRUE(server.read_waiting(30s));
  server.stop();
  EXPECT_TRUE(server.read_waiting(30s));  // answered as the loop ends
}

}  // namespace
