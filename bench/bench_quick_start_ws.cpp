// The configurator binding keys as fast as it can: 1,000 AddKeyBind sent back to back over one
// WebSocket connection to the endpoint with its default options and the QuickStart handler, the
// settings file in a folder on the build's disk (each binding is a save: a rewrite and an fsync).
// Printed: how many were answered and stored, and how long the 1,000 took from the first sent to
// the last answered; then the same for 1,000 RemoveKeyBind (no answer: timed to the answer of a
// GetKeyBinds sent after them), and how many keys are still bound.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "global/globals.h"
#include "lib/runtime.h"
#include "platform/fake/fake_socket_owner.h"
#include "service/installed/quick_start_service.h"
#include "service/installed/settings.h"
#include "service/tcp/ws_server.h"
#include "support/ws_client.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kRequests = 1000;
constexpr unsigned kDevice = 4242;

std::string key_bind_request(const char* cmd, int i) {
  return std::string(R"({"evt_type":"QuickStart","evt_data":{"cmd":")") + cmd + R"(","data":{"vp_id":)" +
         std::to_string(kDevice) + R"(,"key":"K)" + std::to_string(i) +
         R"(","bind":{"opt_type":"Url","opt_data":{"name":"Docs","path":"https://d.example/","icon":"","icon_path":""}}}}})";
}

std::size_t keys_bound() {
  const auto conf = service::installed::MervidKeyJsonConf::read_from_file();
  auto dev = conf.keys.find(kDevice);
  return dev == conf.keys.end() ? 0 : dev->second.size();
}

double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

}  // namespace

int main() {
  const auto dir = std::filesystem::current_path() / ("bench-quick-start-" + std::to_string(::getpid()));
  global::set_data_dir_for_tests(dir / "data");
  platform::set_socket_owner(std::make_shared<platform::fake::FakeSocketOwner>());
  auto* server = new service::tcp::WsServer("127.0.0.1:0", lib::Runtime::global().executor(), {});
  if (!server->run().ok()) {
    std::printf("the endpoint did not start\n");
    return 1;
  }
  lib::Runtime::global().spawn(
      service::installed::serve_quick_start(server->serve_family(types::GlobalWsEventType::QuickStart), *server),
      "QuickStart");
  testsupport::WsClient client;
  if (client.connect(*server->local_port())) {
    std::printf("could not connect\n");
    return 1;
  }
  while (server->client_count() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));

  const auto t0 = Clock::now();
  for (int i = 0; i < kRequests; ++i) client.send(key_bind_request("AddKeyBind", i));
  int answered = 0;
  double last_answer = 0;
  while (answered < kRequests && client.read(std::chrono::seconds(10))) {
    ++answered;
    last_answer = ms_since(t0);
  }
  std::printf(
      "1,000 AddKeyBind back to back: %d answered, %zu stored, the last answered after %.0f ms (%.2f ms each)\n",
      answered, keys_bound(), last_answer, answered ? last_answer / answered : 0.0);

  const auto t1 = Clock::now();
  for (int i = 0; i < kRequests; ++i) client.send(key_bind_request("RemoveKeyBind", i));
  client.send(R"({"evt_type":"QuickStart","evt_data":{"cmd":"GetKeyBinds","data":"1"}})");
  const bool marker = client.read(std::chrono::seconds(30)).has_value();
  std::printf("1,000 RemoveKeyBind back to back: %s after %.0f ms, %zu keys still bound\n",
              marker ? "carried out" : "no answer to the request sent after them", ms_since(t1), keys_bound());
  server->stop();
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return 0;
}
