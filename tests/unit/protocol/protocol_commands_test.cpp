// The three protocol commands, answered through the dispatcher.
#include <gtest/gtest.h>

#include "commands/dispatcher.h"
#include "global/globals.h"
#include "service/remote_desk/session/protocol_commands.h"
#include "service/remote_desk/session/state.h"
#include "unit/protocol/test_env.h"

namespace rd = service::remote_desk;

namespace {

commands::CommandResult call(const char* name, const char* args_json) {
  // The default result is a failure, so a handler that never invokes the callback makes the test
  // fail. `handled` false means the name is not registered.
  commands::CommandResult out{false, "not answered"};
  bool handled =
      commands::command_dispatcher(name, sjson::parse_raw(args_json), [&](commands::CommandResult r) { out = r; });
  EXPECT_TRUE(handled) << name;
  return out;
}

class ProtocolCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    // Commands are registered again in each test. Resetting the session record before and after
    // each test keeps a peer stored by one test out of the next.
    rd::register_protocol_commands();
    rd::RDP_CONF().write([](rd::RdpConf& c) { c = rd::RdpConf{}; });
  }
  void TearDown() override {
    rd::RDP_CONF().write([](rd::RdpConf& c) { c = rd::RdpConf{}; });
  }
};

TEST_F(ProtocolCommands, LocalDeviceInfo) {
  auto r = call("get_local_device_info", "{}");
  ASSERT_TRUE(r.ok) << r.body;
  sjson::OJson expected{{"device_id", global::DEVICE_ID()},
                        {"name", global::HOST_NAME()},
                        {"os_info", global::OS_INFO()},
                        {"screen_resolution", {{"width", 1440}, {"height", 900}}}};
  // The body is compared against the dump of this object, so key order and number formatting must
  // match exactly.
  EXPECT_EQ(r.body, sjson::dump(expected));
}

TEST_F(ProtocolCommands, CompleteConnection) {
  auto missing = call("rdp_complete_connection", R"({"deviceId":"x"})");
  EXPECT_FALSE(missing.ok);
  // Without `addr` the call fails with this exact message and stores no peer.
  EXPECT_EQ(missing.body,
            "invalid args `addr` for command `rdp_complete_connection`: command rdp_complete_connection missing "
            "required key addr");
  EXPECT_TRUE(rd::RDP_CONF().snapshot().peer.addr.empty());

  // A null `deviceId` is accepted and leaves the stored device id empty. The command answers with
  // the JSON text `null`.
  auto r = call("rdp_complete_connection", R"({"addr":"10.0.0.5","deviceId":null})");
  ASSERT_TRUE(r.ok) << r.body;
  EXPECT_EQ(r.body, "null");
  auto c = rd::RDP_CONF().snapshot();
  EXPECT_EQ(c.peer.addr, "10.0.0.5");
  EXPECT_FALSE(c.peer.device_id);
  EXPECT_EQ(c.peer.name, "");

  // A running session keeps its peer; the call still answers null.
  auto other = call("rdp_complete_connection", R"({"addr":"10.0.0.6","deviceId":"d","deviceName":"n"})");
  EXPECT_TRUE(other.ok);
  EXPECT_EQ(rd::RDP_CONF().snapshot().peer.addr, "10.0.0.5");
}

TEST_F(ProtocolCommands, ShouldInitiateAutomatic) {
  // An IPv6 or empty address still succeeds, with the answer `false`. A non-string `addr` is an
  // argument error.
  for (const char* args : {R"({"addr":"fe80::1"})", R"({"addr":""})"}) {
    auto r = call("rdp_should_initiate_automatic", args);
    ASSERT_TRUE(r.ok) << r.body;
    EXPECT_EQ(r.body, "false") << args;
  }
  auto bad = call("rdp_should_initiate_automatic", R"({"addr":5})");
  EXPECT_FALSE(bad.ok);
}

}  // namespace
