#pragma once
// The fixture of the WebSocket endpoint tests: a private data folder, a socket-owner lookup that
// finds every client owned by this user (owners_, whose answers a test may change), and the
// endpoint under test, retired when the test ends.
#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <optional>
#include <string>

#include "lib/runtime.h"
#include "service/tcp/ws_server.h"
#include "support/ws_client.h"
#include "unit/endpoints/support.h"

namespace endpoints_test {

// The next request of a served family, taken as its handler takes it (on the runtime); nothing
// when none comes within 30 s.
inline std::optional<service::tcp::WsServer::FamilyRequests::Request> next_request(
    service::tcp::WsServer::FamilyRequests& requests) {
  auto got = std::make_shared<std::promise<std::optional<service::tcp::WsServer::FamilyRequests::Request>>>();
  auto future = got->get_future();
  lib::Runtime::global().spawn(
      [](service::tcp::WsServer::FamilyRequests& r, auto got) -> boost::asio::awaitable<void> {
        got->set_value(co_await r.next());
      }(requests, got),
      "next request");
  if (future.wait_for(std::chrono::seconds(30)) != std::future_status::ready) return std::nullopt;
  return future.get();
}

class WsServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    temp_data_dir();
    owners_ = own_socket_owner();
  }
  void TearDown() override { retire(std::move(server_)); }

  // Runs an endpoint of `opt` on a free loopback port (port_).
  void start(service::tcp::WsServer::Options opt = {}) {
    server_ =
        std::make_unique<service::tcp::WsServer>("127.0.0.1:0", lib::Runtime::global().executor(), std::move(opt));
    ASSERT_TRUE(server_->run().ok());
    port_ = *server_->local_port();
  }
  // A connected client, counted by the endpoint before this returns.
  std::unique_ptr<testsupport::WsClient> client(std::optional<std::string> origin = std::nullopt, int rcvbuf = 0) {
    const auto before = server_->client_count();
    auto c = std::make_unique<testsupport::WsClient>();
    EXPECT_FALSE(c->connect(port_, origin, rcvbuf));
    EXPECT_TRUE(eventually([&] { return server_->client_count() > before; }));
    return c;
  }

  std::unique_ptr<service::tcp::WsServer> server_;
  unsigned short port_ = 0;
  std::shared_ptr<platform::fake::FakeSocketOwner> owners_;
};

}  // namespace endpoints_test
