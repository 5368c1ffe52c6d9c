// The dispatcher and the table of 53 commands.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include "service/remote_desk/session/protocol.h"
#include "test_support.h"

namespace {

using namespace cmdtest;
using commands::Args;
using commands::CommandResult;
using commands::RunMode;

// The command table: name | mode | key:kind list ("?" marks an optional key).
const std::vector<std::string> kExpectedTable = {
    "get_plat|inline|",
    "get_local_device_info|inline|",
    "clear_app_log|inline|",
    "open_mouse_setting|inline|",
    "validate_port_status|inline|",
    "check_input_permission|inline|",
    "open_input_permission|inline|",
    "check_accessibility_settings|inline|",
    "open_accessibility_settings|inline|",
    "switch_rdp_scan|task|flag:bool",
    "rdp_connect|task|addr:text,trustUuid?:text,automatic?:bool,dir?:RdpDir",
    "rdp_confirm|task|addr:text,dir:RdpDir,trustUuid?:text,deviceId?:text,deviceName?:text",
    "rdp_reject|task|addr:text,trustUuid?:text",
    "rdp_confirm_dialog|task|pair:RdpRequestPairInfo,trusted:bool,trustUuid?:text",
    "rdp_reject_dialog|task|pair:RdpRequestPairInfo",
    "rdp_cancel_pairing|task|addr:text,reason?:text",
    "rdp_trust_current_peer|task|trustUuid:text",
    "rdp_update_screen_position|task|dir:RdpDir",
    "rdp_disconnect|task|",
    "rdp_reset_stale_pairing_state|task|",
    "sync_rdp_web_state|task|state:JSON",
    "rdp_complete_connection|inline|addr:text,deviceId?:text,deviceName?:text",
    "rdp_should_initiate_automatic|inline|addr:text",
    "set_system_lock_shortcut|inline|key?:text",
    "set_rdp_disconnect_shortcut|inline|key?:text",
    "switch_file_transfer|task|v:bool",
    "send_file_by_path|task|id:text,path:text,name:text,historyRecordId?:text",
    "cancel_file_transfer|task|id:text",
    "select_transfer_files|task|maxFiles:u64",
    "transfer_file_exists|inline|path:text",
    "set_rdp_file_folder|inline|path:text",
    "open_rdp_file_folder|inline|",
    "reveal_file_transfer_file|inline|path:text",
    "record_rdp_connection_history|inline|device:ConnectionHistoryDevice",
    "get_rdp_connection_history|inline|",
    "clear_rdp_connection_history|inline|",
    "remove_rdp_trusted_device|inline|deviceId:text",
    "record_file_transfer_history|task|record:FileTransferHistoryRecord",
    "get_file_transfer_history|inline|deviceId:text",
    "clear_file_transfer_history|task|deviceId:text",
    "remove_file_transfer_history_record|task|deviceId:text,recordId:text",
    "read_rdp_automatic_connection_device|inline|",
    "write_rdp_automatic_connection_device|inline|deviceId:text",
    "read_language_preference|inline|",
    "write_language_preference|inline|languageCode:text",
    "read_language_cache|inline|languageCode:text",
    "write_language_cache|inline|languageCode:text,translations:JSON",
    "get_installed|task|refresh:bool",
    "installed_app_add|task|installed:Installed",
    "installed_app_remove|task|name:text",
    "clear_key_bind|task|vpId:u32",
    "get_connected_kb_list|task|",
    "scan_connect_device|task|",
};

// Bodies of the command layer itself and of the file-transfer history; register_all_commands()
// must register them once the services' bodies are installed.
const std::set<std::string> kOwnBodies = {"get_plat",
                                          "clear_app_log",
                                          "open_mouse_setting",
                                          "check_accessibility_settings",
                                          "transfer_file_exists",
                                          "read_language_preference",
                                          "write_language_preference",
                                          "read_language_cache",
                                          "write_language_cache",
                                          "read_rdp_automatic_connection_device",
                                          "write_rdp_automatic_connection_device",
                                          "record_rdp_connection_history",
                                          "get_rdp_connection_history",
                                          "clear_rdp_connection_history",
                                          "remove_rdp_trusted_device",
                                          "record_file_transfer_history",
                                          "get_file_transfer_history",
                                          "clear_file_transfer_history",
                                          "remove_file_transfer_history_record"};

std::string kind_text(const commands::ArgSpec& a) {
  switch (a.kind) {
    case commands::ArgKind::Text:
      return "text";
    case commands::ArgKind::Bool:
      return "bool";
    case commands::ArgKind::U32:
      return "u32";
    case commands::ArgKind::U64:
      return "u64";
    case commands::ArgKind::RdpDir:
      return "RdpDir";
    case commands::ArgKind::Json:
      return "JSON";
    case commands::ArgKind::Record:
      return std::string(a.record);
  }
  return "?";
}

std::string spec_text(const commands::CommandSpec& c) {
  std::string s = std::string(c.name) + "|" + (c.mode == RunMode::Inline ? "inline" : "task") + "|";
  for (std::size_t i = 0; i < c.args.size(); ++i) {
    if (i) s += ",";
    s += std::string(c.args[i].key) + (c.args[i].optional ? "?" : "") + ":" + kind_text(c.args[i]);
  }
  return s;
}

std::string missing(std::string_view key, std::string_view command) {
  return commands::invalid_args_text(key, command,
                                     "command " + std::string(command) + " missing required key " + std::string(key));
}

// Test bodies replace (or stand in for) bodies of other areas; TearDown puts the real ones back.
class DispatcherTest : public DataDirTest {
 protected:
  void TearDown() override {
    for (const auto& n : replaced_) commands::unregister_for_tests(n);
    commands::register_all_commands();
    DataDirTest::TearDown();
  }
  void inline_body(std::string name, commands::InlineBody b) {
    replaced_.push_back(name);
    commands::register_inline(name, std::move(b));
  }
  void task_body(std::string name, commands::TaskBody b) {
    replaced_.push_back(name);
    commands::register_task(name, std::move(b));
  }
  std::vector<std::string> replaced_;
};

TEST(CommandTable, HoldsThe53CommandsOfPart4101) {
  const auto& table = commands::command_table();
  ASSERT_EQ(table.size(), 53u);
  ASSERT_EQ(kExpectedTable.size(), 53u);
  std::size_t inline_count = 0;
  for (std::size_t i = 0; i < table.size(); ++i) {
    EXPECT_EQ(spec_text(table[i]), kExpectedTable[i]);
    if (table[i].mode == RunMode::Inline) ++inline_count;
    EXPECT_EQ(commands::find_command(table[i].name), &table[i]);
    EXPECT_GE(table[i].name.size(), 8u);
    EXPECT_LE(table[i].name.size(), 37u);
  }
  EXPECT_EQ(inline_count, 28u);
  std::set<std::string_view> tasks;
  for (const auto& c : table)
    if (c.mode == RunMode::Task) tasks.insert(c.name);
  EXPECT_EQ(tasks, (std::set<std::string_view>{"get_installed",
                                               "installed_app_add",
                                               "installed_app_remove",
                                               "clear_key_bind",
                                               "scan_connect_device",
                                               "get_connected_kb_list",
                                               "switch_rdp_scan",
                                               "rdp_connect",
                                               "rdp_confirm",
                                               "rdp_reject",
                                               "rdp_confirm_dialog",
                                               "rdp_reject_dialog",
                                               "rdp_cancel_pairing",
                                               "rdp_trust_current_peer",
                                               "rdp_update_screen_position",
                                               "rdp_disconnect",
                                               "rdp_reset_stale_pairing_state",
                                               "switch_file_transfer",
                                               "send_file_by_path",
                                               "cancel_file_transfer",
                                               "select_transfer_files",
                                               "record_file_transfer_history",
                                               "clear_file_transfer_history",
                                               "remove_file_transfer_history_record",
                                               "sync_rdp_web_state"}));
}

// A service hands its bodies to the registration once: added again, its function still runs once
// per registration, after the command layer's own bodies.
int g_service_bodies_runs = 0;
bool g_own_bodies_were_there = false;
void stand_in_service_bodies() {
  ++g_service_bodies_runs;
  g_own_bodies_were_there =
      commands::is_registered("get_plat") && commands::is_registered("get_rdp_connection_history");
}

TEST_F(DataDirTest, ServiceBodiesAddedTwiceRunOnceAfterTheLayersOwn) {
  commands::add_command_bodies(stand_in_service_bodies);
  commands::add_command_bodies(stand_in_service_bodies);
  commands::unregister_for_tests("get_plat");
  g_service_bodies_runs = 0;
  commands::register_all_commands();
  EXPECT_EQ(g_service_bodies_runs, 1);
  EXPECT_TRUE(g_own_bodies_were_there);
}

// Every name: a registered one is handled (and its missing first required key refused with the
// table's key); one without a body is refused as not found and never answered.
TEST_F(DataDirTest, EveryNameIsHandledExactlyWhenItHasABody) {
  for (const auto& c : commands::command_table()) {
    const std::string name(c.name);
    if (kOwnBodies.count(name)) {
      EXPECT_TRUE(commands::is_registered(name)) << name;
    }
    if (!commands::is_registered(name)) {
      bool called = false;
      EXPECT_FALSE(commands::command_dispatcher(name, args("{}"), [&](CommandResult) { called = true; })) << name;
      EXPECT_FALSE(called) << name;
      EXPECT_EQ(commands::not_found_text(name), "Command " + name + " not found");
      continue;
    }
    // The first required argument, when missing, is refused with its key (bodies never run).
    for (const auto& a : c.args) {
      if (a.optional) continue;
      auto r = call(name, "{}");
      EXPECT_REJECTED(r, missing(a.key, name));
      break;
    }
  }
}

TEST_F(DataDirTest, NamesDifferingInCaseOrBlanksAreNotHandled) {
  for (std::string name :
       {"Get_plat", "get_plat ", " get_plat", "GET_PLAT", "get_pla", "", "x", "remove_file_transfer_history_record_x",
        "lan_device_discover_start", "update_ai_key_template"}) {
    bool called = false;
    EXPECT_FALSE(commands::command_dispatcher(name, args("{}"), [&](CommandResult) { called = true; })) << name;
    EXPECT_FALSE(called);
  }
  EXPECT_EQ(commands::not_found_text("Get_plat"), "Command Get_plat not found");
  EXPECT_EQ(commands::not_found_text("get_plat "), "Command get_plat  not found");
}

TEST_F(DataDirTest, InlineArgumentErrorsUseTheInvalidArgsText) {
  EXPECT_REJECTED(call("transfer_file_exists", "{}"), missing("path", "transfer_file_exists"));
  EXPECT_REJECTED(call("transfer_file_exists", R"({"path": 5})"),
                  "invalid args `path` for command `transfer_file_exists`: invalid type: integer `5`, expected a "
                  "string");
  EXPECT_REJECTED(call("transfer_file_exists", R"({"path": null})"),
                  "invalid args `path` for command `transfer_file_exists`: invalid type: null, expected a string");
  EXPECT_REJECTED(call("transfer_file_exists", R"({"path": true})"),
                  "invalid args `path` for command `transfer_file_exists`: invalid type: boolean `true`, expected a "
                  "string");
  // Extra members are ignored; keys match with regard to case.
  EXPECT_ANSWER(call("transfer_file_exists", R"({"path": "/nonexistent-x", "x": 1})"), "false");
  EXPECT_REJECTED(call("transfer_file_exists", R"({"Path": "/tmp"})"), missing("path", "transfer_file_exists"));
  // A repeated key: the last one counts.
  EXPECT_ANSWER(call("transfer_file_exists", R"({"path": 5, "path": "/nonexistent-x"})"), "false");
}

TEST_F(DispatcherTest, InlineBodiesAnswerOnTheCallingThreadBeforeReturning) {
  std::thread::id body_thread;
  inline_body("rdp_complete_connection", [&](const Args& a) {
    body_thread = std::this_thread::get_id();
    auto addr = a.required<std::string>("addr");
    auto id = a.optional<std::string>("deviceId");
    auto name = a.optional<std::string>("deviceName");
    return CommandResult::of(addr + "|" + id.value_or("<none>") + "|" + name.value_or("<none>"));
  });
  std::optional<CommandResult> got;
  EXPECT_TRUE(commands::command_dispatcher("rdp_complete_connection", args(R"({"addr":"10.0.0.2"})"),
                                           [&](CommandResult r) { got = r; }));
  ASSERT_TRUE(got);  // answered before the dispatcher returned
  EXPECT_EQ(body_thread, std::this_thread::get_id());
  EXPECT_ANSWER(*got, "\"10.0.0.2|<none>|<none>\"");
  EXPECT_ANSWER(call("rdp_complete_connection", R"({"addr":"a","deviceId":null,"deviceName":"n"})"), "\"a|<none>|n\"");
  EXPECT_REJECTED(call("rdp_complete_connection", R"({"deviceId":"x"})"), missing("addr", "rdp_complete_connection"));
  EXPECT_REJECTED(call("rdp_complete_connection", R"({"addr":"a","deviceId":7})"),
                  "invalid args `deviceId` for command `rdp_complete_connection`: invalid type: integer `7`, "
                  "expected a string");
}

TEST_F(DispatcherTest, NullAnswersAndBodyFailures) {
  inline_body("set_system_lock_shortcut", [](const Args& a) {
    auto key = a.optional<std::string>("key");
    if (key && *key == "boom") throw std::runtime_error("body failed");
    return CommandResult::null();
  });
  EXPECT_ANSWER(call("set_system_lock_shortcut", "{}"), "null");
  EXPECT_ANSWER(call("set_system_lock_shortcut", R"({"key":null})"), "null");
  EXPECT_REJECTED(call("set_system_lock_shortcut", R"({"key":"boom"})"), "body failed");
  // The dispatcher goes on serving.
  EXPECT_ANSWER(call("set_system_lock_shortcut", R"({"key":"a"})"), "null");
  EXPECT_ANSWER(call("get_plat"), "\"Linux\"");
}

TEST_F(DispatcherTest, TaskCommandsAnswerFromAWorkerAfterTheDispatcherReturned) {
  std::atomic<int> runs{0};
  task_body("clear_key_bind", [&](Args a) -> boost::asio::awaitable<CommandResult> {
    ++runs;
    co_return CommandResult::of(a.required<std::uint32_t>("vpId"));
  });
  std::promise<std::pair<CommandResult, std::thread::id>> answered;
  auto fut = answered.get_future();
  bool handled = commands::command_dispatcher("clear_key_bind", args(R"({"vpId": 4294967295})"), [&](CommandResult r) {
    answered.set_value({r, std::this_thread::get_id()});
  });
  EXPECT_TRUE(handled);
  ASSERT_EQ(fut.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  auto [r, tid] = fut.get();
  EXPECT_ANSWER(r, "4294967295");
  EXPECT_NE(tid, std::this_thread::get_id());

  // Argument errors are answered from the task, and the body does not run.
  runs = 0;
  EXPECT_REJECTED(call("clear_key_bind", R"({"vpId": -1})"),
                  "invalid args `vpId` for command `clear_key_bind`: invalid value: integer `-1`, expected u32");
  EXPECT_REJECTED(call("clear_key_bind", R"({"vpId": 4294967296})"),
                  "invalid args `vpId` for command `clear_key_bind`: invalid value: integer `4294967296`, expected "
                  "u32");
  EXPECT_REJECTED(call("clear_key_bind", R"({"vpId": "1"})"),
                  "invalid args `vpId` for command `clear_key_bind`: invalid type: string \"1\", expected u32");
  EXPECT_REJECTED(call("clear_key_bind", "{}"), missing("vpId", "clear_key_bind"));
  EXPECT_EQ(runs.load(), 0);

  task_body("select_transfer_files", [&](Args a) -> boost::asio::awaitable<CommandResult> {
    co_return CommandResult::of(a.required<std::uint64_t>("maxFiles"));
  });
  EXPECT_ANSWER(call("select_transfer_files", R"({"maxFiles": 18446744073709551615})"), "18446744073709551615");
  EXPECT_REJECTED(call("select_transfer_files", R"({"maxFiles": 2.5})"),
                  "invalid args `maxFiles` for command `select_transfer_files`: invalid type: floating point `2.5`, "
                  "expected u64");
  EXPECT_REJECTED(call("select_transfer_files", R"({"maxFiles": -1})"),
                  "invalid args `maxFiles` for command `select_transfer_files`: invalid value: integer `-1`, "
                  "expected u64");
}

TEST_F(DispatcherTest, TaskCommandsWithoutArgumentsAndFailingTasks) {
  task_body("rdp_disconnect", [](Args) -> boost::asio::awaitable<CommandResult> { co_return CommandResult::of(true); });
  task_body("scan_connect_device", [](Args) -> boost::asio::awaitable<CommandResult> {
    throw std::runtime_error("scan failed");
    co_return CommandResult::null();
  });
  EXPECT_ANSWER(call("rdp_disconnect", R"({"ignored": 1})"), "true");
  EXPECT_REJECTED(call("scan_connect_device"), "scan failed");
  EXPECT_ANSWER(call("rdp_disconnect"), "true");
}

TEST_F(DispatcherTest, TaskCallsAreNotSerialised) {
  std::mutex m;
  std::condition_variable cv;
  int inside = 0;
  task_body("cancel_file_transfer", [&](Args a) -> boost::asio::awaitable<CommandResult> {
    auto id = a.required<std::string>("id");
    std::unique_lock lk(m);
    ++inside;
    cv.notify_all();
    // Both calls must be inside at once (bounded wait: a serialised dispatcher fails, not hangs).
    bool both = cv.wait_for(lk, std::chrono::seconds(20), [&] { return inside >= 2; });
    co_return CommandResult::of(both);
  });
  auto f1 = std::async(std::launch::async, [] { return call("cancel_file_transfer", R"({"id":"1"})"); });
  auto f2 = std::async(std::launch::async, [] { return call("cancel_file_transfer", R"({"id":"2"})"); });
  EXPECT_ANSWER(f1.get(), "true");
  EXPECT_ANSWER(f2.get(), "true");
}

TEST_F(DispatcherTest, RdpDirArgumentsAcceptNamesAndTheOneKeyObject) {
  using service::remote_desk::RdpDir;
  task_body("rdp_update_screen_position", [](Args a) -> boost::asio::awaitable<CommandResult> {
    co_return CommandResult::of(std::string(sjson::enum_name(a.required<RdpDir>("dir"))));
  });
  for (const char* n : {"Left", "Right", "Top", "Bottom", "Off"}) {
    EXPECT_ANSWER(call("rdp_update_screen_position", std::string(R"({"dir":")") + n + "\"}"),
                  std::string("\"") + n + "\"");
    EXPECT_ANSWER(call("rdp_update_screen_position", std::string(R"({"dir":{")") + n + "\":null}}"),
                  std::string("\"") + n + "\"");
  }
  // Refusals carry the same reader texts as the type's own declaration.
  for (const char* bad : {R"("left")", R"("Up")", R"(3)", R"({"Left":1})", R"({"Left":null,"Top":null})",
                          R"({"Middle":null})", R"(null)", R"(["Left"])"}) {
    std::string reason;
    try {
      (void)sjson::decode<RdpDir>(sjson::parse_raw(bad));
      ADD_FAILURE() << bad << " decoded";
    } catch (const sjson::Error& e) {
      reason = e.what();
    }
    EXPECT_REJECTED(call("rdp_update_screen_position", std::string(R"({"dir":)") + bad + "}"),
                    commands::invalid_args_text("dir", "rdp_update_screen_position", reason))
        << bad;
  }
  EXPECT_REJECTED(call("rdp_update_screen_position", "{}"), missing("dir", "rdp_update_screen_position"));
}

TEST_F(DispatcherTest, ArgumentsAreCheckedInTableOrderWhateverTheBodyReadsFirst) {
  std::atomic<int> runs{0};
  task_body("rdp_confirm", [&](Args a) -> boost::asio::awaitable<CommandResult> {
    ++runs;
    (void)a.optional<std::string>("deviceName");  // reads in another order than the table
    (void)a.required<sjson::OJson>("dir");
    (void)a.required<std::string>("addr");
    co_return CommandResult::null();
  });
  EXPECT_REJECTED(call("rdp_confirm", R"({"dir":"Nowhere","deviceName":5})"), missing("addr", "rdp_confirm"));
  EXPECT_REJECTED(call("rdp_confirm", R"({"addr":"a","dir":"Nowhere","deviceName":5})"),
                  "invalid args `dir` for command `rdp_confirm`: unknown variant `Nowhere`");
  EXPECT_REJECTED(call("rdp_confirm", R"({"addr":"a","dir":"Off","trustUuid":1,"deviceName":5})"),
                  "invalid args `trustUuid` for command `rdp_confirm`: invalid type: integer `1`, expected a string");
  EXPECT_EQ(runs.load(), 0);
  EXPECT_ANSWER(call("rdp_confirm", R"({"addr":"a","dir":{"Off":null},"trustUuid":null})"), "null");
  EXPECT_EQ(runs.load(), 1);
  // rdp_connect: dir optional, null is absent.
  task_body("rdp_connect", [&](Args a) -> boost::asio::awaitable<CommandResult> {
    co_return CommandResult::of(a.optional<service::remote_desk::RdpDir>("dir").has_value());
  });
  EXPECT_ANSWER(call("rdp_connect", R"({"addr":"a","dir":null})"), "false");
  EXPECT_ANSWER(call("rdp_connect", R"({"addr":"a","dir":"Top"})"), "true");
  EXPECT_REJECTED(call("rdp_connect", R"({"addr":"a","automatic":"yes"})"),
                  "invalid args `automatic` for command `rdp_connect`: invalid type: string \"yes\", expected a "
                  "boolean");
}

TEST_F(DispatcherTest, RecordAndJsonArguments) {
  task_body("rdp_confirm_dialog", [](Args a) -> boost::asio::awaitable<CommandResult> {
    auto pair = a.required<service::remote_desk::RdpRequestPairInfo>("pair");
    auto trusted = a.required<bool>("trusted");
    co_return CommandResult::of(trusted);
  });
  EXPECT_REJECTED(call("rdp_confirm_dialog", R"({"trusted":"x"})"), missing("pair", "rdp_confirm_dialog"));
  // The record is read by the body before the later arguments.
  auto r = call("rdp_confirm_dialog", R"({"pair":{},"trusted":"x"})");
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.body.rfind("invalid args `pair` for command `rdp_confirm_dialog`: ", 0), 0u) << r.body;

  task_body("sync_rdp_web_state", [](Args a) -> boost::asio::awaitable<CommandResult> {
    co_return CommandResult::value(a.required<sjson::OJson>("state"));
  });
  EXPECT_ANSWER(call("sync_rdp_web_state", R"({"state":null})"), "null");
  EXPECT_ANSWER(call("sync_rdp_web_state", R"({"state":{"b":1,"a":[true]}})"), R"({"b":1,"a":[true]})");
  EXPECT_REJECTED(call("sync_rdp_web_state", "{}"), missing("state", "sync_rdp_web_state"));
}

TEST(Registration, RefusesNamesOutsideTheTableAndTheOtherMode) {
  EXPECT_THROW(commands::register_inline("no_such_command", [](const Args&) { return CommandResult::null(); }),
               std::logic_error);
  EXPECT_THROW(commands::register_inline("rdp_disconnect", [](const Args&) { return CommandResult::null(); }),
               std::logic_error);
  EXPECT_THROW(commands::register_task(
                   "get_plat", [](Args) -> boost::asio::awaitable<CommandResult> { co_return CommandResult::null(); }),
               std::logic_error);
}

}  // namespace
